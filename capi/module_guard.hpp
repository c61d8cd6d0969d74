// Once-per-process module life cycle for multi-phase initialisation.
//
// The module binds itself to the first interpreter that creates it, hands out the same
// module object on every later creation, and runs its body once. A body that fails
// discards the object, so that the next import starts again from the create step.
//
// ModuleGuard<State> also owns the module's State, everything the body looks up or makes
// for the module's callables: the execute step builds it whole into a local value and
// commits it, or, when any step of the body fails, undoes what the State registered with
// the interpreter and clears it whole, with the module object.
#pragma once

#include "capi/call.hpp"
#include "capi/entry.hpp"
#include "capi/ref.hpp"
#include "capi/unwind.hpp"

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

namespace capi {

// A value held from emplace() until clear(), or until the holder itself goes at process
// exit. By then the interpreter whose objects a held value refers to is gone, and so is the
// thread state: the value's Refs leave their references alone (capi/ref.hpp).
template <class T>
class Kept {
public:
    constexpr Kept() noexcept = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept() { clear(); }

    template <class... Args>
    T& emplace(Args&&... args) {
        clear();
        new (&slot_.value) T(std::forward<Args>(args)...);
        held_ = true;
        return slot_.value;
    }

    // Destroys the value, once the holder already reads as empty.
    void clear() noexcept {
        if (held_) {
            held_ = false;
            slot_.value.~T();
        }
    }

    explicit operator bool() const noexcept { return held_; }
    T& operator*() noexcept { return slot_.value; }
    const T& operator*() const noexcept { return slot_.value; }
    const T* operator->() const noexcept { return &slot_.value; }

private:
    // A constant-initialised holder (constinit) with the value's lifetime in its own hands.
    union Slot {
        constexpr Slot() noexcept : none() {}
        ~Slot() {}  // NOLINT(modernize-use-equals-default): the holder destroys the value
        char none;
        T value;
    } slot_;
    bool held_ = false;
};

// The one module object of the process and its life cycle, without a State.
class SingleModule {
public:
    explicit constexpr SingleModule(const char* module_name) noexcept : module_name_(module_name) {}

    // Py_mod_create: the module object. Throws PyError.
    Ref create(PyObject* spec) {
        check_interpreter();
        if (module_) {
            return Ref::new_ref(module_->get());
        }
        Ref name = attr(spec, "name");
        Ref module = steal_or_throw(PyModule_NewObject(name.get()));
        PyObject* dict = PyModule_GetDict(module.get());
        copy_from_spec(spec, dict, "loader", "__loader__", true);
        copy_from_spec(spec, dict, "origin", "__file__", true);
        copy_from_spec(spec, dict, "parent", "__package__", true);
        copy_from_spec(spec, dict, "submodule_search_locations", "__path__", false);
        return module;
    }

    // The module object whose body has run (or is running); borrowed.
    PyObject* module() const noexcept { return module_ ? module_->get() : nullptr; }
    // Its namespace, the globals of its callables' traceback entries; borrowed.
    PyObject* globals() const noexcept { return module_ ? PyModule_GetDict(module_->get()) : nullptr; }
    constexpr const char* name() const noexcept { return module_name_; }

protected:
    // Start of Py_mod_exec, for ModuleGuard<State>::exec alone: true when the body is to run
    // on `module`, false when it has run on it already. Throws PyError for another module
    // object.
    bool begin_exec(PyObject* module) {
        if (module_) {
            if (module_->get() == module) {
                return false;
            }
            PyErr_Format(PyExc_RuntimeError,
                         "Module '%s' has already been imported. Re-initialisation is not supported.", module_name_);
            throw PyError();
        }
        module_.emplace(Ref::new_ref(module));
        return true;
    }

    // The body failed: forget the object so that a later import builds a new one.
    void abandon_exec() noexcept { module_.clear(); }

private:
    void check_interpreter() {
        const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (current == -1) {
            throw PyError();
        }
        std::int64_t expected = -1;
        if (interpreter_id_.compare_exchange_strong(expected, current) || expected == current) {
            return;
        }
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        throw PyError();
    }

