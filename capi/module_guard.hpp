// Once-per-process module life cycle for multi-phase initialisation.
//
// The module binds itself to the first interpreter that creates it, hands out the same
// module object on every later creation, and runs its body once. A body that fails
// discards the object, so that the next import starts again from the create step.
#pragma once

#include "capi/ref.hpp"

#include <atomic>
#include <cstdint>

namespace capi {

class ModuleGuard {
public:
    explicit constexpr ModuleGuard(const char* module_name) noexcept : module_name_(module_name) {}

    // Py_mod_create: returns a new reference or nullptr with an exception set.
    PyObject* create(PyObject* spec) noexcept {
        if (!check_interpreter()) {
            return nullptr;
        }
        if (module_ != nullptr) {
            return Py_NewRef(module_);
        }
        Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
        if (!name) {
            return nullptr;
        }
        Ref module = Ref::steal(PyModule_NewObject(name.get()));
        if (!module) {
            return nullptr;
        }
        PyObject* dict = PyModule_GetDict(module.get());
        if (!copy_from_spec(spec, dict, "loader", "__loader__", true) ||
            !copy_from_spec(spec, dict, "origin", "__file__", true) ||
            !copy_from_spec(spec, dict, "parent", "__package__", true) ||
            !copy_from_spec(spec, dict, "submodule_search_locations", "__path__", false)) {
            return nullptr;
        }
        return module.release();
    }

    enum class Exec { run_body, already_done, failed };

    // Start of Py_mod_exec.
    Exec begin_exec(PyObject* module) noexcept {
        if (module_ != nullptr) {
            if (module_ == module) {
                return Exec::already_done;
            }
            PyErr_Format(PyExc_RuntimeError,
                         "Module '%s' has already been imported. Re-initialisation is not supported.", module_name_);
            return Exec::failed;
        }
        module_ = Py_NewRef(module);
        return Exec::run_body;
    }

    // The body failed: forget the object so that a later import builds a new one.
    void abandon_exec() noexcept { Py_CLEAR(module_); }

    // The module object whose body has run (or is running); borrowed.
    PyObject* module() const noexcept { return module_; }
    const char* name() const noexcept { return module_name_; }

private:
    bool check_interpreter() noexcept {
        const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (current == -1) {
            return false;
        }
        std::int64_t expected = -1;
        if (interpreter_id_.compare_exchange_strong(expected, current) || expected == current) {
            return true;
        }
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return false;
    }

    static bool copy_from_spec(PyObject* spec, PyObject* dict, const char* from, const char* to,
                               bool none_allowed) noexcept {
        PyObject* value = nullptr;
        const int found = get_optional_attr(spec, from, &value);
        if (found < 0) {
            return false;
        }
        Ref owned = Ref::steal(value);
        if (found == 0 || (!none_allowed && value == Py_None)) {
            return true;
        }
        return PyDict_SetItemString(dict, to, value) == 0;
    }

    // PyObject_GetOptionalAttrString is new in 3.13: 1 found, 0 missing, -1 error.
    static int get_optional_attr(PyObject* obj, const char* name, PyObject** result) noexcept {
        *result = PyObject_GetAttrString(obj, name);
        if (*result != nullptr) {
            return 1;
        }
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }

    const char* module_name_;
    std::atomic<std::int64_t> interpreter_id_{-1};
    PyObject* module_ = nullptr;
};

}  // namespace capi
