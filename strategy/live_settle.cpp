// Settlement of a spin (even-money win, la partage refund) and the outcome of the run.

#include "strategy/live_run.hpp"

#include "strategy/host.hpp"
#include "strategy/interp.hpp"
#include "strategy/loaded.hpp"

namespace chromatrail {

// Settles a spin against the stake that place_stake debited, and later turns the final balance
// into the run's outcome text. Settlement advances the spin counter, reads the winning number into
// result, classifies it by colour or zero, then credits balance through a full win or a half
// refund. Both functions write result, so name_outcome has to come after the last use of the
// number. A false return means that a Python exception is set.
bool LiveRun::settle_spin() noexcept {
    const Loaded& l = loaded();
    spin = interp::add(spin.get(), l.one);
    if (!spin) {
        return false;
    }
    result = host::result_check(in.casino, in.table, l.one);
    if (!result) {
        return false;
    }

    const int red = interp::contains(red_numbers.get(), result.get());
    // Black is looked up only after a clean miss on red, so no further call runs with an exception
    // pending.
    const int black = red == 0 ? interp::contains(black_numbers.get(), result.get()) : 0;
    if (red < 0 || black < 0) {
        return false;
    }
    // Zero leaves color_win at an earlier colour, hence the separate !zero test for a win.
    if (red) {
        color_win = l.red_text;
    } else if (black) {
        color_win = l.black_text;
    }
    int zero = 0;
    if (!red && !black) {
        if ((zero = interp::compare(result.get(), Py_EQ, l.zero)) < 0) {
            return false;
        }
        if (!zero && !report_not_a_number(result.get(), "nothing is credited for this spin")) {
            return false;
        }
    }
    const bool winning_number = red || black || zero;
    // Only a stake not yet settled is credited, and only on a winning number.
    const bool credit = stake_unsettled && winning_number;
    // Cleared even when the answer is no winning number, so a later settlement cannot credit this
    // stake.
    stake_unsettled = false;

    // Win: the stake comes back with an equal win.
    if (credit && color_bet == color_win && !zero) {
        // The stake was already debited: from 100, a stake of 5 leaves 95, and a win adds 10 to
        // give 105.
        Ref won = interp::multiply(l.two, bet_amount.get());
        Ref credited = won ? interp::add(balance.get(), won.get()) : Ref();
        Ref rounded = credited ? interp::round2(credited.get()) : Ref();
        if (!rounded) {
            return false;
        }
        balance = std::move(rounded);
    }

    // La partage: half the stake back when zero wins. Asked at every settlement.
    Ref tables = host::la_partage_tables();
    if (!tables) {
        return false;
    }
    const int partage = interp::contains(tables.get(), in.table);
    if (partage < 0) {
        return false;
    }
    if (partage && zero && credit) {
        // With the same figures, zero refunds 2.5 and leaves 97.5.
        Ref half = interp::multiply(l.half, bet_amount.get());
        Ref refund = half ? interp::round2(half.get()) : Ref();
        Ref credited = refund ? interp::add(balance.get(), refund.get()) : Ref();  // not rounded again
        if (!credited) {
            return false;
        }
        balance = std::move(credited);
    }
    return true;
}

// The order of the tests decides: reaching the goal comes first, then loss, tie and table limit.
bool LiveRun::name_outcome() noexcept {
    const Loaded& l = loaded();
    Ref goal_balance = interp::add(in.initial_balance, goal.get());
    if (!goal_balance) {
        return false;
    }
    int holds = interp::compare(balance.get(), Py_GE, goal_balance.get());
    if (holds < 0) {
        return false;
    }
    if (holds) {
        result = Ref::new_ref(l.won);
        return true;
    }
    // Starting at 100 with max_loss 20 and unit 5, lowest is 85: 84 counts as lost, 85 does not.
    Ref floor = interp::subtract(in.initial_balance, max_loss.get());
    Ref stake = floor ? interp::round2(in.base_unit) : Ref();
    Ref lowest = stake ? interp::add(floor.get(), stake.get()) : Ref();
    holds = lowest ? interp::compare(balance.get(), Py_LT, lowest.get()) : -1;
    if (holds > 0) {
        // An unchanged balance is a tie, even where max_loss is smaller than the unit and lowest
        // exceeds the initial balance.
        holds = interp::compare(balance.get(), Py_NE, in.initial_balance);
    }
    if (holds < 0) {
        return false;
    }
    if (holds) {
        result = Ref::new_ref(l.lost);
        return true;
    }
    holds = interp::compare(balance.get(), Py_EQ, in.initial_balance);
    if (holds < 0) {
        return false;
    }
    result = Ref::new_ref(holds ? l.tied : l.table_limit);
    return true;
}

}  // namespace chromatrail
