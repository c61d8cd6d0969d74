// Calls into the interpreter for the installer. Each returns an empty Ref with the
// exception set when it fails.
#pragma once

#include "capi/ref.hpp"

namespace add_strategy {

// A name of the interpreter's builtins, looked up at each use.
inline capi::Ref builtin(const char* name) noexcept {
    capi::Ref module = capi::Ref::steal(PyImport_ImportModule("builtins"));
    if (!module) {
        return {};
    }
    capi::Ref value = capi::Ref::steal(PyObject_GetAttrString(module.get(), name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    }
    return value;
}

inline capi::Ref text(const char* value) noexcept { return capi::Ref::steal(PyUnicode_FromString(value)); }

inline capi::Ref attr(PyObject* object, const char* name) noexcept {
    return capi::Ref::steal(PyObject_GetAttrString(object, name));
}

template <class... Args>
capi::Ref call(PyObject* callable, Args... args) noexcept {
    return capi::Ref::steal(PyObject_CallFunctionObjArgs(callable, static_cast<PyObject*>(args)..., nullptr));
}

template <class... Args>
capi::Ref call_method(PyObject* object, const char* name, Args... args) noexcept {
    capi::Ref method = capi::Ref::steal(PyObject_GetAttrString(object, name));
    if (!method) {
        return {};
    }
    return call(method.get(), args...);
}

// Runs `cleanup` and drops whatever it raises: the exception set before, or none, is
// the one set afterwards.
template <class Cleanup>
void keeping_error(Cleanup&& cleanup) noexcept {
    PyObject* error = PyErr_GetRaisedException();
    cleanup();
    PyErr_Clear();
    PyErr_SetRaisedException(error);
}

}  // namespace add_strategy
