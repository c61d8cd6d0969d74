// The simulated run: one base unit on red per spin until the goal or the loss limit stops it.
//
// Two ways to play the same run. The general one uses the interpreter's own operators and
// its builtin round on whatever objects the inputs are. The fast one takes exact ints of a
// bounded range and floats (money.hpp) and gives the same balances bit for bit; which one a
// run takes is decided once, from the inputs, before the first spin.
//
// Refused before the first spin (both ways): a base unit that rounds to 0 or less (the
// balance could never move down, or every loss would be a gain) and a loss limit of +inf
// (the loss side would never stop the run). A float balance that a stake would leave
// unchanged (too large for 2-decimal steps) stops the run with ValueError before the spin
// of that stake: the debit does not depend on the spin's result, and with plain ints and
// floats it runs no code of the caller's, so it is made first. With other number types the
// debit is their own code and keeps its place after the spin; the refusal follows it.
//
// The fast way reproduces the interpreter's own round; when the module's `round` is another
// object (builtins.round replaced before the module loaded), every run takes the general way.
//
// The spin source is a callable object `spin()` returning a new reference (or null with an
// exception set); it is called once per spin and is the only outside call of a fast run.
#pragma once

#include "capi/ref.hpp"
#include "strategy/money.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace chromatrail::sim {

using capi::Ref;
using money::Num;

// What a run needs from the interpreter: the builtin round and the fixed numbers.
struct Env {
    PyObject* round;        // builtin round
    PyObject* two;          // 2: the decimals, and the factor of the payout
    PyObject* zero;         // 0
    PyObject* const* red;   // the 18 red numbers, in their order
    bool round_is_builtin;  // `round` is the interpreter's own (is_interpreters_round)
};

// True for the interpreter's builtin round itself: a built-in function of the builtins
// module named round. Anything else bound as round is user code.
inline bool is_interpreters_round(PyObject* function) noexcept {
    if (!PyCFunction_CheckExact(function)) {
        return false;
    }
    PyObject* self = PyCFunction_GET_SELF(function);
    if (self == nullptr || !PyModule_CheckExact(self)) {
        return false;
    }
    const PyModuleDef* def = PyModule_GetDef(self);
    const PyMethodDef* method = reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
    return def != nullptr && def->m_name != nullptr && std::strcmp(def->m_name, "builtins") == 0 && method != nullptr &&
           std::strcmp(method->ml_name, "round") == 0;
}

struct Inputs {
    PyObject* base_unit;
    PyObject* initial_balance;
    PyObject* goal;
    PyObject* max_loss;
};

// Checks for pending signals every few thousand spins, counted across runs, so that a long
// estimate made of short runs still stops on Ctrl+C.
class SignalTicker {
public:
    bool tick() noexcept {
        if (--left_ != 0) {
            return true;
        }
        left_ = kEvery;
        return PyErr_CheckSignals() == 0;
    }

private:
    static constexpr unsigned kEvery = 4096;
    unsigned left_ = kEvery;
};

// A run's values on the fast path, after normalisation.
struct FastPlan {
    Num balance;     // round(round(initial_balance, 2), 2)
    Num bet;         // round(base_unit, 2)
    Num payout;      // round(2 * bet, 2)
    Num loss_bound;  // initial_balance - max_loss + base_unit (rounded inputs, base_unit as given)
    Num goal_bound;  // initial_balance + goal
};

enum class PlanKind { fast, general, failed };

