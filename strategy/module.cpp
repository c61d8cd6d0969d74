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
#include "capi/operators.hpp"
#include "capi/ref.hpp"
#include "capi/version_check.hpp"
#include "strategy/callables.hpp"
#include "strategy/host.hpp"
#include "strategy/simulation.hpp"
#include "strategy/state.hpp"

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

void look_up_builtins(State& s) {
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    if (builtins == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, "no builtins");
        }
        throw capi::PyError();
    }
    s.builtins = Ref::new_ref(builtins);
    s.round = capi::builtin(builtins, "round");
    s.range = capi::builtin(builtins, "range");
    s.max = capi::builtin(builtins, "max");
    s.round_is_builtin = sim::is_interpreters_round(s.round.get());
}

void make_constants(State& s) {
#define CHROMATRAIL_MAKE_NAME(n) s.names.n = steal_or_throw(PyUnicode_InternFromString(#n));
    CHROMATRAIL_NAMES(CHROMATRAIL_MAKE_NAME)
#undef CHROMATRAIL_MAKE_NAME
    s.red_numbers = capi::int_tuple(kRedNumbers);
    s.black_numbers = capi::int_tuple(kBlackNumbers);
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
    capi::check_version_text(kModuleName);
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
    s.own_simulator = capi::new_function(simulator_def, module_name.get());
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
    capi::bind_functions(s.globals.get(), module_name.get(), callable_defs, &simulator_def, s.own_simulator.get());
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
