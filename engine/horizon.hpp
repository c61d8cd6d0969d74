// A session in time, and how far to trust the plug-in's sampled search.
//
// The horizon follows the distribution of a simulated run's balance spin by spin, on the same
// chain as the goal probability (odds::walk_of): after each spin, the probability that the run
// has reached its goal, has stopped at its loss limit, or is still playing, and from them the
// quantiles of the run's length.
//
// The search's reliability: the plug-in's search counts the goals of kRepetition independent
// runs for every admissible candidate, a binomial count with the candidate's exact goal
// probability, and picks the first of the highest percentages (a candidate it does not estimate
// holds 0.0). That makes the probability of each pick an exact sum over the counts.
//
// Nothing here touches the interpreter; all functions are pure and thread-safe.
#pragma once

#include "engine/odds.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace chromatrail::odds {

// The session length's quantiles: the smallest number of spins t with P(the run has ended
// within t spins) >= q.
inline constexpr std::array<double, 3> kLengthQuantiles{0.5, 0.9, 0.99};

// A quantile not reached within the spins followed.
inline constexpr std::int64_t kNotReached = -1;

// Most state-spins the horizon propagates (one state over one spin is about five floating-point
// operations: about two seconds in all). A budget beyond it is refused with TooLarge; the quantiles
// beyond the budget are looked for as far as it goes, and past that are not reached.
inline constexpr std::int64_t kMaxHorizonWork = std::int64_t{1} << 32;

// Most spins of a budget: the curves hold three doubles per spin (a million spins are a year at
// 35 s a spin, or two months at 6).
inline constexpr std::int64_t kMaxHorizonSpins = std::int64_t{1} << 20;

// Follow the run's length as far as kMaxHorizonWork allows.
inline constexpr std::int64_t kFollowToWorkLimit = -1;

struct Horizon {
    std::int64_t states = 0;    // states of the walk (0 when no spin is played)
    std::int64_t budget = 0;    // spins of the curves below
    std::int64_t followed = 0;  // spins propagated in all: at least the budget, further for the quantiles
    // At t = 0 .. budget spins: the probability that the run has reached its goal, has stopped
    // at its loss limit, and is still playing (the three sum to one).
    std::vector<double> goal;
    std::vector<double> loss;
    std::vector<double> playing;
    // Of kLengthQuantiles, in spins, or kNotReached within `followed` spins.
    std::array<std::int64_t, kLengthQuantiles.size()> quantiles{};
};

// The horizon over `budget` spins (>= 0), following the length up to `spin_limit` spins
// (>= budget) or kFollowToWorkLimit. Costs states x spins operations (the spins propagated: the
// budget, then until every quantile is reached or the limit), memory 3 doubles per spin of the
// budget and about 4 per state. Throws TooLarge when the budget, or an explicit spin limit, takes
// more than kMaxHorizonWork state-spins, the budget more than kMaxHorizonSpins, or the memory
// more than kMaxSolveEntries doubles;
// std::invalid_argument for a negative budget or a limit below it; or what the checkpoint throws.
Horizon horizon(const Chain& chain, std::int64_t budget, std::int64_t spin_limit = kFollowToWorkLimit,
                const Checkpoint& checkpoint = {});

// One candidate of the search: whether it is estimated (admissible) and its exact goal probability.
struct SearchCandidate {
    bool admissible = false;
    double goal_probability = 0.0;  // of an admissible candidate, in [0, 1]
};

struct Reliability {
    std::vector<double> pick;  // per candidate: the probability that the search returns it
    double best = 0.0;         // that the pick is an exact best (the highest exact goal probability)
    double not_best = 0.0;     // that it is not (summed on its own, to keep a small value accurate)
    double shortfall = 0.0;    // expected exact best goal probability less the picked one's
};

// Most doubles the reliability may allocate: candidates x (runs + 1) for the counts' distributions.
inline constexpr std::int64_t kMaxReliabilityEntries = kMaxSolveEntries;

// The distribution of the plug-in's pick among `candidates` (at least one), each admissible one
// estimated by `runs` (>= 1) runs; a candidate not admissible counts as 0.0 and has goal
// probability 0 as the search's pick. The percentages round(count * 100 / runs, 2) are compared
// as the search compares them. Costs about candidates x (runs + 1) x 4 operations. Throws
// std::invalid_argument for no candidates or runs < 1, TooLarge beyond kMaxReliabilityEntries,
// or what the checkpoint throws.
Reliability search_reliability(const std::vector<SearchCandidate>& candidates, std::int64_t runs,
                               const Checkpoint& checkpoint = {});

// The binomial distribution of `runs` trials with success probability p (in [0, 1]): its
// probabilities of 0 .. runs successes, each to its relative accuracy (about runs ulps) down to
// the smallest normal double, below which it may be 0.
std::vector<double> binomial_pmf(std::int64_t runs, double p);

}  // namespace chromatrail::odds
