// The simulated run: one base unit on red per spin until the goal or the loss limit stops it.
//
// Two ways to play the same run. The general one uses the interpreter's own operators and
// its builtin round on whatever objects the inputs are. The fast one takes exact ints of a
// bounded range and floats (money.hpp) and gives the same balances bit for bit; which one a
// run takes is decided once, from the inputs, before the first spin (sim::Run).
//
// Refused before the first spin (both ways, strategy/money_py.hpp): a base unit that rounds
// to 0 or less (the balance could never move down, or every loss would be a gain) and a loss
// limit of +inf (the loss side would never stop the run), the latter by the loss limit's own
// `== inf` when it is not an exact int or float. A stake that would leave the balance
// unchanged (a balance too large for the stake's 2-decimal steps in its type: a float of
// 1e15 with a stake of 0.01, a numpy.float32 of 1e6) stops the run with ValueError, whatever
// the number types. The debit does not depend on the spin's result, and with plain ints and
// floats it runs no code of the caller's, so it is made and refused before the spin of that
// stake. With other number types the debit is their own code and keeps its place after the
// spin; the refusal, by the debited balance's own ==, follows it.
//
// The fast way reproduces the interpreter's own round; when the module's `round` is another
// object (builtins.round replaced before the module loaded), every run takes the general way.
//
// Everything here throws capi::PyError when the interpreter raises. The spin source is
// called once per spin and is the only outside call of a fast run.
//
// A fast run keeps its balance as an int64: the int balance itself, or a float balance as
// whole cents (money::of_cents) while it and the stake and payout are whole cents below
// 1e10 in magnitude, the range in which the interpreter's float steps give exactly the
// cents' sums; beyond it the float steps are made on doubles, as the interpreter makes
// them. A spin credits `payout * red` with red 0 or 1 from the bit mask of the red numbers:
// a random colour makes no branch to mispredict.
#pragma once

#include "capi/gil_handover.hpp"
#include "capi/ref.hpp"
#include "engine/money.hpp"
#include "engine/session.hpp"
#include "strategy/money_py.hpp"
#include "strategy/spin_lookup.hpp"

#include <cstdint>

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
bool is_interpreters_round(PyObject* function) noexcept;

struct Inputs {
    PyObject* base_unit;
    PyObject* initial_balance;
    PyObject* goal;
    PyObject* max_loss;
};

// Where the spins come from: next(context) is the result of one spin, a new reference. With
// `kept`, the cache of the lookup that next(context) makes, the spin loops call the kept
// operation themselves while the cache holds one (kept_spin_operation), as next would, and
// call next otherwise.
struct SpinSource {
    Ref (*next)(void* context);
    void* context;
    const SpinLookup* kept = nullptr;
};

// Ticked once per spin, counted across runs, so that a long estimate made of short runs
// still lets other threads run and stops on Ctrl+C: every two switch intervals (10 ms by
// default) it checks for signals and hands the GIL over (capi/gil_handover.hpp). Whatever a run keeps across a tick
// is a strong reference or its own value; the spin source reads its cached lookup afresh at
// each call.
using SignalTicker = capi::GilHandover;

// A run's values on the fast path, after normalisation.
struct FastPlan {
    Num balance;     // round(round(initial_balance, 2), 2)
    Num bet;         // round(base_unit, 2)
    Num payout;      // round(2 * bet, 2)
    Num loss_bound;  // initial_balance - max_loss + base_unit (rounded inputs, base_unit as given)
    Num goal_bound;  // initial_balance + goal
    // A float balance against the bounds: each bound as the smallest double at or above it.
    double loss_level = 0.0;
    double goal_level = 0.0;
    // A float balance in whole cents (money::of_cents): with `cents`, the stake and the payout
    // are whole cents and the bounds are the held cents levels (money::cents_level).
    bool cents = false;
    std::int64_t cents_bet = 0;
    std::int64_t cents_payout = 0;
    std::int64_t cents_loss = 0;
    std::int64_t cents_goal = 0;
};

// The runs of one set of inputs. The way they take is decided once, when the Run is made:
// the fast one when the inputs allow it (and `fast_allowed`), the general one otherwise.
// Making it refuses the inputs of a fast run that no run may take; a general run makes its
// checks at every play, as they may run the caller's code.
class Run {
public:
    Run(const Inputs& in, const Env& env, bool fast_allowed = true);

    bool fast() const noexcept { return fast_; }

    // Plays one run; true when it reached the goal. `final_balance`, if given, receives the
    // balance at its end.
    bool play(const SpinSource& spin, SignalTicker& ticker, Ref* final_balance = nullptr) const;

private:
    Inputs in_;
    Env env_;
    bool fast_ = false;
    FastPlan plan_{};
};

}  // namespace chromatrail::sim