    static void copy_from_spec(PyObject* spec, PyObject* dict, const char* from, const char* to, bool none_allowed) {
        Ref value = optional_attr(spec, from);
        if (!value || (!none_allowed && value.get() == Py_None)) {
            return;
        }
        require(PyDict_SetItemString(dict, to, value.get()));
    }

    const char* module_name_;
    std::atomic<std::int64_t> interpreter_id_{-1};
    Kept<Ref> module_;
};

template <class State>
class ModuleGuard : public SingleModule {
public:
    using SingleModule::SingleModule;

    // Py_mod_exec. On the first module object, `build(module)` makes the State (throwing
    // PyError on failure), which is then committed; `run(state, module)` does the rest of
    // the body, which needs the committed State. Throws PyError.
    //
    // When the body fails, what it set up is undone in the reverse order: first
    // `undo(state)` (noexcept, keeping the exception set), for what the committed State
    // registered with the interpreter meanwhile (the body's own code and whatever its
    // imports called may have used it), then the State is cleared, then the module object
    // is let go.
    template <class Build, class Run, class Undo>
    void exec(PyObject* module, Build&& build, Run&& run, Undo&& undo) {
        if (!begin_exec(module)) {
            return;
        }
        catching_all(
            [&] {
                State made = build(module);
                const State& committed = state_.emplace(std::move(made));
                run(committed, module);
            },
            [&] {
                set_error_from_exception();
                if (state_) {
                    undo(*state_);
                }
                state_.clear();
                abandon_exec();
                throw PyError();
            });
    }

    // The State committed by the execute step. A callable of a module object whose body
    // failed may still be called: it gets RuntimeError.
    const State& state() const {
        if (!state_) {
            PyErr_Format(PyExc_RuntimeError, "module '%s' is not loaded", name());
            throw PyError();
        }
        return *state_;
    }

private:
    Kept<State> state_;
};

// For a State that registers nothing with the interpreter.
struct NothingToUndo {
    template <class State>
    void operator()(State& /*state*/) const noexcept {}
};

// The definition of a module whose create and execute steps are those of its guard: `build`
// and `run` are the two parts of the body, `undo` what takes back the registrations of its
// State when the body fails (see ModuleGuard::exec). Its callables are bound by the body, as
// plain functions, so the definition has no method table.
//
//     PyMODINIT_FUNC PyInit_name() { return PyModuleDef_Init(&capi::SingleModuleDef<guard, build, run>::def); }
template <auto& guard, auto build, auto run, auto undo = NothingToUndo{}>
struct SingleModuleDef {
    // What CPython calls: a new reference or nullptr, 0 or -1, with the exception set. They
    // let a forced unwind through (capi/unwind.hpp), as the body and the spec's attributes may
    // run Python code.
    static PyObject* create(PyObject* spec, PyModuleDef* /*def*/) {
        return run_slot([spec] { return guard.create(spec).release(); }, static_cast<PyObject*>(nullptr));
    }
    static int exec(PyObject* module) {
        return run_slot(
            [module] {
                guard.exec(module, build, run, undo);
                return 0;
            },
            -1);
    }

    static inline PyModuleDef_Slot slots[] = {
        {.slot = Py_mod_create, .value = reinterpret_cast<void*>(create)},
        {.slot = Py_mod_exec, .value = reinterpret_cast<void*>(exec)},
        {.slot = 0, .value = nullptr},
    };

    static inline PyModuleDef def = {
        .m_base = PyModuleDef_HEAD_INIT,
        .m_name = guard.name(),
        .m_doc = nullptr,
        .m_size = 0,
        .m_methods = nullptr,
        .m_slots = slots,
        .m_traverse = nullptr,
        .m_clear = nullptr,
        .m_free = nullptr,
    };
};

}  // namespace capi
