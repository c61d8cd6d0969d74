// Money values on the fast path: exact ints of a bounded range and floats, with the
// interpreter's arithmetic, comparisons and round(x, 2) reproduced bit for bit.
//
// - int op int stays an exact int; int op float converts the int to the nearest double
//   first (int64 -> double in the default rounding mode is that conversion).
// - int vs float comparisons are exact, as the interpreter makes them.
// - round(int, 2) is the same int; round(float, 2) is emulated for |x| < 2**52 / 100 and
//   for |x| >= 2**53 (already an integer), non-finite values come back unchanged; the
//   doubles in between go through the interpreter's round, which the caller provides.
//
// The build keeps the compiler from contracting or reassociating floating-point
// operations (-ffp-contract=off, no fast-math): every operation here is one IEEE operation.
#pragma once

#include "capi/ref.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace chromatrail::money {

// Ints taken by the fast path: |v| < 2**59, so that every sum of four of them, and every
// balance a run can reach while its stop tests hold, fits an int64.
inline constexpr std::int64_t kIntLimit = std::int64_t{1} << 59;

// round(x, 2) is emulated directly below this magnitude (2**52 / 100).
inline constexpr double kRoundDirectLimit = 45035996273704.96;
// From here on every double is an integer and round(x, 2) is x itself.
inline constexpr double kTwoTo53 = 9007199254740992.0;
inline constexpr double kTwoTo63 = 9223372036854775808.0;

// p rounded to an integer, ties to even, for |p| <= 2**52: adding and taking away 2**52
// leaves no fraction bits, and the addition rounds in the default mode, ties to even.
inline double nearest_integer(double p) noexcept {
    constexpr double shift = 4503599627370496.0;  // 2**52
    return p >= 0.0 ? (p + shift) - shift : (p - shift) + shift;
}

// The 2-decimal rounding for finite |x| < kRoundDirectLimit.
//  1. p = x * 100 rounded; r = p rounded to an integer, ties to even; f = p - r is exact,
//     in [-0.5, 0.5].
//  2. Only at an apparent tie (|f| == 0.5) does the rounding error of p matter:
//     e = fma(x, 100, -p), so that p + e is exactly x * 100, decides the side; an exact tie
//     keeps the even r. (When |f| < 0.5, e cannot move the value across a half.)
//  3. A zero result keeps the sign of x. n / 100 is one correctly rounded division.
inline double round2_direct(double x) noexcept {
    const double p = x * 100.0;
    const double r = nearest_integer(p);
    const double f = p - r;
    double n = r;
    if (f == 0.5 || f == -0.5) {
        const double e = std::fma(x, 100.0, -p);
        if (f == 0.5 && e > 0.0) {
            n = r + 1.0;
        } else if (f == -0.5 && e < 0.0) {
            n = r - 1.0;
        }
    }
    if (n == 0.0) {
        n = std::copysign(0.0, x);
    }
    return n / 100.0;
}

// True when round(x, 2) of this double needs no call of the interpreter.
inline bool round2_is_direct(double x) noexcept {
    const double a = std::fabs(x);
    return a < kRoundDirectLimit || !(a < kTwoTo53);  // NaN and infinities: the second test
}

// round(x, 2) for the doubles where round2_is_direct holds.
inline double round2_known(double x) noexcept {
    const double a = std::fabs(x);
    if (a < kRoundDirectLimit) {
        return round2_direct(x);
    }
    return x;  // |x| >= 2**53, infinities, NaN
}

// round(x, 2) for any double; `round` is the interpreter's builtin, called for the few
// doubles between 2**52 / 100 and 2**53. False with an exception set if that call fails.
inline bool round2(double x, PyObject* round, PyObject* two, double& out) noexcept {
    if (round2_is_direct(x)) {
        out = round2_known(x);
        return true;
    }
    capi::Ref value = capi::Ref::steal(PyFloat_FromDouble(x));
    if (!value) {
        return false;
    }
    PyObject* args[2] = {value.get(), two};
    capi::Ref rounded = capi::Ref::steal(PyObject_Vectorcall(round, args, 2, nullptr));
    if (!rounded) {
        return false;
    }
    out = PyFloat_AsDouble(rounded.get());
    return !(out == -1.0 && PyErr_Occurred());
}

// Exact comparison of an int with a double that is not NaN: <0, 0, >0.
inline int compare_int_double(std::int64_t i, double d) noexcept {
    if (d >= kTwoTo63) {
        return -1;
    }
    if (d < -kTwoTo63) {
        return 1;
    }
    const double t = std::trunc(d);  // in [-2**63, 2**63): fits an int64 exactly
    const auto ti = static_cast<std::int64_t>(t);
    if (i != ti) {
        return i < ti ? -1 : 1;
    }
    const double frac = d - t;  // exact
    return frac > 0.0 ? -1 : (frac < 0.0 ? 1 : 0);
}

// A money value: an exact int (|v| < kIntLimit after every operation a run makes) or a float.
struct Num {
    bool is_float = false;
    std::int64_t i = 0;
    double d = 0.0;

