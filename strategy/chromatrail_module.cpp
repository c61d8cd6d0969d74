// The Chromatrail module: loading (create and execute steps), its attributes and
// constants, and the four callables with their argument binding.

#include "capi/args.hpp"
#include "capi/entry.hpp"
#include "capi/module_guard.hpp"
#include "capi/ref.hpp"
#include "capi/version_check.hpp"
#include "strategy/callables.hpp"
#include "strategy/loaded.hpp"
#include "strategy/simulation.hpp"

#include <array>
#include <cstring>

namespace chromatrail {

namespace {

using capi::Ref;

// Besides the module definition, this text goes to the load guard, the version warning and the
// __module__ of each callable. The import system looks for an init function named PyInit_ plus the
// module name, so PyInit_Chromatrail at the end has to change along with it.
constexpr const char* kModuleName = "Chromatrail";
constexpr const char* kSourceName = "strategy/chromatrail_module.cpp";

capi::SingleModule guard(kModuleName);  // transitional: its State is still the global Loaded
// One object for the whole process. The execute step fills it, the callables take their globals
// from it, and other sources read it through loaded().
Loaded state;

// ---------------------------------------------------------------------------------------
// Argument binding of the four callables.

capi::Signature<11> strategy_signature{"Chromatrail_Strategy",
                                       {"casino", "table", "currency", "base_unit", "initial_balance", "goal",
                                        "max_loss", "number", "to_addr", "version", "liveStats"}};
// The order of the names decides the index of each bound value, and the callable's lambda copies
// by index into its argument struct. Names here, indexes there, struct fields and the signature
// text in callable_defs must therefore change together.
capi::Signature<4> simulator_signature{"Chromatrail_Simulator", {"base_unit", "initial_balance", "goal", "max_loss"}};
capi::Signature<4> percentage_signature{"Chromatrail_Percentage", {"base_unit", "initial_balance", "goal", "max_loss"}};
// This search takes no base_unit, so initial_balance is index 3 here but index 1 in the two money
// signatures.
capi::Signature<6> search_signature{"Chromatrail_Optimal_Base_Unit",
                                    {"casino", "table", "currency", "initial_balance", "goal", "max_loss"}};

// Shared path of the four callables: the body runs inside run_entry, and only after binding has
// succeeded. N ties the size of the bound array to the signature, so a lambda that expects another
// count does not compile. The function is noexcept, so an exception that got past run_entry would
// end the process.
template <std::size_t N, class Body>
PyObject* entry(const capi::Signature<N>& signature, const char* qualified_name, int line, PyObject* const* args,
                Py_ssize_t nargs, PyObject* kwnames, Body&& body) noexcept {
    const capi::EntryPoint point{qualified_name, kSourceName, line};
    return capi::run_entry(point, state.globals, [&]() -> Ref {
        std::array<PyObject*, N> bound{};
        // An empty Ref is the failure result here, and the body is never reached with partly bound
        // arguments.
        if (!capi::bind_arguments(signature, args, nargs, kwnames, bound)) {
            return {};
        }
        return body(bound);
    });
}

PyObject* Chromatrail_Strategy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return entry(strategy_signature, "Chromatrail.Chromatrail_Strategy", __LINE__, args, nargs, kwnames,
                 [](const std::array<PyObject*, 11>& a) {
                     // Filled by position: a[3] becomes base_unit, a[7] number and a[10]
                     // liveStats. All fields are PyObject*, so the compiler would not notice two
                     // swapped indexes.
                     return live_run(LiveRunArgs{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10]});
                 });
}

PyObject* Chromatrail_Simulator(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return entry(simulator_signature, "Chromatrail.Chromatrail_Simulator", __LINE__, args, nargs, kwnames,
                 [](const std::array<PyObject*, 4>& a) {
                     return simulated_run(MoneyArgs{a[0], a[1], a[2], a[3]});
                 });
}

PyObject* Chromatrail_Percentage(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return entry(percentage_signature, "Chromatrail.Chromatrail_Percentage", __LINE__, args, nargs, kwnames,
                 [](const std::array<PyObject*, 4>& a) {
                     return goal_probability(MoneyArgs{a[0], a[1], a[2], a[3]});
                 });
}

