// A session's money values as a simulated run normalises them, and the levels of its stop test.
//
// The run rounds its inputs in this order: the starting balance, the balance (the starting
// balance rounded once more), the loss limit, the goal. Every spin stakes round(base_unit, 2),
// yet the loss side of the stop test adds the base unit as given:
//
//     plays while  balance >= initial - max_loss + base_unit  and  balance < initial + goal
//
// with initial, max_loss and goal rounded. The simulated run and the exact odds both start here.
#pragma once

#include "engine/money.hpp"
#include "engine/roulette.hpp"

namespace chromatrail::session {

using money::Num;

// The goal probability estimate counts the goals of this many simulated runs (its repetition).
inline constexpr long kRepetition = 1000;

// What the starting balance, the goal and the loss limit give, whatever the base unit.
struct Levels {
    Num initial;     // round(initial_balance, 2)
    Num balance;     // round(initial, 2): the balance before the first spin
    Num max_loss;    // round(max_loss, 2)
    Num goal;        // round(goal, 2)
    Num loss_floor;  // initial - max_loss
    Num goal_level;  // initial + goal: the run plays while the balance is below it
};

// The inputs are exact ints within money::kIntLimit, or floats.
inline Levels levels_of(const Num& initial_balance, const Num& goal, const Num& max_loss) noexcept {
    Levels l;
    l.initial = money::round2(initial_balance);
    l.balance = money::round2(l.initial);
    l.max_loss = money::round2(max_loss);
    l.goal = money::round2(goal);
    l.loss_floor = money::sub(l.initial, l.max_loss);
    l.goal_level = money::add(l.initial, l.goal);
    return l;
}

// What one base unit adds to the levels.
struct Stake {
    Num stake;       // round(base_unit, 2)
    Num payout;      // what a won spin credits: round(2 * stake, 2)
    Num refund;      // what a zero credits on a la partage table: round(0.5 * stake, 2)
    Num loss_level;  // loss_floor + base_unit: the lowest balance that still plays
};

inline Stake stake_of(const Levels& l, const Num& base_unit) noexcept {
    Stake s;
    s.stake = money::round2(base_unit);
    s.payout = roulette::even_money_payout(s.stake);
    s.refund = roulette::la_partage_refund(s.stake);
    s.loss_level = money::add(l.loss_floor, base_unit);
    return s;
}

}  // namespace chromatrail::session
