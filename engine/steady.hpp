// The frontier of a pass deep inside the chain, where every state plays on by all three moves
// and stops nowhere: there each elimination makes the same frontier, by the states' places from
// the pivot, from the same frontier, so that the frontier tends to a fixed point, and with it the
// factors that carry the right-hand sides from a pivot to the rows after it. Near the fixed
// point a pass need not make its frontier again a state at a time: the right-hand sides alone
// follow, 2 s multiply-adds a state where the elimination takes s^2 (engine/frontier.cpp).
//
// The right-hand sides pass through as many factors as there are states, so a factor off by a
// relative e moves the values by up to about states x e: the fixed point of the doubles a pass
// makes, a few units of the last place from the true one, would not do (the doubles of the
// elimination stray as much, but now up, now down). So the fixed point is found to a relative
// 1e-24 or so: Newton steps on the elimination of one state, with the residual taken in
// double-double arithmetic and the correction from the elimination's own derivative, until the
// residual of the double-double fixed point, over the rate at which a frontier closes in on it,
// is below 2^-50 of each row's total over the number of states it serves. The factors are
// then kept as double-double pairs, and the values made with them stray by rounding alone.
//
// Nothing here touches the interpreter; all functions are pure.
#pragma once

#include <cstdint>
#include <vector>

namespace chromatrail::odds::frontier::steady {

using Index = std::int64_t;

// A pass's frontier at its pivot k, by the states' places from k: place i is the state k + i
// (0 <= i < s), entry (i, c) of the remaining matrix at m[i * (s + 1) + c] (magnitudes; the
// diagonal is not used), then the row sums. Place s is for the state that enters next.
struct Interior {
    Interior(Index stake, Index zero_move);
    double& at(Index i, Index c) noexcept { return m[static_cast<std::size_t>(i * (s + 1) + c)]; }
    double at(Index i, Index c) const noexcept { return m[static_cast<std::size_t>(i * (s + 1) + c)]; }

    Index s;
    Index zero_step;  // a zero's move in the pass's order: -t (down), +t (up) or 0
    std::vector<double> m;
    std::vector<double> sums;
};

// The fixed point's factors: place i's factor at[i] + below[i] (i = 1 .. s), and its frontier
// rounded to doubles, for the elimination to take up again.
struct Factors {
    std::vector<double> at;
    std::vector<double> below;
    Interior frontier{1, 0};
    // How far the frontier searched from lay from the fixed point (relative to its rows' totals),
    // and the rate a state at which a pass's frontier closes in on it: distance x exp(-rate x m)
    // after m more states.
    double distance = 0.0;
    double rate = 0.0;
};

// Whether one elimination from `from` changes no entry and no row sum by more than 2^-48 of its
// row's total: near enough for fixed_point() to be tried.
bool near(const Interior& from);

// The fixed point near `from` and its factors, to serve up to `states` pivots; false when the
// Newton steps do not reach it.
bool fixed_point(const Interior& from, Index states, Factors& out);

// `count` pivots of the right-hand sides alone, with the factors of `f`: goal[0 .. s) and
// spins[0 .. s) are the frontier's at the first pivot, goal[s .. s + count) and spins[s .. s +
// count) the entering states' own (0 and 37); on return goal[count .. count + s) and the same of
// spins are the frontier's after the last.
void recur(const Factors& f, double* goal, double* spins, Index count) noexcept;

// The same of two passes at once, a pivot of each in turn.
void recur2(const Factors& f, double* goal, double* spins, const Factors& g, double* goal2, double* spins2,
            Index count) noexcept;

}  // namespace chromatrail::odds::frontier::steady
