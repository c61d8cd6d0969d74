#include "strategy/simulation.hpp"

#include "strategy/py.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace chromatrail::sim {

bool is_interpreters_round(PyObject* function) noexcept {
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

namespace {

[[noreturn]] void refuse_base_unit(PyObject* base_unit, PyObject* bet) {
    PyErr_Format(PyExc_ValueError, "base_unit %R rounds to %R: the stake must be more than 0", base_unit, bet);
    throw capi::PyError();
}

[[noreturn]] void refuse_max_loss(PyObject* max_loss) {
    PyErr_Format(PyExc_ValueError, "max_loss %R leaves no loss limit: it must be finite", max_loss);
    throw capi::PyError();
}

[[noreturn]] void refuse_stuck(PyObject* bet, PyObject* balance) {
    PyErr_Format(PyExc_ValueError,
                 "the stake %R leaves the balance %R unchanged: the balance is too large for 2-decimal steps", bet,
                 balance);
    throw capi::PyError();
}

// A fast value as an interpreter number.
Ref number_object(const Num& a) { return capi::steal_or_throw(money::to_object(a)); }

[[noreturn]] void refuse_stuck(const Num& bet, const Num& balance) {
    Ref b = number_object(bet);
    Ref s = number_object(balance);
    refuse_stuck(b.get(), s.get());
}

// round(x, 2) of a fast value: the engine's, bit for bit the interpreter's on every double.
Num round2(const Num& x, const Env&) { return money::round2(x); }

// round(x, 2) of any object, by the run's round.
Ref round2(PyObject* x, const Env& env) { return py::round2(env.round, env.two, x); }

// `result in red_numbers`: whether a spin result is red. Inline: the fast loops ask it at
// every spin.
inline bool is_red(const Ref& result, const Env& env) {
    const int red = money::is_red(result.get(), env.red, 18);
    if (red < 0) {
        throw capi::PyError();
    }
    return red != 0;
}

// An int balance stays within +-2**61 while the stop tests hold, if the bounds do. Bounds
// that stop the run before its first spin (NaN, a loss bound above or a goal bound below
// that range) are fine too: the balance starts within +-2**59.
bool int_bounds_ok(const Num& loss_bound, const Num& goal_bound) noexcept {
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

// Normalises the inputs for the fast path: true with `plan` filled, false when the inputs
// are not all exact ints of the fast range or floats. Throws on a refused input.
bool make_fast_plan(const Inputs& in, const Env& env, FastPlan& plan) {
    if (!env.round_is_builtin) {
        return false;
    }
    Num base_unit, initial_balance, goal, max_loss;
    if (!money::from_object(in.base_unit, base_unit) || !money::from_object(in.initial_balance, initial_balance) ||
        !money::from_object(in.goal, goal) || !money::from_object(in.max_loss, max_loss)) {
        return false;
    }
    const session::Levels levels = session::levels_of(initial_balance, goal, max_loss);
    const session::Stake stake = session::stake_of(levels, base_unit);
    const Num& balance = levels.balance;
    const Num& ml = levels.max_loss;
    const Num& bet = stake.stake;
    if (money::le(bet, Num::of_int(0))) {
        Ref b = number_object(bet);
        refuse_base_unit(in.base_unit, b.get());
    }
    if (ml.is_float && std::isinf(ml.d) && ml.d > 0.0) {
        refuse_max_loss(in.max_loss);
    }
    plan.balance = balance;
    plan.bet = bet;
    plan.payout = stake.payout;
    plan.loss_bound = stake.loss_level;
    plan.goal_bound = levels.goal_level;
    // An int balance could otherwise leave the machine range.
    return balance.is_float || bet.is_float || int_bounds_ok(plan.loss_bound, plan.goal_bound);
}

// The fast run: whether it reached the goal, and its final balance.
bool run_fast(const FastPlan& plan, const Env& env, const SpinSource& spin, SignalTicker& ticker, Num& final_balance) {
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
                const bool red = is_red(spin.next(spin.context), env);
                b -= bet;
                if (red) {
                    b += payout;
                }
                ticker.tick();
            }
            balance = Num::of_int(b);
        }
        final_balance = balance;
        return money::ge(balance, plan.goal_bound);
    }
    if (!balance.is_float) {
        // An int balance meets a float stake: the first stake makes it a float.
        if (!money::ge(balance, plan.loss_bound) || !money::lt(balance, plan.goal_bound)) {
            final_balance = balance;
            return money::ge(balance, plan.goal_bound);
        }
        const Num debited = round2(money::sub(balance, plan.bet), env);
        if (money::eq(debited, balance)) {
            refuse_stuck(plan.bet, balance);
        }
        const bool red = is_red(spin.next(spin.context), env);
        balance = debited;
        if (red) {
            balance = round2(money::add(balance, plan.payout), env);
        }
        ticker.tick();
    }
    // A float balance: every comparison with an int bound is the comparison with the
    // smallest double at or above it.
    const double loss = plan.loss_bound.is_float ? plan.loss_bound.d : money::double_at_or_above(plan.loss_bound.i);
    const double goal = plan.goal_bound.is_float ? plan.goal_bound.d : money::double_at_or_above(plan.goal_bound.i);
    const double bet = plan.bet.as_double();
    const double payout = plan.payout.as_double();
    double b = balance.d;
    while (b >= loss && b < goal) {
        const double debited = money::round2(b - bet);
        if (debited == b) {
            refuse_stuck(plan.bet, Num::of_float(b));
        }
        const bool red = is_red(spin.next(spin.context), env);
        b = debited;
        if (red) {
            b = money::round2(b + payout);
        }
        ticker.tick();
    }
    final_balance = Num::of_float(b);
    return b >= goal;
}

