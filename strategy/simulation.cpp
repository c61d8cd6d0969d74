#include "strategy/simulation.hpp"

#include "capi/call.hpp"
#include "engine/roulette.hpp"
#include "strategy/py.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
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

[[noreturn]] void refuse_stuck(const Num& bet, const Num& balance) {
    Ref b = money::to_object(bet);
    Ref s = money::to_object(balance);
    refusal::stuck(b.get(), s.get());
}

// round(x, 2) of a fast value: the engine's, bit for bit the interpreter's on every double.
Num round2(const Num& x, const Env&) { return money::round2(x); }

// round(x, 2) of any object, by the run's round.
Ref round2(PyObject* x, const Env& env) { return py::round2(env.round, env.two, x); }

// `result in red_numbers`: whether a spin result is red.
bool is_red(const Ref& result, const Env& env) { return money::is_red(result.get(), env.red); }

// The same as 0 or 1, for the fast loops: a compact exact int by the bit mask, without a
// branch on its colour; anything else as is_red.
inline std::int64_t red_of(const Ref& result, const Env& env) {
    PyObject* value = result.get();
    if (PyLong_CheckExact(value) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value))) [[likely]] {
        return static_cast<std::int64_t>(
            roulette::red_bit(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value))));
    }
    return is_red(result, env) ? 1 : 0;
}

// One spin's result: the kept Percentages.spin_wheel called right here while the cache
// holds it (held for the call, which may rebind it, and dropped right after it, as the
// interpreter drops a callable), the source's own call otherwise. The drop is made with
// reset(), as this thread holds the GIL: only a call that unwinds leaves it to the Ref's
// destructor, which first makes sure of the GIL (capi/ref.hpp).
inline Ref spin_once(const SpinSource& spin) {
    if (spin.kept != nullptr) {
        if (PyObject* kept = kept_spin_operation(*spin.kept)) [[likely]] {
            Ref operation = Ref::new_ref(kept);
            Ref result = capi::call(operation);
            operation.reset();
            return result;
        }
    }
    return spin.next(spin.context);
}

// An int balance stays within +-2**61 while the stop tests hold, if the bounds do. Bounds
// that stop the run before its first spin (NaN, a loss bound above or a goal bound below
// that range) are fine too: the balance starts within +-2**59.
bool int_bounds_ok(const Num& loss_bound, const Num& goal_bound) noexcept {
    constexpr std::int64_t limit = std::int64_t{1} << 61;
    const double loss = loss_bound.as_double();
    const double goal = goal_bound.as_double();
    if (std::isnan(loss) || std::isnan(goal) || loss >= static_cast<double>(limit) ||
        goal <= -static_cast<double>(limit)) {
        return true;
    }
    return loss > -static_cast<double>(limit) && goal < static_cast<double>(limit);
}

// The double at or above each bound, for a float balance, and the whole cents of a float
// run (money.hpp) when the stake and the payout are whole cents.
void plan_float_levels(FastPlan& plan) noexcept {
    const auto level = [](const Num& bound) { return bound.is_float ? bound.d : money::double_at_or_above(bound.i); };
    plan.loss_level = level(plan.loss_bound);
    plan.goal_level = level(plan.goal_bound);
    const std::optional<std::int64_t> bet = money::to_cents(plan.bet.as_double());
    const std::optional<std::int64_t> payout = money::to_cents(plan.payout.as_double());
    plan.cents = !std::isnan(plan.loss_level) && !std::isnan(plan.goal_level) && bet && payout;
    if (plan.cents) {
        plan.cents_bet = *bet;
        plan.cents_payout = *payout;
        plan.cents_loss = money::cents_level(plan.loss_level);
        plan.cents_goal = money::cents_level(plan.goal_level);
    }
}

// Normalises the inputs for the fast path: true with `plan` filled, false when the inputs
// are not all exact ints of the fast range or floats. Throws on a refused input.
bool make_fast_plan(const Inputs& in, const Env& env, FastPlan& plan) {
    if (!env.round_is_builtin) {
        return false;
    }
    const std::optional<Num> base_unit = money::from_object(in.base_unit);
    const std::optional<Num> initial_balance = money::from_object(in.initial_balance);
    const std::optional<Num> goal = money::from_object(in.goal);
    const std::optional<Num> max_loss = money::from_object(in.max_loss);
    if (!base_unit || !initial_balance || !goal || !max_loss) {
        return false;
    }
    const session::Levels levels = session::levels_of(*initial_balance, *goal, *max_loss);
    const session::Stake stake = session::stake_of(levels, *base_unit);
    const Num& balance = levels.balance;
    const Num& ml = levels.max_loss;
    const Num& bet = stake.stake;
    if (money::le(bet, Num::of_int(0))) {
        Ref b = money::to_object(bet);
        refusal::empty_stake(in.base_unit, b.get());
    }
    if (ml.is_float && std::isinf(ml.d) && ml.d > 0.0) {
        refusal::endless_loss(in.max_loss);
    }
    plan.balance = balance;
    plan.bet = bet;
    plan.payout = stake.payout;
    plan.loss_bound = stake.loss_level;
    plan.goal_bound = levels.goal_level;
    plan_float_levels(plan);
    // An int balance could otherwise leave the machine range.
    return balance.is_float || bet.is_float || int_bounds_ok(plan.loss_bound, plan.goal_bound);
}

