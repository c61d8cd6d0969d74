// The la partage chain solved by elimination from both ends toward the start state, in memory
// that does not grow with the number of states.
//
// The chain's states 0 .. states - 1 each spin once: +s (18/37) and -s (18/37) states, and on a
// zero (1/37) -t states (0 <= t < s, t = 0: the balance stays). A move that leaves the chain, or
// a zero that fails the stop test, stops the run (engine/odds.cpp builds the states). Only the
// start state's goal probability and expected spins are asked for, so the states below a window
// of s states around the start are eliminated from the bottom up and those above it from the top
// down; each elimination needs only an (s + 1)-state frontier of the remaining matrix, and the
// two meet in the window's dense system, solved last (wider stakes a block of pivots at a time,
// see frontier.cpp). Cost about states x s (s + 4) multiply-adds,
// memory about 2 (s + 1) (s + 4) + s^2 doubles, whatever the number of states. The two passes run
// in turn, so that their chains of dependent operations overlap; for s of up to 8 a kernel of
// each stake takes the pivots between the passes' first and last few states, with the next
// pivot made while the division of the one before runs (engine/frontier.cpp). Deep inside a long
// chain, once a pass's frontier has reached its elimination's fixed point, the pass follows the
// right-hand sides alone, about 2 s multiply-adds a state (engine/steady.hpp). Numbers
// below the normal range are flushed to 0 while it runs (they arise only on the way to a goal
// probability that is returned as 0), and its callbacks run in the caller's floating-point mode.
//
// Nothing here touches the interpreter; all functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <functional>

namespace chromatrail::odds::frontier {

// One state's spin: which moves play on, and what stops (in 37ths): 18 for each of the won or
// lost spins that end the run, 1 for a zero that does; `wins` of that stops at the goal.
struct State {
    bool up = false;    // +s plays on
    bool down = false;  // -s plays on
    bool zero = false;  // a zero plays on, to the state t below (itself when t = 0)
    double out = 0.0;
    double wins = 0.0;
};

struct Shape {
    std::int64_t states = 0;  // > 0
    std::int64_t s = 1;       // the stake in states, > 0
    std::int64_t t = 0;       // a zero's move down, 0 <= t < s
    std::int64_t start = 0;   // 0 <= start < states
};

// Fills out[0 .. count) with the states first .. first + count - 1 (it may throw).
using States = std::function<void(std::int64_t first, std::int64_t count, State* out)>;
// Told of the work done, in multiply-adds, after every few hundred thousand of them (it may throw).
using Work = std::function<void(std::int64_t units)>;

struct Values {
    double goal_probability = 0.0;
    double expected_spins = 0.0;
    std::int64_t steady_states = 0;  // pivots taken by the right-hand sides alone (frontier.cpp)
};

// Multiply-adds of the solve, with kPerState more for each state's division and entry (of
// about their time where the frontier is small and the division's latency sets the pace).
inline constexpr std::int64_t kPerState = 100;
double cost(std::int64_t states, std::int64_t s) noexcept;

// Doubles the solve allocates.
std::int64_t entries(std::int64_t states, std::int64_t s) noexcept;

// The start state's goal probability and expected spins. Throws std::runtime_error when a pivot
// is lost (a state from which the run cannot stop), std::bad_alloc, or what the callbacks throw.
Values solve(const Shape& shape, const States& states, const Work& work);

// The same by the steps of any stake, one pivot at a time, without the kernels of a stake of up
// to 8 states or the blocks of wider stakes (their reference, for tests).
Values solve_any_stake(const Shape& shape, const States& states, const Work& work);

}  // namespace chromatrail::odds::frontier
