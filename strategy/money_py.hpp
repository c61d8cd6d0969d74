// Money values between the interpreter and the engine (engine/money.hpp): which objects a fast
// run may read as plain values, and the red-number membership test of a spin result.
#pragma once

#include "capi/ref.hpp"
#include "engine/money.hpp"
#include "engine/roulette.hpp"

#include <cmath>
#include <cstdint>

namespace chromatrail::money {

// Reads an exact int of the fast range or an exact float. False: not a fast-path value.
inline bool from_object(PyObject* value, Num& out) noexcept {
    if (PyFloat_CheckExact(value)) {
        out = Num::of_float(PyFloat_AS_DOUBLE(value));
        return true;
    }
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow != 0 || v <= -kIntLimit || v >= kIntLimit) {
            return false;  // an int of -1 with an error cannot happen for an exact int
        }
        out = Num::of_int(static_cast<std::int64_t>(v));
        return true;
    }
    return false;
}

inline PyObject* to_object(const Num& a) noexcept {
    return a.is_float ? PyFloat_FromDouble(a.d) : PyLong_FromLongLong(static_cast<long long>(a.i));
}

// `value in red_numbers`, the list of the 18 red ints in their order: 1 red, 0 not, -1 error.
// Exact ints and floats compare by value (a bit test); anything else is compared with each
// element as the list would compare it, user __eq__ included.
inline int is_red(PyObject* value, PyObject* const* red_numbers, int count) {
    if (PyLong_CheckExact(value)) {
        if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value))) {
            return roulette::is_red(
                       static_cast<std::int64_t>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value))))
                       ? 1
                       : 0;
        }
        return 0;  // beyond the compact range: no red number equals it
    }
    if (PyFloat_CheckExact(value)) {
        const double d = PyFloat_AS_DOUBLE(value);
        if (d >= 0.0 && d <= 36.0 && d == std::floor(d)) {
            return roulette::is_red(static_cast<std::int64_t>(d)) ? 1 : 0;
        }
        return 0;
    }
    for (int k = 0; k < count; ++k) {
        const int equal = PyObject_RichCompareBool(red_numbers[k], value, Py_EQ);
        if (equal != 0) {
            return equal;
        }
    }
    return 0;
}

}  // namespace chromatrail::money
