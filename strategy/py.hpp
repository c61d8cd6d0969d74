// The interpreter's own operators, as the strategy uses them on money, counters and winning
// numbers. Each one is exactly the interpreter's `a + b`, `round(x, 2)`, `a < b`, `x in seq`,
// ...: integers stay integers, floats round as the builtin does, and objects of other kinds run
// their own methods. Each throws capi::PyError when the interpreter raises.
//
// One operation per statement wherever an operand can run user code: C++ fixes no order for
// the evaluation of operands and arguments, and the interpreter evaluates them left to right.
#pragma once

#include "capi/operators.hpp"
#include "capi/ref.hpp"
#include "strategy/state.hpp"

#include <cstddef>
#include <initializer_list>
#include <utility>

namespace chromatrail::py {

using capi::Ref;

// An operand or argument: a PyObject* or a Ref, borrowed for the call.
class Obj {
public:
    Obj(PyObject* object) noexcept : object_(object) {}
    Obj(const Ref& object) noexcept : object_(object.get()) {}
    operator PyObject*() const noexcept { return object_; }
    PyObject* get() const noexcept { return object_; }

private:
    PyObject* object_;
};

inline Ref add(Obj a, Obj b) { return capi::steal_or_throw(PyNumber_Add(a, b)); }
inline Ref sub(Obj a, Obj b) { return capi::steal_or_throw(PyNumber_Subtract(a, b)); }
inline Ref mul(Obj a, Obj b) { return capi::steal_or_throw(PyNumber_Multiply(a, b)); }
inline Ref true_div(Obj a, Obj b) { return capi::steal_or_throw(PyNumber_TrueDivide(a, b)); }

// int(x)
inline Ref to_int(Obj x) { return capi::steal_or_throw(PyNumber_Long(x)); }

// round(x, 2) by `round`, a builtin round as looked up at load, with `two` the int 2.
inline Ref round2(PyObject* round, PyObject* two, Obj x) {
    PyObject* args[2] = {x, two};
    return capi::steal_or_throw(PyObject_Vectorcall(round, args, 2, nullptr));
}

// round(x, 2) by the module's round.
inline Ref round2(Obj x) {
    const State& s = state();
    return round2(s.round.get(), s.two.get(), x);
}

// bool(x)
inline bool truth(Obj x) { return capi::truth(x); }

// The truth of `a <op> b`, op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE, with no
// identity shortcut (capi/operators.hpp).
inline bool compare(Obj a, int op, Obj b) { return capi::compare(a, op, b); }

inline bool lt(Obj a, Obj b) { return compare(a, Py_LT, b); }
inline bool le(Obj a, Obj b) { return compare(a, Py_LE, b); }
inline bool eq(Obj a, Obj b) { return compare(a, Py_EQ, b); }
inline bool ne(Obj a, Obj b) { return compare(a, Py_NE, b); }
inline bool gt(Obj a, Obj b) { return compare(a, Py_GT, b); }
inline bool ge(Obj a, Obj b) { return compare(a, Py_GE, b); }

// `x in container`
inline bool contains(Obj container, Obj x) { return capi::require_truth(PySequence_Contains(container, x)); }

// A new list of the given items.
inline Ref list_of(std::initializer_list<Obj> items) {
    Ref list = capi::steal_or_throw(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const Obj item : items) {
        PyList_SET_ITEM(list.get(), i++, Ref::new_ref(item).release());
    }
    return list;
}

struct Pair {
    Ref first;
    Ref second;
};

// `first, second = item`, with the interpreter's errors for anything that is not a pair.
inline Pair unpack_pair(Obj item) {
    if ((PyTuple_CheckExact(item) || PyList_CheckExact(item)) && PySequence_Fast_GET_SIZE(item.get()) == 2) {
        // Both items are held before anything else can run.
        Ref a = Ref::new_ref(PySequence_Fast_GET_ITEM(item.get(), 0));
        Ref b = Ref::new_ref(PySequence_Fast_GET_ITEM(item.get(), 1));
        return Pair{std::move(a), std::move(b)};
    }
    Pair pair;  // made before the iterator, which goes first
    Ref iterator = Ref::steal(PyObject_GetIter(item));
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(item.get())->tp_iter == nullptr &&
            !PySequence_Check(item)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item.get())->tp_name);
        }
        throw capi::PyError();
    }
    Ref* slots[2] = {&pair.first, &pair.second};
    for (std::size_t got = 0; got < 2; ++got) {
        *slots[got] = Ref::steal(PyIter_Next(iterator.get()));
        if (!*slots[got]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zu)", got);
            }
            throw capi::PyError();
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw capi::PyError();
    }
    if (PyErr_Occurred()) {
        throw capi::PyError();
    }
    return pair;
}

}  // namespace chromatrail::py