namespace detail {

inline Ref round2(const Env& env, PyObject* value) noexcept {
    PyObject* args[2] = {value, env.two};
    return Ref::steal(PyObject_Vectorcall(env.round, args, 2, nullptr));
}

inline void refuse_base_unit(PyObject* base_unit, PyObject* bet) noexcept {
    PyErr_Format(PyExc_ValueError, "base_unit %R rounds to %R: the stake must be more than 0", base_unit, bet);
}

inline void refuse_max_loss(PyObject* max_loss) noexcept {
    PyErr_Format(PyExc_ValueError, "max_loss %R leaves no loss limit: it must be finite", max_loss);
}

inline void refuse_stuck(PyObject* bet, PyObject* balance) noexcept {
    PyErr_Format(PyExc_ValueError,
                 "the stake %R leaves the balance %R unchanged: the balance is too large for 2-decimal steps", bet,
                 balance);
}

inline void refuse_stuck(const Num& bet, const Num& balance) noexcept {
    Ref b = Ref::steal(money::to_object(bet));
    Ref s = Ref::steal(money::to_object(balance));
    if (b && s) {
        refuse_stuck(b.get(), s.get());
    }
}

// An int balance stays within +-2**61 while the stop tests hold, if the bounds do. Bounds
// that stop the run before its first spin (NaN, a loss bound above or a goal bound below
// that range) are fine too: the balance starts within +-2**59.
inline bool int_bounds_ok(const Num& loss_bound, const Num& goal_bound) noexcept {
    constexpr std::int64_t limit = std::int64_t{1} << 61;
    const auto as_double = [](const Num& n) { return n.is_float ? n.d : static_cast<double>(n.i); };
    const double loss = as_double(loss_bound);
    const double goal = as_double(goal_bound);
    if (std::isnan(loss) || std::isnan(goal) || loss >= static_cast<double>(limit) ||
        goal <= -static_cast<double>(limit)) {
        return true;
    }
    return loss > -static_cast<double>(limit) && goal < static_cast<double>(limit);
}

}  // namespace detail

// Normalises the inputs for the fast path. fast: `plan` is filled; general: the inputs are
// not all exact ints of the fast range or floats; failed: an exception is set (a refused
// input, or a failed call of the interpreter's round).
inline PlanKind make_fast_plan(const Inputs& in, const Env& env, FastPlan& plan) noexcept {
    if (!env.round_is_builtin) {
        return PlanKind::general;
    }
    Num base_unit, initial_balance, goal, max_loss;
    if (!money::from_object(in.base_unit, base_unit) || !money::from_object(in.initial_balance, initial_balance) ||
        !money::from_object(in.goal, goal) || !money::from_object(in.max_loss, max_loss)) {
        return PlanKind::general;
    }
    Num ib, balance, ml, gl, bet;
    if (!money::round2(initial_balance, env.round, env.two, ib) || !money::round2(ib, env.round, env.two, balance) ||
        !money::round2(max_loss, env.round, env.two, ml) || !money::round2(goal, env.round, env.two, gl) ||
        !money::round2(base_unit, env.round, env.two, bet)) {
        return PlanKind::failed;
    }
    if (money::le(bet, Num::of_int(0))) {
        Ref b = Ref::steal(money::to_object(bet));
        if (b) {
            detail::refuse_base_unit(in.base_unit, b.get());
        }
        return PlanKind::failed;
    }
    if (ml.is_float && std::isinf(ml.d) && ml.d > 0.0) {
        detail::refuse_max_loss(in.max_loss);
        return PlanKind::failed;
    }
    Num payout;
    if (!money::round2(money::twice(bet), env.round, env.two, payout)) {
        return PlanKind::failed;
    }
    plan.balance = balance;
    plan.bet = bet;
    plan.payout = payout;
    plan.loss_bound = money::add(money::sub(ib, ml), base_unit);
    plan.goal_bound = money::add(ib, gl);
    if (!balance.is_float && !bet.is_float && !detail::int_bounds_ok(plan.loss_bound, plan.goal_bound)) {
        return PlanKind::general;  // an int balance could leave the machine range
    }
    return PlanKind::fast;
}

