// The live run: set-up, light wait, graph start, spin loop and the final series point.
// The stake, the settlement and outcome, and the records and report are in live_stake.cpp,
// live_settle.cpp and live_report.cpp.

#include "strategy/live_run.hpp"

#include "strategy/host.hpp"
#include "strategy/interp.hpp"
#include "strategy/loaded.hpp"

namespace chromatrail {

namespace {

Ref number_list(const std::array<PyObject*, 18>& numbers) noexcept {
    Ref list = Ref::steal(PyList_New(0));
    for (PyObject* n : numbers) {
        if (!list || PyList_Append(list.get(), n) != 0) {
            return {};
        }
    }
    return list;
}

// A stake of 0 or less would leave the balance where it is, so the run would never end.
bool refuse_empty_stake(PyObject* base_unit) noexcept {
    Ref stake = interp::round2(base_unit);
    if (!stake) {
        return false;
    }
    const int empty = interp::compare(stake.get(), Py_LE, loaded().zero);
    if (empty < 0) {
        return false;
    }
    if (empty) {
        PyErr_Format(PyExc_ValueError, "base_unit %R rounds to %R: the stake must be more than 0", base_unit,
                     stake.get());
        return false;
    }
    return true;
}

}  // namespace

bool LiveRun::append_point() noexcept {
    Ref x = interp::subtract(spin.get(), loaded().one);
    return x && PyList_Append(spins.get(), x.get()) == 0 && PyList_Append(balances.get(), balance.get()) == 0;
}

bool LiveRun::show_point(PyObject* stake) noexcept {
    return host::update_graph(live_graph.get(), spins.get(), balances.get(), stake) &&
           host::keep_alive(live_graph.get());
}

bool LiveRun::set_up() noexcept {
    const Loaded& l = loaded();
    start = host::time_now();
    if (!start) {
        return false;
    }
    red_numbers = number_list(l.red);
    black_numbers = number_list(l.black);
    if (!red_numbers || !black_numbers) {
        return false;
    }
    balance = interp::round2(in.initial_balance);
    if (!balance || !(max_loss = interp::round2(in.max_loss)) || !(goal = interp::round2(in.goal))) {
        return false;
    }
    spin = Ref::new_ref(l.one);
    spins = Ref::steal(PyList_New(0));
    balances = Ref::steal(PyList_New(0));
    if (!spins || !balances) {
        return false;
    }
    first_round = true;
    unit_counts_dict = host::find_best_combination(in.casino, in.table, in.currency, in.base_unit, in.version);
    if (!unit_counts_dict) {
        return false;
    }
    max_bets = host::max_bets(in.casino, in.table);
    if (!max_bets) {
        return false;
    }
    max_color = Ref::steal(PyObject_GetItem(max_bets.get(), l.six));
    return static_cast<bool>(max_color);
}

// Mutes once and gives one pair of spoken notices, 7 seconds apart, while the host says
// the table is lit; then asks again without pause until it is not.
bool LiveRun::light_wait() noexcept {
    bool mute_called = false;
    bool message_told = false;
    for (;;) {
        if (PyErr_CheckSignals() != 0) {
            return false;
        }
        const int light = host::truth(host::is_light(in.casino, in.table));
        if (light <= 0) {
            return light == 0;
        }
        if (!mute_called) {
            if (!host::mute(in.casino, in.table)) {
                return false;
            }
            mute_called = true;
        }
        if (!message_told) {
            if (!host::speak_message() || !host::sleep(loaded().seven) || !host::speak_message()) {
                return false;
            }
            message_told = true;
        }
    }
}

bool LiveRun::start_graph() noexcept {
    const int shown = live_stats();
    if (shown <= 0) {
        return shown == 0;
    }
    live_graph = host::new_live_graph(in.initial_balance);
    if (!live_graph) {
        return false;
    }
    const Loaded& l = loaded();
    Ref first_x = interp::list_of({l.zero});
    Ref first_y = interp::list_of({in.initial_balance});
    return first_x && first_y && host::update_graph(live_graph.get(), first_x.get(), first_y.get(), l.zero) &&
           host::keep_alive(live_graph.get());
}

bool LiveRun::spin_loop() noexcept {
    for (;;) {
        if (PyErr_CheckSignals() != 0) {
            return false;
        }
        // The loop test: goal still ahead, loss floor not at risk, stake within the colour maximum.
        Ref goal_balance = interp::add(in.initial_balance, goal.get());
        if (!goal_balance) {
            return false;
        }
        int go_on = interp::compare(balance.get(), Py_LT, goal_balance.get());
        if (go_on > 0) {
            Ref floor = interp::subtract(in.initial_balance, max_loss.get());
            Ref stake = floor ? interp::round2(in.base_unit) : Ref();
            Ref lowest = stake ? interp::add(floor.get(), stake.get()) : Ref();
            go_on = lowest ? interp::compare(balance.get(), Py_GE, lowest.get()) : -1;
        }
        if (go_on > 0) {
            Ref stake = interp::round2(in.base_unit);
            go_on = stake ? interp::compare(stake.get(), Py_LE, max_color.get()) : -1;
        }
        if (go_on <= 0) {
            return go_on == 0;
        }

        // One pass.
        int answer = host::truth(host::can_I_bet(in.casino, in.table));
        if (answer < 0) {
            return false;
        }
        if (answer) {
            if (!append_point()) {
                return false;
            }
            const int shown = live_stats();
            if (shown < 0) {
                return false;
            }
            if (shown) {
                Ref stake = interp::round2(in.base_unit);
                if (!stake || !show_point(stake.get())) {
                    return false;
                }
            }
            if (!place_stake()) {
                return false;
            }
        }
        answer = host::truth(host::bet_time_closed(in.casino, in.table));
        if (answer > 0) {
            answer = host::truth(host::can_I_bet(in.casino, in.table));
            if (answer > 0 && !settle_spin()) {
                return false;
            }
        }
        if (answer < 0) {
            return false;
        }
    }
}

bool LiveRun::final_point() noexcept {
    if (!append_point()) {
        return false;
    }
    const int shown = live_stats();
    if (shown <= 0) {
        return shown == 0;
    }
    return show_point(loaded().zero);
}

Ref live_run(const LiveRunArgs& args) noexcept {
    if (!refuse_empty_stake(args.base_unit)) {
        return {};
    }
    LiveRun run(args);
    if (!run.set_up() || !run.light_wait() || !run.start_graph() || !run.spin_loop() || !run.final_point() ||
        !run.name_outcome() || !run.finish()) {
        return {};
    }
    return Ref::new_ref(Py_None);
}

}  // namespace chromatrail
