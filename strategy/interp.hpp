// The interpreter's own operators, as the live run uses them on money, counters and
// winning numbers. Each one is exactly the interpreter's `a + b`, `round(x, 2)`, `a < b`,
// `x in seq`, ...: integers stay integers, floats round as the builtin does, and objects of
// other kinds run their own methods. A null Ref, or -1, means an exception is set.
#pragma once

#include "capi/ref.hpp"
#include "strategy/loaded.hpp"

#include <cstddef>
#include <initializer_list>
#include <utility>

namespace chromatrail::interp {

using capi::Ref;

inline Ref add(PyObject* a, PyObject* b) noexcept { return Ref::steal(PyNumber_Add(a, b)); }
inline Ref subtract(PyObject* a, PyObject* b) noexcept { return Ref::steal(PyNumber_Subtract(a, b)); }
inline Ref multiply(PyObject* a, PyObject* b) noexcept { return Ref::steal(PyNumber_Multiply(a, b)); }

// int(x)
inline Ref to_int(PyObject* x) noexcept { return Ref::steal(PyNumber_Long(x)); }

// round(x, 2), through the builtin looked up when the module loaded.
inline Ref round2(PyObject* x) noexcept {
    return Ref::steal(PyObject_CallFunctionObjArgs(loaded().round, x, loaded().two, nullptr));
}

// The truth of `a <op> b`, op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE.
// Unlike PyObject_RichCompareBool there is no identity shortcut: `x == x` is false for a NaN.
inline int compare(PyObject* a, int op, PyObject* b) noexcept {
    Ref outcome = Ref::steal(PyObject_RichCompare(a, b, op));
    return outcome ? PyObject_IsTrue(outcome.get()) : -1;
}

// `x in container`
inline int contains(PyObject* container, PyObject* x) noexcept { return PySequence_Contains(container, x); }

// A new list of the given items.
inline Ref list_of(std::initializer_list<PyObject*> items) noexcept {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) {
        return {};
    }
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        PyList_SET_ITEM(list.get(), i++, Py_NewRef(item));
    }
    return list;
}

// `first, second = item`, with the interpreter's errors for anything that is not a pair.
inline bool unpack_pair(PyObject* item, Ref& first, Ref& second) noexcept {
    if ((PyTuple_CheckExact(item) || PyList_CheckExact(item)) && PySequence_Fast_GET_SIZE(item) == 2) {
        // Both items are held before either output is replaced: the end of an output's old
        // value may run user code, which may change a list.
        Ref a = Ref::new_ref(PySequence_Fast_GET_ITEM(item, 0));
        Ref b = Ref::new_ref(PySequence_Fast_GET_ITEM(item, 1));
        first = std::move(a);
        second = std::move(b);
        return true;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(item));
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(item)->tp_iter == nullptr && !PySequence_Check(item)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item)->tp_name);
        }
        return false;
    }
    Ref* slots[2] = {&first, &second};
    for (std::size_t got = 0; got < 2; ++got) {
        *slots[got] = Ref::steal(PyIter_Next(iterator.get()));
        if (!*slots[got]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zu)", got);
            }
            return false;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return false;
    }
    return !PyErr_Occurred();
}

}  // namespace chromatrail::interp