// The fast run. `reached` is the outcome; `final_balance`, if given, the balance at the end.
template <class Spin>
bool run_fast(const FastPlan& plan, const Env& env, Spin& spin, SignalTicker& ticker, bool& reached,
              Num* final_balance = nullptr) noexcept {
    Num balance = plan.balance;
    if (!balance.is_float && !plan.bet.is_float) {
        // Ints all the way: round(n, 2) is n.
        const Num& lb = plan.loss_bound;
        const Num& gb = plan.goal_bound;
        if (!(lb.is_float && std::isnan(lb.d)) && !(gb.is_float && std::isnan(gb.d))) {
            const std::int64_t loss = money::int_threshold(lb);
            const std::int64_t goal = money::int_threshold(gb);
            const std::int64_t bet = plan.bet.i;
            const std::int64_t payout = plan.payout.i;
            std::int64_t b = balance.i;
            while (b >= loss && b < goal) {
                PyObject* result = spin();
                if (result == nullptr) {
                    return false;
                }
                b -= bet;
                const int red = money::is_red(result, env.red, 18);
                Py_DECREF(result);
                if (red < 0) {
                    return false;
                }
                if (red != 0) {
                    b += payout;
                }
                if (!ticker.tick()) {
                    return false;
                }
            }
            balance = Num::of_int(b);
        }
        reached = money::ge(balance, plan.goal_bound);
        if (final_balance != nullptr) {
            *final_balance = balance;
        }
        return true;
    }
    if (!balance.is_float) {
        // An int balance meets a float stake: the first stake makes it a float.
        if (money::ge(balance, plan.loss_bound) && money::lt(balance, plan.goal_bound)) {
            Num debited;
            if (!money::round2(money::sub(balance, plan.bet), env.round, env.two, debited)) {
                return false;
            }
            if (money::eq(debited, balance)) {
                detail::refuse_stuck(plan.bet, balance);
                return false;
            }
            Ref result = Ref::steal(spin());
            if (!result) {
                return false;
            }
            balance = debited;
            const int red = money::is_red(result.get(), env.red, 18);
            if (red < 0) {
                return false;
            }
            result.reset();
            if (red != 0 && !money::round2(money::add(balance, plan.payout), env.round, env.two, balance)) {
                return false;
            }
            if (!ticker.tick()) {
                return false;
            }
        } else {
            reached = money::ge(balance, plan.goal_bound);
            if (final_balance != nullptr) {
                *final_balance = balance;
            }
            return true;
        }
    }
    // A float balance: every comparison with an int bound is the comparison with the
    // smallest double at or above it.
    const double loss = plan.loss_bound.is_float ? plan.loss_bound.d : money::double_at_or_above(plan.loss_bound.i);
    const double goal = plan.goal_bound.is_float ? plan.goal_bound.d : money::double_at_or_above(plan.goal_bound.i);
    const double bet = plan.bet.as_double();
    const double payout = plan.payout.as_double();
    double b = balance.d;
    while (b >= loss && b < goal) {
        const double x = b - bet;
        double debited;
        if (money::round2_is_direct(x)) {
            debited = money::round2_known(x);
        } else if (!money::round2(x, env.round, env.two, debited)) {
            return false;
        }
        if (debited == b) {
            detail::refuse_stuck(plan.bet, Num::of_float(b));
            return false;
        }
        PyObject* result = spin();
        if (result == nullptr) {
            return false;
        }
        b = debited;
        const int red = money::is_red(result, env.red, 18);
        Py_DECREF(result);
        if (red < 0) {
            return false;
        }
        if (red != 0) {
            const double y = b + payout;
            if (money::round2_is_direct(y)) {
                b = money::round2_known(y);
            } else if (!money::round2(y, env.round, env.two, b)) {
                return false;
            }
        }
        if (!ticker.tick()) {
            return false;
        }
    }
    reached = b >= goal;
    if (final_balance != nullptr) {
        *final_balance = Num::of_float(b);
    }
    return true;
}

// Truth of a comparison made by the interpreter: 1, 0, or -1 with an exception set.
inline int compare_truth(PyObject* a, PyObject* b, int op) noexcept {
    Ref answer = Ref::steal(PyObject_RichCompare(a, b, op));
    return answer ? PyObject_IsTrue(answer.get()) : -1;
}

namespace detail {

// An exact int or float: its arithmetic and the interpreter's round on it run no user code.
inline bool plain_number(PyObject* value) noexcept { return PyLong_CheckExact(value) || PyFloat_CheckExact(value); }

// Refuses a float debit that leaves the balance where it was: false with ValueError set
// then, or with the error of the comparison.
inline bool debit_moves(PyObject* debited, PyObject* balance, PyObject* bet) noexcept {
    if (!PyFloat_Check(debited)) {
        return true;
    }
    const int unchanged = PyObject_RichCompareBool(debited, balance, Py_EQ);
    if (unchanged < 0) {
        return false;
    }
    if (unchanged != 0) {
        refuse_stuck(bet, balance);
        return false;
    }
    return true;
}

}  // namespace detail

