// Calls into the interpreter by vectorcall, and the lookups around them. Each throws
// PyError when the interpreter raises; arguments are borrowed (a PyObject* or a Ref).
#pragma once

#include "capi/ref.hpp"
#include "capi/unwind.hpp"

#include <array>
#include <cstddef>
#include <span>

namespace capi {

namespace detail {

// The attribute name `name` as an interned str: the same object at every use, so that the
// interpreter's attribute caches keep one entry for it rather than one per call.
inline Ref name(const char* name) { return steal_or_throw(PyUnicode_InternFromString(name)); }

inline PyObject* object(PyObject* value) noexcept { return value; }
inline PyObject* object(const Ref& value) noexcept { return value.get(); }

// The arguments with a spare slot in front, so that the callee may use
// PY_VECTORCALL_ARGUMENTS_OFFSET.
template <class... Args>
std::array<PyObject*, 1 + sizeof...(Args)> vector(PyObject* first, const Args&... args) noexcept {
    return {first, object(args)...};
}

}  // namespace detail

// callable(args...)
template <class... Args>
Ref call(PyObject* callable, const Args&... args) {
    auto vector = detail::vector(nullptr, args...);
    return steal_or_throw(
        PyObject_Vectorcall(callable, vector.data() + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

template <class... Args>
Ref call(const Ref& callable, const Args&... args) {
    return call(callable.get(), args...);
}

// target.name(args...), with `name` a str (interned, for speed).
template <class... Args>
Ref call_method(PyObject* target, PyObject* name, const Args&... args) {
    auto vector = detail::vector(nullptr, target, args...);
    return steal_or_throw(PyObject_VectorcallMethod(name, vector.data() + 1,
                                                    (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// target.name(args...), with the last len(kwnames) of `args` given by keyword under the
// names of the tuple `kwnames`.
template <class... Args>
Ref call_method_with_keywords(PyObject* target, PyObject* name, PyObject* kwnames, const Args&... args) {
    auto vector = detail::vector(nullptr, target, args...);
    const auto positional = static_cast<std::size_t>(1 + sizeof...(Args) - PyTuple_GET_SIZE(kwnames));
    return steal_or_throw(
        PyObject_VectorcallMethod(name, vector.data() + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// target.name(args...): the attribute is looked up, then called.
template <class... Args>
Ref call_method(PyObject* target, const char* name, const Args&... args) {
    Ref interned = detail::name(name);
    Ref method = steal_or_throw(PyObject_GetAttr(target, interned.get()));
    return call(method.get(), args...);
}

template <class Name, class... Args>
Ref call_method(const Ref& target, Name name, const Args&... args) {
    return call_method(target.get(), name, args...);
}

// target.name
inline Ref attr(PyObject* target, const char* name) {
    Ref interned = detail::name(name);
    return steal_or_throw(PyObject_GetAttr(target, interned.get()));
}
inline Ref attr(PyObject* target, PyObject* name) { return steal_or_throw(PyObject_GetAttr(target, name)); }
inline Ref attr(const Ref& target, const char* name) { return attr(target.get(), name); }

// target.name, or an empty Ref when the lookup raises AttributeError.
inline Ref optional_attr(PyObject* target, const char* name) {
    Ref interned = detail::name(name);
    Ref value = Ref::steal(PyObject_GetAttr(target, interned.get()));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw PyError();
        }
        PyErr_Clear();
    }
    return value;
}

// The next item of `iterator`, or an empty Ref at its end.
inline Ref next(PyObject* iterator) {
    Ref item = Ref::steal(PyIter_Next(iterator));
    if (!item && PyErr_Occurred() != nullptr) {
        throw PyError();
    }
    return item;
}

// A str made from UTF-8 text.
inline Ref text(const char* value) { return steal_or_throw(PyUnicode_FromString(value)); }

// A tuple of the ints `values`, in their order.
inline Ref int_tuple(std::span<const int> values) {
    Ref tuple = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), steal_or_throw(PyLong_FromLong(values[i])).release());
    }
    return tuple;
}

// Runs `cleanup` and drops whatever it raises: the exception set before, or none, is the
// one set afterwards. For the steps that release a resource while an error unwinds. In the
// forced unwind of a thread that CPython ends at exit it does nothing (no GIL, no thread
// state), and a forced unwind that starts in `cleanup` goes on (capi/unwind.hpp).
template <class Cleanup>
void keeping_error(Cleanup&& cleanup) {
    if (!holds_gil()) {
        return;
    }
    Ref error = Ref::steal(PyErr_GetRaisedException());
    catching_all(cleanup, [] {});  // the cleanup's own error is dropped
    PyErr_Clear();
    PyErr_SetRaisedException(error.release());
}

// body(); when an exception leaves it, `cleanup` runs first, as keeping_error runs it, and the
// exception goes on. For a resource that the body's errors must release (a file to close).
template <class Body, class Cleanup>
void cleaning_up_on_error(Body&& body, Cleanup&& cleanup) {
    catching_all(body, [&] {
        keeping_error(cleanup);
        throw;
    });
}

}  // namespace capi
