#include "strategy/host.hpp"

#include "capi/call.hpp"
#include "strategy/loaded.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace chromatrail::host {

namespace {

const Names& names() noexcept { return loaded().names; }

// `<module attribute>.<operation>(args...)`, both looked up now.
template <class... Args>
Ref call_operation(PyObject* module_name, PyObject* operation, const Args&... args) {
    Ref module = lookup_global(module_name);
    return capi::call_method(module.get(), operation, args...);
}

template <class... Args>
Ref spinward(PyObject* operation, const Args&... args) {
    return call_operation(names().Spinward, operation, args...);
}

}  // namespace

Ref lookup_global(PyObject* name) {
    const Loaded& l = loaded();
    PyObject* value = PyDict_GetItemWithError(l.globals, name);  // borrowed
    if (value == nullptr) {
        if (PyErr_Occurred()) {
            throw capi::PyError();
        }
        value = PyDict_GetItemWithError(l.builtins, name);
        if (value == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
            }
            throw capi::PyError();
        }
    }
    return Ref::new_ref(value);
}

Ref find_best_combination(Obj casino, Obj table, Obj currency, Obj base_unit, Obj version) {
    return spinward(names().find_best_combination, casino, table, currency, base_unit, version);
}

Ref max_bets(Obj casino, Obj table) { return spinward(names().max_bets, casino, table); }

Ref is_light(Obj casino, Obj table) { return spinward(names().is_light, casino, table); }

Ref mute(Obj casino, Obj table) { return spinward(names().mute, casino, table); }

Ref speak_message() { return spinward(names().speak_message); }

Ref can_I_bet(Obj casino, Obj table) { return spinward(names().can_I_bet, casino, table); }

Ref click_at_base_unit(Obj casino, Obj table, Obj currency, Obj unit_value, Obj balance, Obj initial_balance,
                       Obj version) {
    return spinward(names().click_at_base_unit, casino, table, currency, unit_value, balance, initial_balance, version);
}

Ref click_on_red(Obj casino, Obj table) { return spinward(names().click_on_red, casino, table); }

Ref click_on_black(Obj casino, Obj table) { return spinward(names().click_on_black, casino, table); }

Ref bet_time_closed(Obj casino, Obj table) { return spinward(names().bet_time_closed, casino, table); }

Ref result_check(Obj casino, Obj table, Obj n) { return spinward(names().result_check, casino, table, n); }

Ref la_partage_tables() { return spinward(names().la_partage_tables); }

Ref format_time(Obj seconds) { return spinward(names().format_time, seconds); }

Ref save_balance(Obj series) { return spinward(names().save_balance, series); }

Ref save_data(Obj record) { return spinward(names().save_data, record); }

