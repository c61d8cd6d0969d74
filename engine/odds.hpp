// Exact odds of a flat-stake run between two stop levels, in whole cents.
//
// A run starts at a balance of `initial` cents and plays while its balance, seen as the
// interpreter sees it (the double nearest to cents / 100), is at least `loss_level` and below
// `goal_level`. Each spin wins one stake with probability 18/37, loses it with 18/37, and on
// zero (1/37) either loses it too or, on a la partage table, loses it and gets `refund` cents
// back; that refund is added to the rounded balance without rounding again, so the stop test
// right after a zero sees that double sum, while the next spin's rounding brings the balance
// back to whole cents.
//
// Nothing here touches the interpreter; all functions are pure and thread-safe.
#pragma once

#include "engine/session.hpp"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

namespace chromatrail::odds {

struct Chain {
    std::int64_t initial = 0;  // starting balance in cents
    double loss_level = 0.0;   // lowest balance that may still play (the loss floor plus the base unit)
    double goal_level = 0.0;   // goal balance
    std::int64_t stake = 0;    // cents, > 0
    std::int64_t refund = 0;   // cents; used only with la_partage
    bool la_partage = false;
};

// Money values of at most this magnitude (in the currency's units) keep whole cents in a double.
inline constexpr double kMoneyLimit = 1e12;

// The chain of a session with this base unit: the levels, stake and refund of a simulated run
// in whole cents (all of its values within kMoneyLimit).
Chain make_chain(const session::Levels& levels, const session::Stake& stake, bool la_partage) noexcept;

struct Odds {
    double goal_probability = 0.0;  // in [0, 1]
    double expected_spins = 0.0;
    double expected_staked = 0.0;  // in the currency: the stake times the expected spins
    double expected_loss = 0.0;    // in the currency: the house edge per spin times the expected spins
};

// The expected loss of one spin in 37ths of a cent: the stake, less the refund on a la partage
// table (a spin wins the stake with 18/37, loses it with 18/37 and loses it less the refund with
// 1/37). Every spin stakes the same, so by optional stopping the run's expected loss is this
// times its expected number of spins, whatever the stop rules.
std::int64_t spin_loss_37ths(const Chain& chain) noexcept;

// The state space is too large for the la partage solve (the message says why).
class TooLarge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Most doubles the la partage solve may allocate (512 MiB): the banded solve needs states x
// (stake + 4), the solve by classes 2 m (m + 3) with m = states / stake (stake in lattice units),
// the frontier solve about 2 (stake + 1) (stake + 4) + stake^2 whatever the number of states.
inline constexpr std::int64_t kMaxSolveEntries = std::int64_t{1} << 26;

// Most work the la partage solve may take, in units of one multiply-add of the frontier solve
// (about 0.15 ns; the other solves' costs are weighed to the same time): about a minute and a
// half. A chain whose cheapest solve costs more is refused (TooLarge). This, not the memory,
// bounds the frontier solve: about 4.4 billion states for a stake of 2 lattice steps, 110
// million for 101.
inline constexpr std::int64_t kMaxSolveWork = std::int64_t{1} << 39;

// Called after about every kCheckpointWork units of work of a solve (a unit is one or two
// floating-point operations, a few milliseconds for kCheckpointWork): it may throw to abort.
using Checkpoint = std::function<void()>;
inline constexpr std::int64_t kCheckpointWork = std::int64_t{1} << 24;

// Counts the work of a solve and calls the checkpoint after every kCheckpointWork units.
class Progress {
public:
    explicit Progress(const Checkpoint& checkpoint) noexcept : checkpoint_(checkpoint) {}
    void add(std::int64_t units) {
        done_ += units;
        if (done_ >= kCheckpointWork) {
            done_ = 0;
            if (checkpoint_) checkpoint_();
        }
    }

private:
    const Checkpoint& checkpoint_;
    std::int64_t done_ = 0;
};

// How the la partage chain is solved; all are exact and keep small probabilities accurate.
//  - frontier: elimination from both ends toward the start state, with a frontier of stake + 1
//    states (engine/frontier.hpp): cost states x stake^2, memory about stake^2.
//  - banded: elimination in the order of the balances, whose band reaches one stake each side:
//    cost states x stake^2, memory states x stake.
//  - classes: by the classes of the balances modulo the stake, which a zero's move (the stake
//    less the refund) walks in one cycle: one sweep round the cycle and a dense solve of one
//    class, cost about 4 states x m + m^3 / 3 with m = states / stake (for a refund below the stake).
// The default takes the cheaper of frontier and classes that fits in kMaxSolveEntries (the
// frontier does the band's work in less memory); the others are for tests.
enum class Method { cheapest, banded, classes, frontier };

// The run's exact odds and expected costs. Throws TooLarge, std::bad_alloc, or what the
// checkpoint throws. A goal probability below the smallest normal double is returned as 0.
Odds solve(const Chain& chain, const Checkpoint& checkpoint = {}, Method method = Method::cheapest);

// The chain as a walk over numbered states, for following the distribution of the balance spin
// by spin: the states 0 .. states - 1 are balances that play, in their order; a won spin moves
// up `step` states and a lost one down as many, and plays on exactly when it lands in
// [core_begin, core_end) (above it the goal is reached, below it the loss limit); a zero does
// what `zero` says of the state it is played from, and when it plays on it moves down
// `zero_step` states (the stake less the refund: on a la partage table the states are the
// balances gcd(stake, refund) apart, and the two states just outside the core are those that
// only the double sum after a zero's refund lets play). Without la partage a zero is a lost spin.
struct Walk {
    enum Zero : std::int8_t { plays = 0, to_goal = 1, to_loss = 2 };
    std::int64_t states = 0;     // 0 when the starting balance plays no spin
    std::int64_t start = 0;      // the starting balance's state
    bool start_at_goal = false;  // with no spin played: whether the starting balance is at the goal
    std::int64_t step = 1;
    std::int64_t zero_step = 1;
    std::int64_t core_begin = 0;
    std::int64_t core_end = 0;
    std::vector<Zero> zero;  // per state
};

// For the tests: the la partage chain's states as its frontier solve takes them (no states when
// the starting balance plays no spin), made by the fill that finds the runs of the stop test once
// (fill = true) or by each state's own stop test (fill = false). Throws as solve() does.
struct ChainState {
    bool up = false;
    bool down = false;
    bool zero = false;
    double out = 0.0;
    double wins = 0.0;
};
std::vector<ChainState> la_partage_states(const Chain& chain, bool fill);

// The number of states of the chain's walk, without making it.
std::int64_t walk_states(const Chain& chain) noexcept;

// The walk of the chain, the same that solve() solves; one byte per state (see walk_states).
Walk walk_of(const Chain& chain);

// Gambler's ruin with steps +1 (18/37) and -1 (19/37) on positions 0..n, absorbing at 0 and
// n, started at k (0 < k < n): the probability of reaching n and the expected number of steps.
// Written in ratios below one, so that it neither overflows nor loses the small end.
Odds gamblers_ruin(double k, double n);

// Wilson score interval of `successes` out of `n` at z standard deviations (n > 0,
// 0 <= successes <= n, z >= 0 finite), clamped to [0, 1].
struct Interval {
    double low = 0.0;
    double high = 0.0;
};
Interval wilson(std::int64_t successes, std::int64_t n, double z);

}  // namespace chromatrail::odds
