// The one layer that speaks to the host application and to the interpreter's standard
// modules. Every operation is looked up by name at each call: first the module attribute
// (Spinward, Percentages, Live_Graph, time, datetime, random), then the operation on it.
// Arguments go by position, `from_addr` alone by keyword. Each returns the operation's
// answer; an exception passes through unchanged as capi::PyError.
#pragma once

#include "capi/ref.hpp"
#include "strategy/py.hpp"
#include "strategy/simulation.hpp"
#include "strategy/state.hpp"

#include <array>

namespace chromatrail::host {

using capi::Ref;
using py::Obj;

// A module-level name of Chromatrail: its attribute, else the builtin; NameError otherwise.
Ref lookup_global(PyObject* name);

// Module Spinward.
Ref find_best_combination(Obj casino, Obj table, Obj currency, Obj base_unit, Obj version);
Ref max_bets(Obj casino, Obj table);
Ref is_light(Obj casino, Obj table);
Ref mute(Obj casino, Obj table);
Ref speak_message();
Ref can_I_bet(Obj casino, Obj table);
Ref click_at_base_unit(Obj casino, Obj table, Obj currency, Obj unit_value, Obj balance, Obj initial_balance,
                       Obj version);
Ref click_on_red(Obj casino, Obj table);
Ref click_on_black(Obj casino, Obj table);
Ref bet_time_closed(Obj casino, Obj table);
Ref result_check(Obj casino, Obj table, Obj n);
Ref la_partage_tables();
Ref format_time(Obj seconds);
Ref save_balance(Obj series);
Ref save_data(Obj record);
// The 11 report values in their order, then the sender address by keyword.
using Report = std::array<PyObject*, 11>;
Ref send_email(const Report& report, Obj from_addr);
Ref get_base_units(Obj casino, Obj table, Obj currency);

// Module Percentages: the spin source of the simulated run, one spin of the host's wheel at
// each call, through the cache of its lookup (s.spin_lookup).
sim::SpinSource spin_source(const State& s) noexcept;

// Undoes, in the reverse order of their making, what the cache registered with the
// interpreter: stops watching its namespaces, clears its dict watcher and lets go of the
// pending call. For a State that a failed load clears; any exception set stays set.
void forget_spin_registrations(SpinLookup& lookup) noexcept;

// Module Live_Graph and the graph object.
Ref new_live_graph(Obj initial_balance);
Ref update_graph(Obj graph, Obj spins, Obj balances, Obj stake);
Ref keep_alive(Obj graph);
Ref run_graph(Obj graph);

// The interpreter's standard modules, through the module attributes time, datetime and random.
Ref time_now();                  // time.time()
Ref sleep(Obj seconds);          // time.sleep(seconds)
Ref today_text(Obj format);      // datetime.now().date().strftime(format)
Ref randint(Obj low, Obj high);  // random.randint(low, high)

// print(value), the builtin looked up at the call like any module-level name.
Ref print(Obj value);

}  // namespace chromatrail::host
