// The Chromatrail module: its loading (create and execute steps) and its surface, the four
// callables. What the body does, as Python:
//
//     import Spinward
//     import time
//     from datetime import datetime
//     import Percentages
//     import random
//     import Live_Graph
//     def Chromatrail_Strategy(casino, table, currency, base_unit, initial_balance, goal, max_loss, number,
//                              to_addr, version, liveStats): ...  # live_run.cpp
//     def Chromatrail_Simulator(base_unit, initial_balance, goal, max_loss): ...  # offline_tools.cpp
//     def Chromatrail_Percentage(base_unit, initial_balance, goal, max_loss): ...
//     def Chromatrail_Optimal_Base_Unit(casino, table, currency, initial_balance, goal, max_loss): ...
//     __test__ = {}
//
// Before the imports it checks the interpreter's version and builds the module's State
// (state.hpp): the builtins round, range and max as they are at this load, the names and the
// constants, and the function object of Chromatrail_Simulator.

#include "capi/args.hpp"
#include "capi/call.hpp"
#include "capi/entry.hpp"
#include "capi/module_guard.hpp"
#include "capi/ref.hpp"
#include "strategy/callables.hpp"
#include "strategy/host.hpp"
#include "strategy/simulation.hpp"
#include "strategy/state.hpp"

#include <cstring>

namespace chromatrail {

namespace {

using capi::Ref;
using capi::require;
using capi::steal_or_throw;

constexpr const char* kModuleName = "Chromatrail";
constexpr const char* kSourceName = "strategy/module.cpp";

constinit capi::ModuleGuard<State> guard(kModuleName);

}  // namespace

constexpr capi::EntryPoint simulator_entry{"Chromatrail.Chromatrail_Simulator", kSourceName, __LINE__};

const State& state() { return guard.state(); }

namespace {

// ---------------------------------------------------------------------------------------
// The four callables.

constinit capi::Function<LiveRunArgs> strategy{
    guard, {"Chromatrail.Chromatrail_Strategy", kSourceName, __LINE__}, live_run};
constinit capi::Function<MoneyArgs> simulator{guard, simulator_entry, simulated_run};
constinit capi::Function<MoneyArgs> percentage{
    guard, {"Chromatrail.Chromatrail_Percentage", kSourceName, __LINE__}, goal_probability};
constinit capi::Function<SearchArgs> search{
    guard, {"Chromatrail.Chromatrail_Optimal_Base_Unit", kSourceName, __LINE__}, optimal_base_unit};

// In the order of the module's attributes.
PyMethodDef callable_defs[] = {
    capi::method_def<strategy>(),
    capi::method_def<simulator>(),
    capi::method_def<percentage>(),
    capi::method_def<search>(),
};
PyMethodDef& simulator_def = callable_defs[1];

// ---------------------------------------------------------------------------------------
// Execute step: the State.

// Warns when the running interpreter's version text does not begin with the build's "3.12".
void check_version() {
    char build_version[5] = {};
    PyOS_snprintf(build_version, sizeof build_version, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    const char* running = Py_GetVersion();
    if (std::strncmp(running, build_version, 4) == 0) {
        return;
    }
    char running_version[5] = {};
    bool seen_point = false;
    for (int i = 0; i < 4 && running[i] != '\0'; ++i) {
        const char c = running[i];
        if (c == '.') {
            if (seen_point) {
                break;
            }
            seen_point = true;
        } else if (c < '0' || c > '9') {
            break;
        }
        running_version[i] = c;
    }
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s", build_version,
                  kModuleName, running_version);
    require(PyErr_WarnEx(PyExc_RuntimeWarning, message, 1));
}

// The builtin `name` in the builtins namespace at load, or NameError.
Ref builtin(const State& s, const char* name) {
    Ref found = Ref::new_ref(PyDict_GetItemString(s.builtins.get(), name));
    if (!found) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw capi::PyError();
    }
    return found;
}

void look_up_builtins(State& s) {
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    if (builtins == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, "no builtins");
        }
        throw capi::PyError();
    }
    s.builtins = Ref::new_ref(builtins);
    s.round = builtin(s, "round");
    s.range = builtin(s, "range");
    s.max = builtin(s, "max");
    s.round_is_builtin = sim::is_interpreters_round(s.round.get());
}

