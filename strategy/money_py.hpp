// Money values between the interpreter and the engine (engine/money.hpp): which objects a fast
// run may read as plain values, the red-number membership test of a spin result, and the
// refusals of a run that could never end.
#pragma once

#include "capi/operators.hpp"
#include "capi/ref.hpp"
#include "engine/money.hpp"
#include "engine/roulette.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace chromatrail::money {

// An exact int of the fast range or an exact float as the engine's value; none for anything
// else (not a fast-path value).
inline std::optional<Num> from_object(PyObject* value) noexcept {
    if (PyFloat_CheckExact(value)) {
        return Num::of_float(PyFloat_AS_DOUBLE(value));
    }
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow != 0 || v <= -kIntLimit || v >= kIntLimit) {
            return std::nullopt;  // an int of -1 with an error cannot happen for an exact int
        }
        return Num::of_int(static_cast<std::int64_t>(v));
    }
    return std::nullopt;
}

// The engine's value as an interpreter number: an int or a float.
inline capi::Ref to_object(const Num& a) {
    return capi::steal_or_throw(a.is_float ? PyFloat_FromDouble(a.d)
                                           : PyLong_FromLongLong(static_cast<long long>(a.i)));
}

// `value in red_numbers`, with `red_numbers` the items of the tuple of the red ints in their
// order (roulette::kRedNumbers). Exact ints and floats compare by value (a bit test); anything
// else is compared with each element as the tuple would compare it, user __eq__ included.
// Throws PyError when a comparison raises.
inline bool is_red(PyObject* value, PyObject* const* red_numbers) {
    if (PyLong_CheckExact(value)) {
        if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value))) {
            return roulette::is_red(
                static_cast<std::int64_t>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value))));
        }
        return false;  // beyond the compact range: no red number equals it
    }
    if (PyFloat_CheckExact(value)) {
        const double d = PyFloat_AS_DOUBLE(value);
        return d >= 0.0 && d <= 36.0 && d == std::floor(d) && roulette::is_red(static_cast<std::int64_t>(d));
    }
    for (std::size_t k = 0; k < roulette::kRedNumbers.size(); ++k) {
        if (capi::require_truth(PyObject_RichCompareBool(red_numbers[k], value, Py_EQ))) {
            return true;
        }
    }
    return false;
}

}  // namespace chromatrail::money

// What no run may play, alike for the live run and the simulated run and for every number type
// a host may pass. Each is decided by the values' own arithmetic and comparison: for exact ints
// and floats these are the interpreter's and run no code of the caller's, for any other type
// they are its own methods. Each refusal is a ValueError, raised as capi::PyError.
namespace chromatrail::refusal {

// An object that only the interpreter's own code computes with: an exact int or float.
inline bool plain(PyObject* value) noexcept { return PyLong_CheckExact(value) || PyFloat_CheckExact(value); }

// A base unit whose stake (the base unit rounded) is 0 or less: the balance could never move
// down, or every loss would be a gain.
[[noreturn]] inline void empty_stake(PyObject* base_unit, PyObject* stake) {
    PyErr_Format(PyExc_ValueError, "base_unit %R rounds to %R: the stake must be more than 0", base_unit, stake);
    throw capi::PyError();
}

// A loss limit of +inf: the loss side would never stop the run. `given` is the loss limit as
// the caller gave it.
[[noreturn]] inline void endless_loss(PyObject* given) {
    PyErr_Format(PyExc_ValueError, "max_loss %R leaves no loss limit: it must be finite", given);
    throw capi::PyError();
}

// A stake that leaves the balance unchanged: the run could never end.
[[noreturn]] inline void stuck(PyObject* stake, PyObject* balance) {
    PyErr_Format(PyExc_ValueError,
                 "the stake %R leaves the balance %R unchanged: the balance is too large for 2-decimal steps", stake,
                 balance);
    throw capi::PyError();
}

// Refuses a rounded loss limit `rounded` that is +inf: an exact float by its value, an exact
// int never, any other number by its own `rounded == inf`.
inline void check_loss_limit(PyObject* rounded, PyObject* given) {
    if (PyLong_CheckExact(rounded)) {
        return;
    }
    bool endless = false;
    if (PyFloat_CheckExact(rounded)) {
        const double d = PyFloat_AS_DOUBLE(rounded);
        endless = std::isinf(d) && d > 0.0;
    } else {
        const capi::Ref infinity = capi::steal_or_throw(PyFloat_FromDouble(std::numeric_limits<double>::infinity()));
        endless = capi::compare(rounded, Py_EQ, infinity.get());
    }
    if (endless) {
        endless_loss(given);
    }
}

// Refuses a debit that leaves the balance where it was: `debited`, the balance less the stake
// and rounded, equal to `balance` by its own == (as the interpreter compares them in a list: an
// object equals itself).
inline void check_debit(PyObject* debited, PyObject* balance, PyObject* stake) {
    if (capi::require_truth(PyObject_RichCompareBool(debited, balance, Py_EQ))) {
        stuck(stake, balance);
    }
}

}  // namespace chromatrail::refusal
