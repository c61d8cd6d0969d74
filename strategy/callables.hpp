// The four callables of the Chromatrail module, behind their argument binding.
// Each returns a new reference, or throws capi::PyError when the interpreter raises.
#pragma once

#include "capi/ref.hpp"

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
};

struct MoneyArgs {
    PyObject* base_unit;
    PyObject* initial_balance;
    PyObject* goal;
    PyObject* max_loss;
};

struct SearchArgs {
    PyObject* casino;
    PyObject* table;
    PyObject* currency;
    PyObject* initial_balance;
    PyObject* goal;
    PyObject* max_loss;
};

capi::Ref live_run(const LiveRunArgs& args);
capi::Ref simulated_run(const MoneyArgs& args);
capi::Ref goal_probability(const MoneyArgs& args);
capi::Ref optimal_base_unit(const SearchArgs& args);

}  // namespace chromatrail