// The general run, step by step with the interpreter's operators.
template <class Spin>
bool run_general(const Inputs& in, const Env& env, Spin& spin, SignalTicker& ticker, bool& reached,
                 Ref* final_balance = nullptr) noexcept {
    using detail::round2;
    Ref initial_balance = round2(env, in.initial_balance);
    if (!initial_balance) return false;
    Ref balance = round2(env, initial_balance.get());
    if (!balance) return false;
    Ref max_loss = round2(env, in.max_loss);
    if (!max_loss) return false;
    Ref goal = round2(env, in.goal);
    if (!goal) return false;
    Ref first_bet = round2(env, in.base_unit);
    if (!first_bet) return false;
    {
        const int refused = compare_truth(first_bet.get(), env.zero, Py_LE);
        if (refused < 0) return false;
        if (refused != 0) {
            detail::refuse_base_unit(in.base_unit, first_bet.get());
            return false;
        }
    }
    if (PyFloat_Check(max_loss.get())) {
        const double ml = PyFloat_AS_DOUBLE(max_loss.get());
        if (std::isinf(ml) && ml > 0.0) {
            detail::refuse_max_loss(in.max_loss);
            return false;
        }
    }
    // A plain base unit rounds to the same stake at every spin, by the interpreter's round.
    const bool plain_stake = env.round_is_builtin && detail::plain_number(in.base_unit);
    for (;;) {
        // Loss side: balance >= initial_balance - max_loss + base_unit.
        Ref floor = Ref::steal(PyNumber_Subtract(initial_balance.get(), max_loss.get()));
        if (!floor) return false;
        Ref loss_bound = Ref::steal(PyNumber_Add(floor.get(), in.base_unit));
        if (!loss_bound) return false;
        const int loss_ok = compare_truth(balance.get(), loss_bound.get(), Py_GE);
        if (loss_ok < 0) return false;
        if (loss_ok == 0) break;
        // Goal side: balance < initial_balance + goal.
        Ref goal_bound = Ref::steal(PyNumber_Add(initial_balance.get(), goal.get()));
        if (!goal_bound) return false;
        const int goal_ahead = compare_truth(balance.get(), goal_bound.get(), Py_LT);
        if (goal_ahead < 0) return false;
        if (goal_ahead == 0) break;

        // With a plain stake and balance the debit runs no user code and is made before the
        // spin, so that a stake that leaves the balance unchanged is refused without one. If
        // it fails (an int too large for a float), it is made again after the spin, where
        // its error belongs.
        Ref bet;
        Ref debited;
        if (plain_stake && detail::plain_number(balance.get())) {
            bet = Ref::new_ref(first_bet.get());
            Ref debit = Ref::steal(PyNumber_Subtract(balance.get(), bet.get()));
            debited = debit ? round2(env, debit.get()) : Ref();
            if (!debited) {
                PyErr_Clear();
            } else if (!detail::debit_moves(debited.get(), balance.get(), bet.get())) {
                return false;
            }
        }
        Ref result = Ref::steal(spin());
        if (!result) return false;
        if (!debited) {
            bet = round2(env, in.base_unit);
            if (!bet) return false;
            Ref debit = Ref::steal(PyNumber_Subtract(balance.get(), bet.get()));
            if (!debit) return false;
            debited = round2(env, debit.get());
            if (!debited) return false;
            if (!detail::debit_moves(debited.get(), balance.get(), bet.get())) return false;
        }
        balance = std::move(debited);
        const int red = money::is_red(result.get(), env.red, 18);
        if (red < 0) return false;
        if (red != 0) {
            Ref doubled = Ref::steal(PyNumber_Multiply(env.two, bet.get()));
            if (!doubled) return false;
            Ref payout = round2(env, doubled.get());
            if (!payout) return false;
            Ref credit = Ref::steal(PyNumber_Add(balance.get(), payout.get()));
            if (!credit) return false;
            Ref credited = round2(env, credit.get());
            if (!credited) return false;
            balance = std::move(credited);
        }
        if (!ticker.tick()) return false;
    }
    Ref goal_bound = Ref::steal(PyNumber_Add(initial_balance.get(), goal.get()));
    if (!goal_bound) return false;
    const int at_goal = compare_truth(balance.get(), goal_bound.get(), Py_GE);
    if (at_goal < 0) return false;
    reached = at_goal != 0;
    if (final_balance != nullptr) {
        *final_balance = std::move(balance);
    }
    return true;
}

// A whole run, fast when the inputs allow it.
template <class Spin>
bool simulate(const Inputs& in, const Env& env, Spin& spin, SignalTicker& ticker, bool& reached) noexcept {
    FastPlan plan;
    switch (make_fast_plan(in, env, plan)) {
        case PlanKind::fast:
            return run_fast(plan, env, spin, ticker, reached);
        case PlanKind::general:
            return run_general(in, env, spin, ticker, reached);
        case PlanKind::failed:
            break;
    }
    return false;
}

}  // namespace chromatrail::sim
