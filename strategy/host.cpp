#include "strategy/host.hpp"

#include "strategy/loaded.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace chromatrail::host {

namespace {

const Names& names() noexcept { return loaded().names; }

// Calls `target.<method>(args...)` with the arguments by position and, when kwnames is
// given, its trailing arguments by keyword. No argument tuple is built.
template <std::size_t N>
Ref call_method(PyObject* target, PyObject* method, const std::array<PyObject*, N>& args,
                PyObject* kwnames = nullptr) noexcept {
    // Slot 0 is spare so that the callee may use PY_VECTORCALL_ARGUMENTS_OFFSET.
    std::array<PyObject*, N + 2> vector{};
    vector[1] = target;
    for (std::size_t i = 0; i < N; ++i) {
        vector[i + 2] = args[i];
    }
    const std::size_t positional =
        1 + N - (kwnames == nullptr ? 0 : static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)));
    return Ref::steal(
        PyObject_VectorcallMethod(method, vector.data() + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// `<module attribute>.<operation>(args...)`, both looked up now.
template <std::size_t N>
Ref call_operation(PyObject* module_name, PyObject* operation, const std::array<PyObject*, N>& args,
                   PyObject* kwnames = nullptr) noexcept {
    Ref module = lookup_global(module_name);
    if (!module) {
        return {};
    }
    return call_method(module.get(), operation, args, kwnames);
}

template <std::size_t N>
Ref spinward(PyObject* operation, const std::array<PyObject*, N>& args) noexcept {
    return call_operation(names().Spinward, operation, args);
}

}  // namespace

Ref lookup_global(PyObject* name) noexcept {
    const Loaded& l = loaded();
    PyObject* value = PyDict_GetItemWithError(l.globals, name);
    if (value == nullptr && !PyErr_Occurred()) {
        value = PyDict_GetItemWithError(l.builtins, name);
        if (value == nullptr && !PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        }
    }
    return Ref::new_ref(value);
}

int truth(const Ref& answer) noexcept { return answer ? PyObject_IsTrue(answer.get()) : -1; }

Ref find_best_combination(PyObject* casino, PyObject* table, PyObject* currency, PyObject* base_unit,
                          PyObject* version) noexcept {
    return spinward(names().find_best_combination, std::array{casino, table, currency, base_unit, version});
}

Ref max_bets(PyObject* casino, PyObject* table) noexcept {
    return spinward(names().max_bets, std::array{casino, table});
}

Ref is_light(PyObject* casino, PyObject* table) noexcept {
    return spinward(names().is_light, std::array{casino, table});
}

Ref mute(PyObject* casino, PyObject* table) noexcept { return spinward(names().mute, std::array{casino, table}); }

Ref speak_message() noexcept { return spinward(names().speak_message, std::array<PyObject*, 0>{}); }

Ref can_I_bet(PyObject* casino, PyObject* table) noexcept {
    return spinward(names().can_I_bet, std::array{casino, table});
}

Ref click_at_base_unit(PyObject* casino, PyObject* table, PyObject* currency, PyObject* unit_value, PyObject* balance,
                       PyObject* initial_balance, PyObject* version) noexcept {
    return spinward(names().click_at_base_unit,
                    std::array{casino, table, currency, unit_value, balance, initial_balance, version});
}

Ref click_on_red(PyObject* casino, PyObject* table) noexcept {
    return spinward(names().click_on_red, std::array{casino, table});
}

Ref click_on_black(PyObject* casino, PyObject* table) noexcept {
    return spinward(names().click_on_black, std::array{casino, table});
}

Ref bet_time_closed(PyObject* casino, PyObject* table) noexcept {
    return spinward(names().bet_time_closed, std::array{casino, table});
}

Ref result_check(PyObject* casino, PyObject* table, PyObject* n) noexcept {
    return spinward(names().result_check, std::array{casino, table, n});
}

Ref la_partage_tables() noexcept { return spinward(names().la_partage_tables, std::array<PyObject*, 0>{}); }

Ref format_time(PyObject* seconds) noexcept { return spinward(names().format_time, std::array{seconds}); }

Ref save_balance(PyObject* series) noexcept { return spinward(names().save_balance, std::array{series}); }

Ref save_data(PyObject* record) noexcept { return spinward(names().save_data, std::array{record}); }

Ref send_email(PyObject* const (&report)[11], PyObject* from_addr) noexcept {
    Ref kwnames = Ref::steal(PyTuple_Pack(1, names().from_addr));
    if (!kwnames) {
        return {};
    }
    std::array<PyObject*, 12> args{};
    for (std::size_t i = 0; i < 11; ++i) {
        args[i] = report[i];
    }
    args[11] = from_addr;
    return call_operation(names().Spinward, names().send_email, args, kwnames.get());
}

Ref get_base_units(PyObject* casino, PyObject* table, PyObject* currency) noexcept {
    return spinward(names().get_base_units, std::array{casino, table, currency});
}

namespace {

// `target.<name>`. A plain module's attribute comes straight from its namespace when it is
// there: the module type defines no attribute of the operations' names, so this is what
// getattr finds too; anything else (a missing name, a module __getattr__, other objects)
// goes through getattr. `from_namespace` tells which way it was found.
Ref attribute(PyObject* target, PyObject* name, bool& from_namespace) noexcept {
    from_namespace = false;
    if (PyModule_CheckExact(target)) {
        PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(target), name);
        if (value != nullptr) {
            from_namespace = true;
            return Ref::new_ref(value);
        }
        if (PyErr_Occurred()) {
            return {};
        }
    }
    return Ref::steal(PyObject_GetAttr(target, name));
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
Ref spin_operation() noexcept {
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
            return {};
        }
        Ref from_builtins = lookup_global(names().Percentages);
        if (!from_builtins) {
            return {};
        }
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
Ref spin_wheel() noexcept {
    Ref operation = spin_operation();
    if (!operation) {
        return {};
    }
    return Ref::steal(PyObject_Vectorcall(operation.get(), nullptr, 0, nullptr));
}

Ref new_live_graph(PyObject* initial_balance) noexcept {
    Ref title = Ref::steal(PyUnicode_FromString("Live Stats"));
    Ref icon = Ref::steal(PyUnicode_FromString("assets/Spinward_logo.ico"));
    if (!title || !icon) {
        return {};
    }
    return call_operation(names().Live_Graph, names().LiveGraph,
                          std::array{title.get(), loaded().strategy_name, icon.get(), initial_balance});
}

Ref update_graph(PyObject* graph, PyObject* spins, PyObject* balances, PyObject* stake) noexcept {
    return call_method(graph, names().update_graph, std::array{loaded().strategy_name, spins, balances, stake});
}

Ref keep_alive(PyObject* graph) noexcept { return call_method(graph, names().keep_alive, std::array<PyObject*, 0>{}); }

Ref run_graph(PyObject* graph) noexcept { return call_method(graph, names().run, std::array<PyObject*, 0>{}); }

Ref time_now() noexcept { return call_operation(names().time, names().time, std::array<PyObject*, 0>{}); }

Ref sleep(PyObject* seconds) noexcept { return call_operation(names().time, names().sleep, std::array{seconds}); }

Ref today_text(PyObject* format) noexcept {
    Ref now = call_operation(names().datetime, names().now, std::array<PyObject*, 0>{});
    if (!now) {
        return {};
    }
    Ref date = call_method(now.get(), names().date, std::array<PyObject*, 0>{});
    if (!date) {
        return {};
    }
    return call_method(date.get(), names().strftime, std::array{format});
}

Ref randint(PyObject* low, PyObject* high) noexcept {
    return call_operation(names().random, names().randint, std::array{low, high});
}

Ref print(PyObject* value) noexcept {
    Ref print_function = lookup_global(names().print);
    if (!print_function) {
        return {};
    }
    return Ref::steal(PyObject_CallOneArg(print_function.get(), value));
}

}  // namespace chromatrail::host
