// The working values of one live run and its steps. `live_run` (live_run.cpp) makes a
// LiveRun afresh for every call and drives the steps; nothing of it outlives the call.
//
// Every step returns false with the interpreter's exception set when something it calls
// raises; the run then ends at once and the exception reaches the caller as it was.
#pragma once

#include "capi/ref.hpp"
#include "strategy/callables.hpp"

namespace chromatrail {

using capi::Ref;

struct LiveRun {
    explicit LiveRun(const LiveRunArgs& args) noexcept : in(args) {}

    const LiveRunArgs& in;  // the 11 arguments, borrowed from the caller; `number` is never read

    Ref goal;      // rounded at set-up
    Ref max_loss;  // rounded at set-up
    Ref start;     // time.time() at set-up
    Ref red_numbers;
    Ref black_numbers;
    Ref balance;
    Ref spin;      // settled spins plus one
    Ref spins;     // graph x-values, grown in place
    Ref balances;  // graph y-values, grown in place
    bool first_round = true;
    Ref unit_counts_dict;
    Ref max_bets;
    Ref max_color;
    Ref live_graph = Ref::new_ref(Py_None);
    Ref result = Ref::new_ref(Py_None);  // last winning number read; the outcome text at the end

    // The most recent stake. The colour texts are the module's constants (borrowed).
    PyObject* color_bet = nullptr;
    Ref bet_amount;
    bool stake_unsettled = false;  // placed and not yet settled: a stake is credited at most once

    PyObject* color_win = nullptr;  // colour of the most recent red or black number

    // live_run.cpp: set-up, light wait, graph start, spin loop, final point.
    bool set_up() noexcept;
    bool light_wait() noexcept;
    bool start_graph() noexcept;
    bool spin_loop() noexcept;
    bool final_point() noexcept;

    // live_stake.cpp: colour choice and stake.
    bool place_stake() noexcept;

    // live_settle.cpp: settlement and outcome.
    bool settle_spin() noexcept;
    bool name_outcome() noexcept;

    // live_report.cpp: records, report and hand-over to the graph window.
    bool finish() noexcept;

    // Helpers shared by the steps.
    int live_stats() const noexcept { return PyObject_IsTrue(in.liveStats); }
    bool show_point(PyObject* stake) noexcept;  // update_graph with the run's series, then keep_alive
    bool append_point() noexcept;               // spins += [spin - 1]; balances += [balance]
};

// One line on standard output about a host answer that is not a winning number.
bool report_not_a_number(PyObject* answer, const char* consequence) noexcept;

}  // namespace chromatrail
