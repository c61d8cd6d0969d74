// The interpreter's own operators that need no module state: the truth of a value, a rich
// comparison, and the lookup of a builtin name with the NameError that Python code gets. Each
// throws PyError when the interpreter raises; operands are borrowed.
#pragma once

#include "capi/ref.hpp"

namespace capi {

// bool(x)
inline bool truth(PyObject* x) { return require_truth(PyObject_IsTrue(x)); }

// The truth of `a <op> b`, op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE, as the operator
// gives it. Unlike PyObject_RichCompareBool there is no identity shortcut: `x == x` is false
// for a NaN.
inline bool compare(PyObject* a, int op, PyObject* b) {
    Ref outcome = steal_or_throw(PyObject_RichCompare(a, b, op));
    return truth(outcome.get());
}

// The NameError of Python code that reads the unbound name `name` (a str).
[[noreturn]] inline void raise_name_error(PyObject* name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw PyError();
}

[[noreturn]] inline void raise_name_error(const char* name) {
    Ref text = steal_or_throw(PyUnicode_FromString(name));
    raise_name_error(text.get());
}

// The value of `name` (a str) in the namespace `dict`, or an empty Ref when it has none.
inline Ref lookup(PyObject* dict, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(dict, name);  // borrowed
    if (value == nullptr && PyErr_Occurred() != nullptr) {
        throw PyError();
    }
    return Ref::new_ref(value);
}

// The builtin `name` as Python code finds it in the builtins namespace `builtins` (a dict), or
// NameError.
inline Ref builtin(PyObject* builtins, PyObject* name) {
    Ref value = lookup(builtins, name);
    if (!value) {
        raise_name_error(name);
    }
    return value;
}

inline Ref builtin(PyObject* builtins, const char* name) {
    Ref text = steal_or_throw(PyUnicode_InternFromString(name));
    return builtin(builtins, text.get());
}

}  // namespace capi