// The spins of a float balance b: whole cents while they may be (money.hpp), then doubles.
// The balance stays a double as the interpreter has it; the comparisons with the bounds are
// those with the doubles at or above them (plan.loss_level, plan.goal_level).
double play_float(const FastPlan& plan, const Env& env, const SpinSource spin, SignalTicker& ticker, double b) {
    const double loss = plan.loss_level;
    const double goal = plan.goal_level;
    // A run that stops before its first spin here keeps its balance's double as it is (-0.0
    // too); one that plays a spin has of_cents(n) from then on, as every step's result is
    // that (money.hpp).
    const std::optional<std::int64_t> start =
        plan.cents && b >= loss && b < goal ? money::to_cents(b) : std::optional<std::int64_t>{};
    if (start) {
        std::int64_t n = *start;
        const std::int64_t bet = plan.cents_bet;
        const std::int64_t payout = plan.cents_payout;
        const std::int64_t loss_cents = plan.cents_loss;
        const std::int64_t goal_cents = plan.cents_goal;
        // No stake leaves a whole-cents balance unchanged: the stake is at least 1 cent.
        while (n >= loss_cents && n < goal_cents) {
            const std::int64_t red = red_of(spin_once(spin), env);
            n += payout * red - bet;
            ticker.tick();
        }
        b = money::of_cents(n);  // from here on, beyond the held levels, the double steps decide
    }
    const double bet = plan.bet.as_double();
    const double payout = plan.payout.as_double();
    while (b >= loss && b < goal) {
        const double debited = money::round2(b - bet);
        if (debited == b) {
            refuse_stuck(plan.bet, Num::of_float(b));
        }
        const std::int64_t red = red_of(spin_once(spin), env);
        b = debited;
        if (red != 0) {
            b = money::round2(b + payout);
        }
        ticker.tick();
    }
    return b;
}

// The fast run: whether it reached the goal, and its final balance.
bool run_fast(const FastPlan& plan, const Env& env, const SpinSource& source, SignalTicker& ticker,
              Num& final_balance) {
    const SpinSource spin = source;  // a copy of its own, that no call can change: kept in registers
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
                const std::int64_t red = red_of(spin_once(spin), env);
                b += payout * red - bet;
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
        const bool red = red_of(spin_once(spin), env) != 0;
        balance = debited;
        if (red) {
            balance = round2(money::add(balance, plan.payout), env);
        }
        ticker.tick();
    }
    const double b = play_float(plan, env, spin, ticker, balance.d);
    final_balance = Num::of_float(b);
    return b >= plan.goal_level;
}

// The general run, step by step with the interpreter's operators.
bool run_general(const Inputs& in, const Env& env, const SpinSource& spin, SignalTicker& ticker, Ref* final_balance) {
    Ref initial_balance = round2(in.initial_balance, env);
    Ref balance = round2(initial_balance.get(), env);
    Ref max_loss = round2(in.max_loss, env);
    Ref goal = round2(in.goal, env);
    Ref first_bet = round2(in.base_unit, env);
    if (py::le(first_bet, env.zero)) {
        refusal::empty_stake(in.base_unit, first_bet.get());
    }
    refusal::check_loss_limit(max_loss.get(), in.max_loss);
    // A plain base unit rounds to the same stake at every spin, by the interpreter's round.
    const bool plain_stake = env.round_is_builtin && refusal::plain(in.base_unit);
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
        if (plain_stake && refusal::plain(balance.get())) {
            bet = Ref::new_ref(first_bet.get());
            try {
                Ref debit = py::sub(balance, bet);
                debited = round2(debit.get(), env);
            } catch (const capi::PyError&) {
                PyErr_Clear();
            }
            if (debited) {
                refusal::check_debit(debited.get(), balance.get(), bet.get());
            }
        }
        Ref result = spin_once(spin);
        if (!debited) {
            // Any other stake or balance rounds and subtracts by its own code, which keeps its
            // place after the spin; the refusal compares by its own == right after it.
            bet = round2(in.base_unit, env);
            Ref debit = py::sub(balance, bet);
            debited = round2(debit.get(), env);
            refusal::check_debit(debited.get(), balance.get(), bet.get());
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
        *final_balance = money::to_object(balance);
    }
    return reached;
}

}  // namespace chromatrail::sim