    static Num of_int(std::int64_t v) noexcept { return Num{false, v, 0.0}; }
    static Num of_float(double v) noexcept { return Num{true, 0, v}; }
    // The double the interpreter converts this value to in mixed arithmetic.
    double as_double() const noexcept { return is_float ? d : static_cast<double>(i); }
};

inline Num sub(const Num& a, const Num& b) noexcept {
    if (!a.is_float && !b.is_float) {
        return Num::of_int(a.i - b.i);
    }
    return Num::of_float(a.as_double() - b.as_double());
}

inline Num add(const Num& a, const Num& b) noexcept {
    if (!a.is_float && !b.is_float) {
        return Num::of_int(a.i + b.i);
    }
    return Num::of_float(a.as_double() + b.as_double());
}

// 2 * a
inline Num twice(const Num& a) noexcept { return a.is_float ? Num::of_float(2.0 * a.d) : Num::of_int(2 * a.i); }

// Three-way comparison with the interpreter's exactness; false when unordered (NaN).
inline bool compare(const Num& a, const Num& b, int& order) noexcept {
    if (!a.is_float && !b.is_float) {
        order = a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
        return true;
    }
    if (a.is_float && b.is_float) {
        if (std::isnan(a.d) || std::isnan(b.d)) {
            return false;
        }
        order = a.d < b.d ? -1 : (a.d > b.d ? 1 : 0);
        return true;
    }
    if (a.is_float) {
        if (std::isnan(a.d)) {
            return false;
        }
        order = -compare_int_double(b.i, a.d);
        return true;
    }
    if (std::isnan(b.d)) {
        return false;
    }
    order = compare_int_double(a.i, b.d);
    return true;
}

inline bool ge(const Num& a, const Num& b) noexcept {
    int order = 0;
    return compare(a, b, order) && order >= 0;
}
inline bool lt(const Num& a, const Num& b) noexcept {
    int order = 0;
    return compare(a, b, order) && order < 0;
}
inline bool le(const Num& a, const Num& b) noexcept {
    int order = 0;
    return compare(a, b, order) && order <= 0;
}
inline bool eq(const Num& a, const Num& b) noexcept {
    int order = 0;
    return compare(a, b, order) && order == 0;
}

// round(a, 2)
inline bool round2(const Num& a, PyObject* round, PyObject* two, Num& out) noexcept {
    if (!a.is_float) {
        out = a;
        return true;
    }
    double r = 0.0;
    if (!round2(a.d, round, two, r)) {
        return false;
    }
    out = Num::of_float(r);
    return true;
}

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

// The smallest double >= the int v: for any double d, d >= v and d < v are exactly
// d >= up(v) and d < up(v).
inline double double_at_or_above(std::int64_t v) noexcept {
    double c = static_cast<double>(v);
    if (compare_int_double(v, c) > 0) {
        c = std::nextafter(c, std::numeric_limits<double>::infinity());
    }
    return c;
}

// For an int balance b known to lie within (-2**62, 2**62): a threshold t with
// (b >= x) == (b >= t) and (b < x) == (b < t) for the value x.
inline std::int64_t int_threshold(const Num& x) noexcept {
    constexpr std::int64_t far = std::int64_t{1} << 62;
    if (!x.is_float) {
        return x.i;
    }
    if (std::isnan(x.d)) {
        return far;  // b >= NaN and b < NaN are both false: callers handle NaN before this
    }
    const double c = std::ceil(x.d);  // b >= x  <=>  b >= ceil(x) for integers b
    if (c >= static_cast<double>(far)) {
        return far;
    }
    if (c <= -static_cast<double>(far)) {
        return -far;
    }
    return static_cast<std::int64_t>(c);
}

// Red numbers as bits: bit k set for the red number k.
inline constexpr std::uint64_t kRedMask = (1ULL << 1) | (1ULL << 3) | (1ULL << 5) | (1ULL << 7) | (1ULL << 9) |
                                          (1ULL << 12) | (1ULL << 14) | (1ULL << 16) | (1ULL << 18) | (1ULL << 19) |
                                          (1ULL << 21) | (1ULL << 23) | (1ULL << 25) | (1ULL << 27) | (1ULL << 30) |
                                          (1ULL << 32) | (1ULL << 34) | (1ULL << 36);

inline bool red_bit(std::int64_t v) noexcept { return v >= 0 && v <= 36 && ((kRedMask >> v) & 1U) != 0; }

// `value in red_numbers`, the list of the 18 red ints in their order: 1 red, 0 not, -1 error.
// Exact ints and floats compare by value (a bit test); anything else is compared with each
// element as the list would compare it, user __eq__ included.
inline int is_red(PyObject* value, PyObject* const* red_numbers, int count) noexcept {
    if (PyLong_CheckExact(value)) {
        if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value))) {
            return red_bit(
                       static_cast<std::int64_t>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value))))
                       ? 1
                       : 0;
        }
        return 0;  // beyond the compact range: no red number equals it
    }
    if (PyFloat_CheckExact(value)) {
        const double d = PyFloat_AS_DOUBLE(value);
        if (d >= 0.0 && d <= 36.0 && d == std::floor(d)) {
            return red_bit(static_cast<std::int64_t>(d)) ? 1 : 0;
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