PyObject* Chromatrail_Optimal_Base_Unit(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) noexcept {
    return entry(search_signature, "Chromatrail.Chromatrail_Optimal_Base_Unit", __LINE__, args, nargs, kwnames,
                 [](const std::array<PyObject*, 6>& a) {
                     return optimal_base_unit(SearchArgs{a[0], a[1], a[2], a[3], a[4], a[5]});
                 });
}

// The docs carry only a signature, so that inspect.signature works while __doc__ stays None.
PyMethodDef callable_defs[] = {
    {"Chromatrail_Strategy", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Chromatrail_Strategy)),
     METH_FASTCALL | METH_KEYWORDS,
     "Chromatrail_Strategy(casino, table, currency, base_unit, initial_balance, goal, max_loss, number, to_addr, "
     "version, liveStats)\n--\n\n"},
    {"Chromatrail_Simulator", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Chromatrail_Simulator)),
     METH_FASTCALL | METH_KEYWORDS, "Chromatrail_Simulator(base_unit, initial_balance, goal, max_loss)\n--\n\n"},
    {"Chromatrail_Percentage", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Chromatrail_Percentage)),
     METH_FASTCALL | METH_KEYWORDS, "Chromatrail_Percentage(base_unit, initial_balance, goal, max_loss)\n--\n\n"},
    {"Chromatrail_Optimal_Base_Unit",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Chromatrail_Optimal_Base_Unit)),
     METH_FASTCALL | METH_KEYWORDS,
     "Chromatrail_Optimal_Base_Unit(casino, table, currency, initial_balance, goal, max_loss)\n--\n\n"},
};

// ---------------------------------------------------------------------------------------
// Execute step.

// Warns when the running interpreter's version text does not begin with the build's "3.12".
bool check_version() noexcept {
    // Four characters and the terminator, exactly enough for "3.12".
    char build_version[5] = {};
    PyOS_snprintf(build_version, sizeof build_version, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    const char* running = Py_GetVersion();
    if (std::strncmp(running, build_version, 4) == 0) {
        return true;
    }
    // Zero-filled, and the loop writes at most four of the five characters, so the text is
    // terminated wherever the loop stops.
    char running_version[5] = {};
    bool seen_point = false;
    // Copies the leading major.minor part for the message and stops at a second point or at any
    // other character that is not a digit. "3.13.1" gives "3.13", and "4.0.2" gives "4.0".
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
    // The fixed words take 65 characters, the two versions at most 4 each and the name at most
    // 100, which makes 173 and leaves room for the terminator.
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s", build_version,
                  kModuleName, running_version);
    // A mismatch alone does not stop the load. PyErr_WarnEx returns -1 when the warning filters
    // turn the warning into an exception, and then the load fails with it.
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) == 0;
}

// A new reference to the builtin `name`, or NameError.
bool builtin(const char* name, PyObject*& out) noexcept {
    PyObject* found = PyDict_GetItemString(state.builtins, name);  // borrowed
    if (found == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        return false;
    }
    // Takes the new reference first and then releases what the slot held, so a repeated lookup
    // does not leak the earlier object.
    Py_XSETREF(out, Py_NewRef(found));
    return true;
}

// The builtins namespace and the builtins round, range and max, looked up by every load:
// a load that follows a failed one finds them as they are now.
bool look_up_builtins() noexcept {
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    if (builtins == nullptr) {
        // PyEval_GetBuiltins may return null without an exception set, and a failing load step has
        // to leave one.
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, "no builtins");
        }
        return false;
    }
    Py_XSETREF(state.builtins, Py_NewRef(builtins));
    if (!builtin("round", state.round) || !builtin("range", state.range) || !builtin("max", state.max)) {
        return false;
    }
    // Worked out from the round just stored, so it has to follow the lookup and be renewed
    // whenever state.round changes.
    state.round_is_builtin = sim::is_interpreters_round(state.round);
    return true;
}

// Drops what a load looked up, after a failed load.
void forget_lookups() noexcept {
    // Module and globals are borrowed pointers, stored by run_body without a reference, so they
    // are only reset. The fields below own their objects and are released. Names and constants
    // stay, since make_constants reuses them.
    state.module = nullptr;
    state.globals = nullptr;
    state.round_is_builtin = false;
    Py_CLEAR(state.own_simulator);
    Py_CLEAR(state.max);
    Py_CLEAR(state.range);
    Py_CLEAR(state.round);
    Py_CLEAR(state.builtins);
}

