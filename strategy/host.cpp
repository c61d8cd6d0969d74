#include "strategy/host.hpp"

#include "capi/call.hpp"
#include "capi/operators.hpp"
#include "capi/unwind.hpp"
#include "strategy/simulation.hpp"
#include "strategy/state.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <tuple>
#include <utility>

namespace chromatrail::host {

namespace {

const Names& names() { return state().names; }

// `<module attribute>.<operation>(args...)`, both looked up now.
template <class... Args>
Ref call_operation(PyObject* module_name, PyObject* operation, const Args&... args) {
    Ref module = lookup_global(module_name);
    return capi::call_method(module.get(), operation, args...);
}

template <class... Args>
Ref spinward(PyObject* operation, const Args&... args) {
    return call_operation(names().Spinward.get(), operation, args...);
}

}  // namespace

Ref lookup_global(PyObject* name) {
    const State& s = state();
    Ref value = capi::lookup(s.globals.get(), name);
    if (value) {
        return value;
    }
    return capi::builtin(s.builtins.get(), name);
}

Ref find_best_combination(Obj casino, Obj table, Obj currency, Obj base_unit, Obj version) {
    return spinward(names().find_best_combination.get(), casino, table, currency, base_unit, version);
}

Ref max_bets(Obj casino, Obj table) { return spinward(names().max_bets.get(), casino, table); }

Ref is_light(Obj casino, Obj table) { return spinward(names().is_light.get(), casino, table); }

Ref mute(Obj casino, Obj table) { return spinward(names().mute.get(), casino, table); }

Ref speak_message() { return spinward(names().speak_message.get()); }

Ref can_I_bet(Obj casino, Obj table) { return spinward(names().can_I_bet.get(), casino, table); }

Ref click_at_base_unit(Obj casino, Obj table, Obj currency, Obj unit_value, Obj balance, Obj initial_balance,
                       Obj version) {
    return spinward(names().click_at_base_unit.get(), casino, table, currency, unit_value, balance, initial_balance,
                    version);
}

Ref click_on_red(Obj casino, Obj table) { return spinward(names().click_on_red.get(), casino, table); }

Ref click_on_black(Obj casino, Obj table) { return spinward(names().click_on_black.get(), casino, table); }

Ref bet_time_closed(Obj casino, Obj table) { return spinward(names().bet_time_closed.get(), casino, table); }

Ref result_check(Obj casino, Obj table, Obj n) { return spinward(names().result_check.get(), casino, table, n); }

Ref la_partage_tables() { return spinward(names().la_partage_tables.get()); }

Ref format_time(Obj seconds) { return spinward(names().format_time.get(), seconds); }

Ref save_balance(Obj series) { return spinward(names().save_balance.get(), series); }

Ref save_data(Obj record) { return spinward(names().save_data.get(), record); }

Ref send_email(const Report& report, Obj from_addr) {
    Ref kwnames = capi::steal_or_throw(PyTuple_Pack(1, names().from_addr.get()));
    Ref module = lookup_global(names().Spinward.get());
    return std::apply(
        [&](auto... values) {
            return capi::call_method_with_keywords(module.get(), names().send_email.get(), kwnames.get(), values...,
                                                   from_addr);
        },
        report);
}

Ref get_base_units(Obj casino, Obj table, Obj currency) {
    return spinward(names().get_base_units.get(), casino, table, currency);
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

// The result of the last lookup of Percentages.spin_wheel (State::spin_lookup) is kept only
// while it is certain to be what a new lookup would find:
// - Percentages came out of Chromatrail's namespace and is a plain module (of the module
//   type itself, whose attributes cannot change), and spin_wheel out of that module's
//   namespace; a plain module finds its attributes there and nowhere else;
// - both namespaces hold exact str keys only, so that no code of the user's takes part in
//   either lookup: a key of a str subclass, or of any other type, may compare equal to the
//   name one time and not the next without any change of the namespace;
// - a dict watcher forgets the result at the first change of either namespace (a set, a
//   deletion, a clear, its end), and a result is kept only when neither changed while it
//   was looked up (user code can run inside a dict lookup);
// - the module is still of the module type at each use: assigning its __class__ (to a
//   subclass with a property, say) touches neither namespace.
// The module and the operation are strong references, so that neither can be freed and
// another object take its address. The watcher must not run user code inside the change of
// a dict, so it hands a forgotten result's references to a pending call of the interpreter,
// which drops them at its next safe point; whatever is left then goes at the next lookup.
// The kept result is read at each call and never outlives it: between two spins other
// threads run (the simulated run hands the GIL over, capi/gil_handover.hpp) and their
// changes forget it, so a caller keeps nothing of it across a spin.
//
// What the cache registers with the interpreter (the watcher, the namespaces it watches)
// is undone, in the reverse order, by forget_spin_registrations() when a failed load
// clears the State; the pending call finds the cache through watched_cache, which that
// clears too, never through a pointer of its own.

// The cache that the watcher serves: the interpreter's dict watchers carry no data of their
// own. Set when the watcher is registered, for the committed State, and cleared with its
// registrations.
SpinLookup* watched_cache = nullptr;

// Drops the forgotten references, and with `all` the kept result too. The references go
// last, as their ends may run user code.
void drop_spin_lookup(SpinLookup& cache, bool all) noexcept {
    Ref dropped[4] = {std::move(cache.stale_operation), std::move(cache.stale_module), Ref(), Ref()};
    if (all) {
        cache.valid = false;
        dropped[2] = std::move(cache.operation);
        dropped[3] = std::move(cache.module);
    }
    for (Ref& reference : dropped) {
        reference.reset();
    }
}

int release_stale_lookup(void*) noexcept {
    if (watched_cache != nullptr) {
        watched_cache->release_pending = false;
        drop_spin_lookup(*watched_cache, false);
    }
    return 0;
}

// Hands the kept result to the pending call.
void schedule_release(SpinLookup& cache) noexcept {
    if (!cache.module || cache.stale_module) {
        return;  // nothing kept, or the last one not dropped yet: the next lookup drops it
    }
    cache.stale_module = std::move(cache.module);
    cache.stale_operation = std::move(cache.operation);
    if (!cache.release_pending && Py_AddPendingCall(release_stale_lookup, nullptr) == 0) {
        cache.release_pending = true;
    }
}

int forget_spin_lookup(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) noexcept {
    SpinLookup* const cache = watched_cache;
    if (cache != nullptr) {
        cache->valid = false;
        ++cache->changes;
        if (event == PyDict_EVENT_DEALLOCATED) {
            // No longer watched, and its address free for another dict.
            if (dict == cache->watched_module) {
                cache->watched_module = nullptr;
            }
            if (dict == cache->watched_globals) {
                cache->watched_globals = nullptr;
            }
        }
        schedule_release(*cache);
    }
    return 0;
}

// Has `dict` watched, in `slot` (which stops watching the namespace it held, when another),
// so that any later change of it is counted; false if that cannot be.
bool watch(SpinLookup& cache, PyObject*& slot, PyObject* dict) noexcept {
    if (cache.watcher == -2) {
        cache.watcher = PyDict_AddWatcher(forget_spin_lookup);
        if (cache.watcher < 0) {
            PyErr_Clear();
            cache.watcher = -1;
        } else {
            watched_cache = &cache;
        }
    }
    if (cache.watcher < 0) {
        return false;
    }
    if (slot == dict) {
        return true;
    }
    if (slot != nullptr && slot != cache.watched_globals && PyDict_Unwatch(cache.watcher, slot) != 0) {
        PyErr_Clear();
    }
    slot = nullptr;
    if (PyDict_Watch(cache.watcher, dict) != 0) {
        PyErr_Clear();
        return false;
    }
    slot = dict;
    return true;
}

// The head of a dict's keys object as CPython 3.12 lays it out (its internal pycore_dict.h):
// the kind tells a dict whose keys are all exact str (unicode or split keys) from a general
// one. Read only where keys_kind_readable() has found that layout in the running interpreter.
struct DictKeysHead {
    Py_ssize_t refcnt;
    std::uint8_t log2_size;
    std::uint8_t log2_index_bytes;
    std::uint8_t kind;
};
constexpr std::uint8_t kGeneralKeys = 0;

std::uint8_t keys_kind(PyObject* dict) noexcept {
    const auto* keys = reinterpret_cast<const DictKeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
    return keys->kind;
}

// Whether the running interpreter is a 3.12 whose dicts of str keys and of other keys read
// as such; checked once.
bool keys_kind_readable() noexcept {
    static const bool readable = [] {
        if ((Py_Version >> 16) != ((PY_MAJOR_VERSION << 8) | PY_MINOR_VERSION)) {
            return false;
        }
        Ref text_keys = Ref::steal(Py_BuildValue("{s:i}", "key", 1));
        Ref int_keys = Ref::steal(Py_BuildValue("{i:i}", 1, 1));
        if (!text_keys || !int_keys) {
            PyErr_Clear();
            return false;
        }
        return keys_kind(text_keys.get()) != kGeneralKeys && keys_kind(int_keys.get()) == kGeneralKeys;
    }();
    return readable;
}

// Whether every key of `dict` is an exact str, so that a lookup of an exact str in it
// compares texts only: at once from the kind of its keys, else key by key (no user code).
bool only_exact_str_keys(PyObject* dict) noexcept {
    if (keys_kind_readable() && keys_kind(dict) != kGeneralKeys) {
        return true;
    }
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

// Percentages.spin_wheel, looked up now: the cache holds no result, or one that is no longer
// certain.
Ref look_up_spin_operation(SpinLookup& cache) {
    if (cache.module || cache.stale_module) {
        drop_spin_lookup(cache, true);
    }
    const State& s = state();
    // Watched before the lookups: a change made by user code during them is counted.
    bool keep = watch(cache, cache.watched_globals, s.globals.get());
    const std::uint64_t changes = cache.changes;
    PyObject* found = PyDict_GetItemWithError(s.globals.get(), s.names.Percentages.get());  // borrowed
    if (found == nullptr) {
        if (PyErr_Occurred()) {
            throw capi::PyError();
        }
        Ref from_builtins = lookup_global(s.names.Percentages.get());
        bool unused = false;
        return attribute(from_builtins.get(), s.names.spin_wheel.get(), unused);
    }
    Ref module = Ref::new_ref(found);
    keep =
        keep && PyModule_CheckExact(module.get()) && watch(cache, cache.watched_module, PyModule_GetDict(module.get()));
    bool from_namespace = false;
    Ref operation = attribute(module.get(), s.names.spin_wheel.get(), from_namespace);
    // Unchanged since before the lookups, the keys now are those that the lookups compared.
    if (keep && from_namespace && cache.changes == changes && PyModule_CheckExact(module.get()) && !cache.module &&
        only_exact_str_keys(s.globals.get()) && only_exact_str_keys(PyModule_GetDict(module.get()))) {
        cache.module = Ref::new_ref(module.get());
        cache.operation = Ref::new_ref(operation.get());
        cache.valid = true;
    }
    return operation;
}

// The call of spin_wheel after a lookup, apart from the call of a kept result.
CHROMATRAIL_NOINLINE Ref call_looked_up_operation(SpinLookup& cache) {
    Ref operation = look_up_spin_operation(cache);
    return capi::call(operation);
}

// `Percentages.spin_wheel()`, as the spin source of the simulated run: the lookups are those
// of every call, made without the method-lookup machinery, and the call builds no argument
// tuple. The spin loops call a kept operation themselves (kept_spin_operation, the same test
// as here) and come here only when there is none. The operation is held for the call, which
// may rebind it.
Ref spin_wheel(void* cache) {
    auto& lookup = *static_cast<SpinLookup*>(cache);
    if (PyObject* kept = kept_spin_operation(lookup)) [[likely]] {
        Ref operation = Ref::new_ref(kept);
        return capi::call(operation);
    }
    return call_looked_up_operation(lookup);
}

}  // namespace

sim::SpinSource spin_source(const State& s) noexcept {
    return sim::SpinSource{spin_wheel, &s.spin_lookup, &s.spin_lookup};
}

void forget_spin_registrations(SpinLookup& lookup) noexcept {
    PyObject* const error = PyErr_GetRaisedException();  // the load's, kept whatever this meets
    if (lookup.watcher >= 0) {
        for (PyObject** slot : {&lookup.watched_module, &lookup.watched_globals}) {
            if (*slot != nullptr && PyDict_Unwatch(lookup.watcher, *slot) != 0) {
                PyErr_Clear();
            }
            *slot = nullptr;
        }
        if (PyDict_ClearWatcher(lookup.watcher) != 0) {
            PyErr_Clear();
        }
    }
    lookup.watcher = -2;
    lookup.valid = false;
    if (watched_cache == &lookup) {
        watched_cache = nullptr;
    }
    PyErr_SetRaisedException(error);
}

Ref new_live_graph(Obj initial_balance) {
    Ref title = capi::text("Live Stats");
    Ref icon = capi::text("assets/Spinward_logo.ico");
    return call_operation(names().Live_Graph.get(), names().LiveGraph.get(), title, state().strategy_name, icon,
                          initial_balance);
}

Ref update_graph(Obj graph, Obj spins, Obj balances, Obj stake) {
    return capi::call_method(graph, names().update_graph.get(), state().strategy_name, spins, balances, stake);
}

Ref keep_alive(Obj graph) { return capi::call_method(graph, names().keep_alive.get()); }

Ref run_graph(Obj graph) { return capi::call_method(graph, names().run.get()); }

Ref time_now() { return call_operation(names().time.get(), names().time.get()); }

Ref sleep(Obj seconds) { return call_operation(names().time.get(), names().sleep.get(), seconds); }

Ref today_text(Obj format) {
    Ref now = call_operation(names().datetime.get(), names().now.get());
    Ref date = capi::call_method(now, names().date.get());
    return capi::call_method(date, names().strftime.get(), format);
}

Ref randint(Obj low, Obj high) { return call_operation(names().random.get(), names().randint.get(), low, high); }

Ref print(Obj value) {
    Ref print_function = lookup_global(names().print.get());
    return capi::call(print_function, value);
}

}  // namespace chromatrail::host
