// Argument binding for METH_FASTCALL | METH_KEYWORDS callables with required parameters only.
//
// Every parameter may come by position or by keyword. The errors, in the order they are
// detected: too many positional arguments, a missing parameter (counted as the number of
// parameters bound before it), a keyword naming a parameter already given, an unknown keyword.
#pragma once

#include "capi/ref.hpp"

#include <array>
#include <cstddef>

namespace capi {

template <std::size_t N>
struct Signature {
    const char* function_name;
    std::array<const char*, N> names;
    std::array<PyObject*, N> interned{};  // filled by intern(); kept for the process's lifetime

    bool intern() noexcept {
        for (std::size_t i = 0; i < N; ++i) {
            if (interned[i] == nullptr) {
                interned[i] = PyUnicode_InternFromString(names[i]);
                if (interned[i] == nullptr) {
                    return false;
                }
            }
        }
        return true;
    }
};

namespace detail {

inline void raise_arg_count(const char* function_name, std::size_t expected, Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", function_name,
                 "exactly", static_cast<Py_ssize_t>(expected), expected == 1 ? "" : "s", given);
}

// Index of the parameter named by `key`, or -1. Identity first: interned names match
// the keywords of ordinary calls by pointer.
template <std::size_t N>
Py_ssize_t find_param(const Signature<N>& sig, PyObject* key) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        if (sig.interned[i] == key) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    if (!PyUnicode_Check(key)) {
        return -1;
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (PyUnicode_Compare(sig.interned[i], key) == 0) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    return -1;
}

}  // namespace detail

// Fills out[0..N) with borrowed references. Returns false with TypeError set on a bad call.
template <std::size_t N>
bool bind_arguments(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::array<PyObject*, N>& out) noexcept {
    const auto expected = static_cast<Py_ssize_t>(N);
    if (nargs > expected) {
        detail::raise_arg_count(sig.function_name, N, nargs);
        return false;
    }
    out.fill(nullptr);
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        out[static_cast<std::size_t>(i)] = args[i];
    }
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nkw == 0) {
        if (nargs < expected) {
            detail::raise_arg_count(sig.function_name, N, nargs);
            return false;
        }
        return true;
    }
    PyObject* const* kwvalues = args + nargs;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.function_name);
            return false;
        }
    }
    // Missing parameters are reported first, like positional calls with too few arguments.
    Py_ssize_t matched = 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        const Py_ssize_t index = detail::find_param(sig, PyTuple_GET_ITEM(kwnames, k));
        if (index >= nargs && out[static_cast<std::size_t>(index)] == nullptr) {
            out[static_cast<std::size_t>(index)] = kwvalues[k];
            ++matched;
        }
    }
    for (std::size_t i = static_cast<std::size_t>(nargs); i < N; ++i) {
        if (out[i] == nullptr) {
            detail::raise_arg_count(sig.function_name, N, static_cast<Py_ssize_t>(i));
            return false;
        }
    }
    if (matched == nkw) {
        return true;
    }
    // Every parameter is bound and some keyword is left over: it repeats a parameter or names none.
    std::array<bool, N> seen{};
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        seen[static_cast<std::size_t>(i)] = true;
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        const Py_ssize_t index = detail::find_param(sig, key);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function_name, key);
            return false;
        }
        if (seen[static_cast<std::size_t>(index)]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.function_name, key);
            return false;
        }
        seen[static_cast<std::size_t>(index)] = true;
    }
    PyErr_SetString(PyExc_SystemError, "keyword binding is inconsistent");
    return false;
}

}  // namespace capi