Ref send_email(PyObject* const (&report)[11], Obj from_addr) {
    Ref kwnames = capi::steal_or_throw(PyTuple_Pack(1, names().from_addr));
    Ref module = lookup_global(names().Spinward);
    // Slot 0 is spare so that the callee may use PY_VECTORCALL_ARGUMENTS_OFFSET; then the
    // module, the 11 values by position and the sender address by keyword.
    std::array<PyObject*, 14> vector{};
    vector[1] = module.get();
    for (std::size_t i = 0; i < 11; ++i) {
        vector[i + 2] = report[i];
    }
    vector[13] = from_addr;
    return capi::steal_or_throw(PyObject_VectorcallMethod(names().send_email, vector.data() + 1,
                                                          12 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

Ref get_base_units(Obj casino, Obj table, Obj currency) {
    return spinward(names().get_base_units, casino, table, currency);
}

namespace {

// `target.<name>`. A plain module's attribute comes straight from its namespace when it is
// there: the module type defines no attribute of the operations' names, so this is what
// getattr finds too; anything else (a missing name, a module __getattr__, other objects)
// goes through getattr. `from_namespace` tells which way it was found.
Ref attribute(PyObject* target, PyObject* name, bool& from_namespace) {
    from_namespace = false;
    if (PyModule_CheckExact(target)) {
        PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(target), name);  // borrowed
        if (value != nullptr) {
            from_namespace = true;
            return Ref::new_ref(value);
        }
        if (PyErr_Occurred()) {
            throw capi::PyError();
        }
    }
    return capi::attr(target, name);
}

// The result of the last lookup of Percentages.spin_wheel, kept only while it is certain to
// be what a new lookup would find:
// - Percentages came out of Chromatrail's namespace and is a plain module (of the module
//   type itself, whose attributes cannot change), and spin_wheel out of that module's
//   namespace; a plain module finds its attributes there and nowhere else;
// - a dict watcher forgets the result at the first change of either namespace (a set, a
//   deletion, a clear, its end), and a result is kept only when neither changed while it
//   was looked up (user code can run inside a dict lookup);
// - the module is still of the module type at each use: assigning its __class__ (to a
//   subclass with a property, say) touches neither namespace.
// The module and the operation are strong references, so that neither can be freed and
// another object take its address. The watcher must not run user code inside the change of
// a dict, so it hands a forgotten result's references to a pending call of the interpreter,
// which drops them at its next safe point; whatever is left then goes at the next lookup.
struct SpinLookup {
    int watcher = -2;  // -2: not registered yet; -1: no watcher to be had, no keeping
    bool valid = false;
    std::uint64_t changes = 0;         // events seen by the watcher
    PyObject* module = nullptr;        // strong, or null
    PyObject* operation = nullptr;     // strong, or null
    PyObject* stale_module = nullptr;  // a forgotten result's references, to be dropped
    PyObject* stale_operation = nullptr;
    bool release_pending = false;
};
SpinLookup spin_lookup;

// Drops the forgotten references, and with `all` the kept result too. The references go
// last, as their ends may run user code.
void drop_spin_lookup(bool all) noexcept {
    PyObject* dropped[4] = {std::exchange(spin_lookup.stale_operation, nullptr),
                            std::exchange(spin_lookup.stale_module, nullptr), nullptr, nullptr};
    if (all) {
        spin_lookup.valid = false;
        dropped[2] = std::exchange(spin_lookup.operation, nullptr);
        dropped[3] = std::exchange(spin_lookup.module, nullptr);
    }
    for (PyObject* reference : dropped) {
        Py_XDECREF(reference);
    }
}

int release_stale_lookup(void*) noexcept {
    spin_lookup.release_pending = false;
    drop_spin_lookup(false);
    return 0;
}

// Hands the kept result to the pending call.
void schedule_release() noexcept {
    if (spin_lookup.module == nullptr || spin_lookup.stale_module != nullptr) {
        return;  // nothing kept, or the last one not dropped yet: the next lookup drops it
    }
    spin_lookup.stale_module = std::exchange(spin_lookup.module, nullptr);
    spin_lookup.stale_operation = std::exchange(spin_lookup.operation, nullptr);
    if (!spin_lookup.release_pending && Py_AddPendingCall(release_stale_lookup, nullptr) == 0) {
        spin_lookup.release_pending = true;
    }
}

int forget_spin_lookup(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    spin_lookup.valid = false;
    ++spin_lookup.changes;
    schedule_release();
    return 0;
}

// Has `dict` watched, so that any later change of it is counted; false if that cannot be.
bool watch(PyObject* dict) noexcept {
    if (spin_lookup.watcher == -2) {
        spin_lookup.watcher = PyDict_AddWatcher(forget_spin_lookup);
        if (spin_lookup.watcher < 0) {
            PyErr_Clear();
            spin_lookup.watcher = -1;
        }
    }
    if (spin_lookup.watcher < 0) {
        return false;
    }
    if (PyDict_Watch(spin_lookup.watcher, dict) != 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// Percentages.spin_wheel, looked up now (or known unchanged since the last lookup).
Ref spin_operation() {
    if (spin_lookup.valid && PyModule_CheckExact(spin_lookup.module)) {
        return Ref::new_ref(spin_lookup.operation);
    }
    if (spin_lookup.module != nullptr || spin_lookup.stale_module != nullptr) {
        drop_spin_lookup(true);
    }
    const Loaded& l = loaded();
    // Watched before the lookups: a change made by user code during them is counted.
    bool keep = watch(l.globals);
    const std::uint64_t changes = spin_lookup.changes;
    PyObject* found = PyDict_GetItemWithError(l.globals, names().Percentages);  // borrowed
    if (found == nullptr) {
        if (PyErr_Occurred()) {
            throw capi::PyError();
        }
        Ref from_builtins = lookup_global(names().Percentages);
        bool unused = false;
        return attribute(from_builtins.get(), names().spin_wheel, unused);
    }
    Ref module = Ref::new_ref(found);
    keep = keep && PyModule_CheckExact(module.get()) && watch(PyModule_GetDict(module.get()));
    bool from_namespace = false;
    Ref operation = attribute(module.get(), names().spin_wheel, from_namespace);
    if (operation && keep && from_namespace && spin_lookup.changes == changes && PyModule_CheckExact(module.get()) &&
        spin_lookup.module == nullptr) {
        spin_lookup.module = Py_NewRef(module.get());
        spin_lookup.operation = Py_NewRef(operation.get());
        spin_lookup.valid = true;
    }
    return operation;
}

}  // namespace

// Called once per simulated spin: the lookups are those of `Percentages.spin_wheel()` at
// every call, made without the method-lookup machinery, and the call builds no argument
// tuple. The operation is held for the call, which may rebind it.
Ref spin_wheel() {
    Ref operation = spin_operation();
    return capi::call(operation);
}

Ref new_live_graph(Obj initial_balance) {
    Ref title = capi::text("Live Stats");
    Ref icon = capi::text("assets/Spinward_logo.ico");
    return call_operation(names().Live_Graph, names().LiveGraph, title, loaded().strategy_name, icon, initial_balance);
}

Ref update_graph(Obj graph, Obj spins, Obj balances, Obj stake) {
    return capi::call_method(graph, names().update_graph, loaded().strategy_name, spins, balances, stake);
}

Ref keep_alive(Obj graph) { return capi::call_method(graph, names().keep_alive); }

Ref run_graph(Obj graph) { return capi::call_method(graph, names().run); }

Ref time_now() { return call_operation(names().time, names().time); }

Ref sleep(Obj seconds) { return call_operation(names().time, names().sleep, seconds); }

Ref today_text(Obj format) {
    Ref now = call_operation(names().datetime, names().now);
    Ref date = capi::call_method(now, names().date);
    return capi::call_method(date, names().strftime, format);
}

Ref randint(Obj low, Obj high) { return call_operation(names().random, names().randint, low, high); }

Ref print(Obj value) {
    Ref print_function = lookup_global(names().print);
    return capi::call(print_function, value);
}

}  // namespace chromatrail::host
