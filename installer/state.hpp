// What the Add_strategy_Chromatrail module looks up once, while its body runs, for the
// operations: built whole by the execute step and owned by the module guard.
#pragma once

#include "capi/call.hpp"
#include "capi/operators.hpp"
#include "capi/ref.hpp"

namespace add_strategy {

struct State {
    capi::Ref os;  // the modules bound as the attributes os and sys
    capi::Ref sys;
    capi::Ref builtins;  // the builtins module: open and print are looked up in it at each use
};

// builtins.<name>, looked up now; NameError, as for a name of Python code, when it is missing.
inline capi::Ref builtin(const State& state, const char* name) {
    return capi::builtin(PyModule_GetDict(state.builtins.get()), name);
}

}  // namespace add_strategy