// An exact int or float: its arithmetic and the interpreter's round on it run no user code.
bool plain_number(PyObject* value) noexcept { return PyLong_CheckExact(value) || PyFloat_CheckExact(value); }

// Refuses a float debit that leaves the balance where it was (compared as
// PyObject_RichCompareBool does: an object equals itself).
void check_debit_moves(PyObject* debited, PyObject* balance, PyObject* bet) {
    if (PyFloat_Check(debited) && capi::require_truth(PyObject_RichCompareBool(debited, balance, Py_EQ))) {
        refuse_stuck(bet, balance);
    }
}

// The general run, step by step with the interpreter's operators.
bool run_general(const Inputs& in, const Env& env, const SpinSource& spin, SignalTicker& ticker, Ref* final_balance) {
    Ref initial_balance = round2(in.initial_balance, env);
    Ref balance = round2(initial_balance.get(), env);
    Ref max_loss = round2(in.max_loss, env);
    Ref goal = round2(in.goal, env);
    Ref first_bet = round2(in.base_unit, env);
    if (py::le(first_bet, env.zero)) {
        refuse_base_unit(in.base_unit, first_bet.get());
    }
    if (PyFloat_Check(max_loss.get())) {
        const double ml = PyFloat_AS_DOUBLE(max_loss.get());
        if (std::isinf(ml) && ml > 0.0) {
            refuse_max_loss(in.max_loss);
        }
    }
    // A plain base unit rounds to the same stake at every spin, by the interpreter's round.
    const bool plain_stake = env.round_is_builtin && plain_number(in.base_unit);
    for (;;) {
        // Loss side: balance >= initial_balance - max_loss + base_unit.
        Ref floor = py::sub(initial_balance, max_loss);
        Ref loss_bound = py::add(floor, in.base_unit);
        if (!py::ge(balance, loss_bound)) {
            break;
        }
        // Goal side: balance < initial_balance + goal.
        Ref goal_bound = py::add(initial_balance, goal);
        if (!py::lt(balance, goal_bound)) {
            break;
        }

        // With a plain stake and balance the debit runs no user code and is made before the
        // spin, so that a stake that leaves the balance unchanged is refused without one. If
        // it fails (an int too large for a float), it is made again after the spin, where
        // its error belongs.
        Ref bet;
        Ref debited;
        if (plain_stake && plain_number(balance.get())) {
            bet = Ref::new_ref(first_bet.get());
            try {
                Ref debit = py::sub(balance, bet);
                debited = round2(debit.get(), env);
            } catch (const capi::PyError&) {
                PyErr_Clear();
            }
            if (debited) {
                check_debit_moves(debited.get(), balance.get(), bet.get());
            }
        }
        Ref result = spin.next(spin.context);
        if (!debited) {
            bet = round2(in.base_unit, env);
            Ref debit = py::sub(balance, bet);
            debited = round2(debit.get(), env);
            check_debit_moves(debited.get(), balance.get(), bet.get());
        }
        balance = std::move(debited);
        if (is_red(result, env)) {
            Ref doubled = py::mul(env.two, bet);
            Ref payout = round2(doubled.get(), env);
            Ref credit = py::add(balance, payout);
            balance = round2(credit.get(), env);
        }
        ticker.tick();
    }
    Ref goal_bound = py::add(initial_balance, goal);
    const bool reached = py::ge(balance, goal_bound);
    if (final_balance != nullptr) {
        *final_balance = std::move(balance);
    }
    return reached;
}

}  // namespace

Run::Run(const Inputs& in, const Env& env, bool fast_allowed) : in_(in), env_(env) {
    fast_ = fast_allowed && make_fast_plan(in_, env_, plan_);
}

bool Run::play(const SpinSource& spin, SignalTicker& ticker, Ref* final_balance) const {
    if (!fast_) {
        return run_general(in_, env_, spin, ticker, final_balance);
    }
    Num balance;
    const bool reached = run_fast(plan_, env_, spin, ticker, balance);
    if (final_balance != nullptr) {
        *final_balance = number_object(balance);
    }
    return reached;
}

}  // namespace chromatrail::sim
