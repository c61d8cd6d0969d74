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

// The levels of inputs rounded already, each by its own type's round (which need not be the
// engine's, as for a numpy float): the starting balance, the balance, the loss limit, the goal.
inline Levels levels_of_rounded(const Num& initial, const Num& balance, const Num& max_loss, const Num& goal) noexcept {
    Levels l;
    l.initial = initial;
    l.balance = balance;
    l.max_loss = max_loss;
    l.goal = goal;
    l.loss_floor = money::sub(l.initial, l.max_loss);
    l.goal_level = money::add(l.initial, l.goal);
    return l;
}

// The inputs are exact ints within money::kIntLimit, or floats.
inline Levels levels_of(const Num& initial_balance, const Num& goal, const Num& max_loss) noexcept {
    const Num initial = money::round2(initial_balance);
    return levels_of_rounded(initial, money::round2(initial), money::round2(max_loss), money::round2(goal));
}

// What one base unit adds to the levels.
struct Stake {
    Num stake;       // round(base_unit, 2)
    Num payout;      // what a won spin credits: round(2 * stake, 2)
    Num refund;      // what a zero credits on a la partage table: round(0.5 * stake, 2)
    Num loss_level;  // loss_floor + base_unit: the lowest balance that still plays
};

// The stake and its la partage refund rounded already, each by its own type's round.
inline Stake stake_of_rounded(const Levels& l, const Num& base_unit, const Num& stake, const Num& refund) noexcept {
    Stake s;
    s.stake = stake;
    s.payout = roulette::even_money_payout(s.stake);
    s.refund = refund;
    s.loss_level = money::add(l.loss_floor, base_unit);
    return s;
}

inline Stake stake_of(const Levels& l, const Num& base_unit) noexcept {
    const Num stake = money::round2(base_unit);
    return stake_of_rounded(l, base_unit, stake, roulette::la_partage_refund(stake));
}

}  // namespace chromatrail::session