Ref number_tuple(const std::array<int, 18>& numbers) {
    Ref tuple = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(numbers.size())));
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i),
                         steal_or_throw(PyLong_FromLong(numbers[i])).release());
    }
    return tuple;
}

void make_constants(State& s) {
#define CHROMATRAIL_MAKE_NAME(n) s.names.n = steal_or_throw(PyUnicode_InternFromString(#n));
    CHROMATRAIL_NAMES(CHROMATRAIL_MAKE_NAME)
#undef CHROMATRAIL_MAKE_NAME
    s.red_numbers = number_tuple(kRedNumbers);
    s.black_numbers = number_tuple(kBlackNumbers);
    for (const IntConstant& c : kIntConstants) {
        s.*c.member = steal_or_throw(PyLong_FromLong(c.value));
    }
    for (const FloatConstant& c : kFloatConstants) {
        s.*c.member = steal_or_throw(PyFloat_FromDouble(c.value));
    }
    for (const TextConstant& c : kTextConstants) {
        s.*c.member = steal_or_throw(PyUnicode_InternFromString(c.text));
    }
}

State build_state(PyObject* module) {
    check_version();
    State s;
    s.globals = Ref::new_ref(PyModule_GetDict(module));
    look_up_builtins(s);
    make_constants(s);
    strategy.intern();
    simulator.intern();
    percentage.intern();
    search.intern();
    // Made here so that the State holds it; bound with the other callables at the end of the body.
    Ref module_name = capi::text(kModuleName);
    s.own_simulator = steal_or_throw(PyCFunction_NewEx(&simulator_def, nullptr, module_name.get()));
    s.let_others_run = capi::make_let_others_run(kModuleName);
    return s;
}

// ---------------------------------------------------------------------------------------
// Execute step: the rest of the body, with the State committed.

void import_and_bind(const State& s, PyObject* name) {
    Ref module = steal_or_throw(PyImport_ImportModuleLevelObject(name, s.globals.get(), nullptr, nullptr, 0));
    require(PyDict_SetItem(s.globals.get(), name, module.get()));
}

// `from datetime import datetime`
void import_datetime_class(const State& s) {
    PyObject* datetime = s.names.datetime.get();
    Ref fromlist = steal_or_throw(PyTuple_Pack(1, datetime));
    Ref module =
        steal_or_throw(PyImport_ImportModuleLevelObject(datetime, s.globals.get(), nullptr, fromlist.get(), 0));
    Ref cls = Ref::steal(PyObject_GetAttr(module.get(), datetime));
    if (!cls) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Format(PyExc_ImportError, "cannot import name %S", datetime);
        }
        throw capi::PyError();
    }
    require(PyDict_SetItem(s.globals.get(), datetime, cls.get()));
}

void run_body(const State& s, PyObject*) {
    const Names& n = s.names;
    import_and_bind(s, n.Spinward.get());
    import_and_bind(s, n.time.get());
    import_datetime_class(s);
    import_and_bind(s, n.Percentages.get());
    import_and_bind(s, n.random.get());
    import_and_bind(s, n.Live_Graph.get());
    Ref module_name = capi::text(kModuleName);
    for (PyMethodDef& def : callable_defs) {
        Ref function = &def == &simulator_def ? Ref::new_ref(s.own_simulator.get())
                                              : steal_or_throw(PyCFunction_NewEx(&def, nullptr, module_name.get()));
        require(PyDict_SetItemString(s.globals.get(), def.ml_name, function.get()));
    }
    Ref test_map = steal_or_throw(PyDict_New());
    require(PyDict_SetItemString(s.globals.get(), "__test__", test_map.get()));
}

// A failed body: the registrations of the spin-lookup cache, which a callable called meanwhile
// (by the body's imports, say) may have made, go before the State that they point into.
void undo_state(State& s) noexcept { host::forget_spin_registrations(s.spin_lookup); }

using ModuleDef = capi::SingleModuleDef<guard, build_state, run_body, undo_state>;

}  // namespace

}  // namespace chromatrail

PyMODINIT_FUNC PyInit_Chromatrail() { return PyModuleDef_Init(&chromatrail::ModuleDef::def); }