// On failure the slot is left null, which is how make_constants recognises on a later load that
// the value is still to be made.
bool make_int(long value, PyObject*& out) noexcept { return (out = PyLong_FromLong(value)) != nullptr; }
bool make_text(const char* text, PyObject*& out) noexcept {
    return (out = PyUnicode_InternFromString(text)) != nullptr;
}

// Names and fixed numbers: made once, kept for the life of the process. They are the same
// values whenever they are made, so a failed load may leave some of them made and a later
// load reuses what is there.
bool make_constants() noexcept {
// The field name itself becomes the interned Python string, so a field called datetime holds
// "datetime". The return leaves make_constants, not just the macro.
#define CHROMATRAIL_MAKE_NAME(n) \
    if (state.names.n == nullptr && (state.names.n = PyUnicode_InternFromString(#n)) == nullptr) return false;
    CHROMATRAIL_NAMES(CHROMATRAIL_MAKE_NAME)
#undef CHROMATRAIL_MAKE_NAME
    for (std::size_t i = 0; i < kRedNumbers.size(); ++i) {
        // The loop bound comes from the red list but also indexes the black one, so both lists and
        // both state arrays need the same length.
        if (state.red[i] == nullptr && !make_int(kRedNumbers[i], state.red[i])) return false;
        if (state.black[i] == nullptr && !make_int(kBlackNumbers[i], state.black[i])) return false;
    }
    struct IntConstant {
        // A reference to the state field, so that filling the slot in the loop below writes into
        // state and not into a temporary copy.
        PyObject*& slot;
        long value;
    };
    for (auto& c :
         {IntConstant{state.zero, 0}, IntConstant{state.one, 1}, IntConstant{state.two, 2}, IntConstant{state.six, 6},
          IntConstant{state.seven, 7}, IntConstant{state.thirteen, 13}, IntConstant{state.thirty_six, 36},
          IntConstant{state.hundred, 100}, IntConstant{state.thousand, 1000}}) {
        if (c.slot == nullptr && !make_int(c.value, c.slot)) return false;
    }
    if (state.half == nullptr && (state.half = PyFloat_FromDouble(0.5)) == nullptr) return false;
    if (state.float_zero == nullptr && (state.float_zero = PyFloat_FromDouble(0.0)) == nullptr) return false;
    if (state.yes == nullptr && !make_text("yes", state.yes)) return false;
    if (state.no == nullptr && !make_text("no", state.no)) return false;
    if (state.red_text == nullptr && !make_text("red", state.red_text)) return false;
    if (state.black_text == nullptr && !make_text("black", state.black_text)) return false;
    if (state.strategy_name == nullptr && !make_text("Chromatrail", state.strategy_name)) return false;
    if (state.won == nullptr && !make_text("Won", state.won)) return false;
    if (state.lost == nullptr && !make_text("Lost", state.lost)) return false;
    if (state.tied == nullptr && !make_text("Tied", state.tied)) return false;
    if (state.table_limit == nullptr && !make_text("Table Limit", state.table_limit)) return false;
    if (state.instant_roulette == nullptr && !make_text("Instant Roulette", state.instant_roulette)) return false;
    if (state.date_format == nullptr && !make_text("%d/%m/%Y", state.date_format)) return false;
    if (state.probability_notice == nullptr &&
        !make_text("Please wait while calculating the probability ...", state.probability_notice))
        return false;
    if (state.search_notice == nullptr &&
        !make_text("Please wait while calculating the optimal base unit ...", state.search_notice))
        return false;
    return true;
}

// The dictionary takes its own reference to the value, so callers still release theirs.
bool bind(PyObject* name, PyObject* value) noexcept { return PyDict_SetItem(state.globals, name, value) == 0; }

bool import_and_bind(PyObject* name) noexcept {
    // Level 0 makes the import absolute. The module is bound under the same name it was imported
    // by.
    Ref module = Ref::steal(PyImport_ImportModuleLevelObject(name, state.globals, nullptr, nullptr, 0));
    return module && bind(name, module.get());
}

// `from datetime import datetime`
bool import_datetime_class() noexcept {
    const Names& n = state.names;
    Ref fromlist = Ref::steal(PyTuple_Pack(1, n.datetime));
    if (!fromlist) {
        return false;
    }
    Ref module = Ref::steal(PyImport_ImportModuleLevelObject(n.datetime, state.globals, nullptr, fromlist.get(), 0));
    if (!module) {
        return false;
    }
    // The same name serves three times: as the module, as the class inside it and as the global
    // that ends up holding the class.
    Ref cls = Ref::steal(PyObject_GetAttr(module.get(), n.datetime));
    if (!cls) {
        // Only a missing attribute is turned into ImportError, as the import statement does. Other
        // exceptions pass through unchanged.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Format(PyExc_ImportError, "cannot import name %S", n.datetime);
        }
        return false;
    }
    return bind(n.datetime, cls.get());
}

// Fills the module's namespace in dependent steps. The globals must be set before anything is
// bound, and make_constants must run before the imports, which take their names from state.names.
// The first failure ends the load and leaves its exception set.
bool run_body(PyObject* module) noexcept {
    state.module = module;
    state.globals = PyModule_GetDict(module);
    if (!check_version() || !look_up_builtins() || !make_constants()) {
        return false;
    }
    const Names& n = state.names;
    if (!import_and_bind(n.Spinward) || !import_and_bind(n.time) || !import_datetime_class() ||
        !import_and_bind(n.Percentages) || !import_and_bind(n.random) || !import_and_bind(n.Live_Graph)) {
        return false;
    }
    Ref module_name = Ref::steal(PyUnicode_FromString(kModuleName));
    if (!module_name) {
        return false;
    }
    for (PyMethodDef& def : callable_defs) {
        // The function object keeps a pointer to its definition, so callable_defs must outlive it,
        // as a static table does. The null self is why the callables ignore their first parameter.
        Ref function = Ref::steal(PyCFunction_NewEx(&def, nullptr, module_name.get()));
        if (!function || PyDict_SetItemString(state.globals, def.ml_name, function.get()) != 0) {
            return false;
        }
        // Index 1 is Chromatrail_Simulator, so reordering callable_defs would store the wrong
        // function. The reference kept here still leads to the module's own simulator after a
        // caller rebinds the global name.
        if (&def == &callable_defs[1]) {
            Py_XSETREF(state.own_simulator, Py_NewRef(function.get()));
        }
    }
    // doctest looks for extra tests in a module's __test__ dictionary; this one is empty.
    Ref test_map = Ref::steal(PyDict_New());
    return test_map && PyDict_SetItemString(state.globals, "__test__", test_map.get()) == 0;
}

// Runs the body only when the guard asks for it; a module already executed counts as success and
// is left untouched. Returning -1 makes the import fail with the pending exception.
int exec_module(PyObject* module) noexcept {
    switch (guard.begin_exec(module)) {
        case capi::SingleModule::Exec::already_done:
            return 0;
        case capi::SingleModule::Exec::failed:
            return -1;
        case capi::SingleModule::Exec::run_body:
            break;
    }
    // The signatures are interned first because run_body publishes the functions that bind through
    // them.
    if (!strategy_signature.intern() || !simulator_signature.intern() || !percentage_signature.intern() ||
        !search_signature.intern() || !run_body(module)) {
        // The guard is told that the execution failed and the lookups are dropped, so that a later
        // load starts again from run_body.
        guard.abandon_exec();
        forget_lookups();
        return -1;
    }
    return 0;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept { return guard.create(spec); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// Multi-phase loading needs a state size that is not negative. It is 0 because the data lives in
// the global state and not in the module object.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    kModuleName,
    nullptr,  // no docstring
    0,
    nullptr,  // no module methods: the callables are bound by the execute step
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Its object pointers are null before the execute step fills them, and those dropped by
// forget_lookups are null again after a failed load.
const Loaded& loaded() noexcept { return state; }

}  // namespace chromatrail

// Returns the definition and not a finished module; the interpreter then runs the create and
// execute slots itself.
PyMODINIT_FUNC PyInit_Chromatrail() { return PyModuleDef_Init(&chromatrail::module_def); }
