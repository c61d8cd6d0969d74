// The one layer that speaks to the host application and to the interpreter's standard
// modules. Every operation is looked up by name at each call: first the module attribute
// (Spinward, Percentages, Live_Graph, time, datetime, random), then the operation on it.
// Arguments go by position, `from_addr` alone by keyword. Exceptions pass through unchanged:
// a null Ref means an exception is set.
#pragma once

#include "capi/ref.hpp"

namespace chromatrail::host {

using capi::Ref;

// A module-level name of Chromatrail: its attribute, else the builtin; NameError otherwise.
Ref lookup_global(PyObject* name) noexcept;

// Truth of a host answer; -1 with an exception set.
int truth(const Ref& answer) noexcept;

// Module Spinward.
Ref find_best_combination(PyObject* casino, PyObject* table, PyObject* currency, PyObject* base_unit,
                          PyObject* version) noexcept;
Ref max_bets(PyObject* casino, PyObject* table) noexcept;
Ref is_light(PyObject* casino, PyObject* table) noexcept;
Ref mute(PyObject* casino, PyObject* table) noexcept;
Ref speak_message() noexcept;
Ref can_I_bet(PyObject* casino, PyObject* table) noexcept;
Ref click_at_base_unit(PyObject* casino, PyObject* table, PyObject* currency, PyObject* unit_value, PyObject* balance,
                       PyObject* initial_balance, PyObject* version) noexcept;
Ref click_on_red(PyObject* casino, PyObject* table) noexcept;
Ref click_on_black(PyObject* casino, PyObject* table) noexcept;
Ref bet_time_closed(PyObject* casino, PyObject* table) noexcept;
Ref result_check(PyObject* casino, PyObject* table, PyObject* n) noexcept;
Ref la_partage_tables() noexcept;
Ref format_time(PyObject* seconds) noexcept;
Ref save_balance(PyObject* series) noexcept;
Ref save_data(PyObject* record) noexcept;
// The 11 report values in their order, then the sender address by keyword.
Ref send_email(PyObject* const (&report)[11], PyObject* from_addr) noexcept;
Ref get_base_units(PyObject* casino, PyObject* table, PyObject* currency) noexcept;

// Module Percentages: one spin of the host's wheel.
Ref spin_wheel() noexcept;

// Module Live_Graph and the graph object.
Ref new_live_graph(PyObject* initial_balance) noexcept;
Ref update_graph(PyObject* graph, PyObject* spins, PyObject* balances, PyObject* stake) noexcept;
Ref keep_alive(PyObject* graph) noexcept;
Ref run_graph(PyObject* graph) noexcept;

// The interpreter's standard modules, through the module attributes time, datetime and random.
Ref time_now() noexcept;                              // time.time()
Ref sleep(PyObject* seconds) noexcept;                // time.sleep(seconds)
Ref today_text(PyObject* format) noexcept;            // datetime.now().date().strftime(format)
Ref randint(PyObject* low, PyObject* high) noexcept;  // random.randint(low, high)

// print(value), the builtin looked up at the call like any module-level name.
Ref print(PyObject* value) noexcept;

}  // namespace chromatrail::host
