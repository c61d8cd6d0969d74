// The four callables of the Chromatrail module: their parameters, as the module declares
// them (module.cpp), and their bodies. Each body returns a new reference, or throws
// capi::PyError when the interpreter raises.
#pragma once

#include "capi/entry.hpp"
#include "capi/ref.hpp"

#include <array>

namespace chromatrail {

struct LiveRunArgs {
    PyObject* casino;
    PyObject* table;
    PyObject* currency;
    PyObject* base_unit;
    PyObject* initial_balance;
    PyObject* goal;
    PyObject* max_loss;
    PyObject* number;
    PyObject* to_addr;
    PyObject* version;
    PyObject* liveStats;
    static constexpr std::array names{"casino",   "table",  "currency", "base_unit", "initial_balance", "goal",
                                      "max_loss", "number", "to_addr",  "version",   "liveStats"};
};

struct MoneyArgs {
    PyObject* base_unit;
    PyObject* initial_balance;
    PyObject* goal;
    PyObject* max_loss;
    static constexpr std::array names{"base_unit", "initial_balance", "goal", "max_loss"};
};

struct SearchArgs {
    PyObject* casino;
    PyObject* table;
    PyObject* currency;
    PyObject* initial_balance;
    PyObject* goal;
    PyObject* max_loss;
    static constexpr std::array names{"casino", "table", "currency", "initial_balance", "goal", "max_loss"};
};

capi::Ref live_run(const LiveRunArgs& args);          // Chromatrail_Strategy (live_run.cpp)
capi::Ref simulated_run(const MoneyArgs& args);       // Chromatrail_Simulator (offline_tools.cpp)
capi::Ref goal_probability(const MoneyArgs& args);    // Chromatrail_Percentage
capi::Ref optimal_base_unit(const SearchArgs& args);  // Chromatrail_Optimal_Base_Unit

// Where Chromatrail_Simulator is declared: the traceback entry of its calls, which the
// estimate's direct runs of the module's own simulator add too.
extern const capi::EntryPoint simulator_entry;

}  // namespace chromatrail
