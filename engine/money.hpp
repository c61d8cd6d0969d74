// Money values of a run: exact ints of a bounded range and floats, with the interpreter's
// arithmetic, comparisons and round(x, 2) reproduced bit for bit.
//
// - int op int stays an exact int; int op float converts the int to the nearest double
//   first (int64 -> double in the default rounding mode is that conversion).
// - int vs float comparisons are exact, as the interpreter makes them.
// - round(int, 2) is the same int; round(float, 2) is the double nearest to n / 100, where n
//   is the integer nearest to the exact value of x times 100, ties to even; non-finite values
//   come back unchanged.
//
// Plain C++: nothing here touches the interpreter. The build keeps the compiler from
// contracting or reassociating floating-point operations (-ffp-contract=off, no fast-math):
// every operation here is one IEEE operation.
#pragma once

#include <bit>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>

namespace chromatrail::money {

// Ints taken by the fast path: |v| < 2**59, so that every sum of four of them, and every
// balance a run can reach while its stop tests hold, fits an int64.
inline constexpr std::int64_t kIntLimit = std::int64_t{1} << 59;

// round2_direct holds below this magnitude (2**52 / 100).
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

// The 2-decimal rounding for finite kRoundDirectLimit <= |x| < 2**53, in integers. There the
// last bit of a double is worth at least 2**-7, so |x| = i + f / 128 with whole i and f < 128.
//  1. 100 |x| = 100 i + 25 f / 32, so n = 100 i + m, with m the integer nearest to 25 f / 32
//     (at most 99), ties to even (100 i is even: the tie goes by m).
//  2. The result is the double nearest to n / 100 = i + m / 100. With 2**(52 - t) <= i <
//     2**(53 - t), the doubles from i to i + 1 lie 2**-t apart (no power of two comes between),
//     so it is i + the nearest integer to m 2**t / 100, times 2**-t (at most 2**53, exact).
//     That quotient is never a half: m 2**t = 100 k + 50 needs t <= 1, and there the last bit
//     of x is worth at least 1/2, so that f is 0 or 64 and m is 0 or 50.
inline double round2_wide(double x) noexcept {
    const double a = std::fabs(x);
    const double whole = std::trunc(a);
    const auto i = static_cast<std::uint64_t>(whole);
    const auto f = static_cast<std::uint64_t>((a - whole) * 128.0);  // both operations exact
    std::uint64_t m = (25 * f) / 32;
    const std::uint64_t m_rest = (25 * f) % 32;
    if (m_rest > 16 || (m_rest == 16 && m % 2 != 0)) {
        ++m;
    }
    const int t = 53 - static_cast<int>(std::bit_width(i));
    const std::uint64_t steps = (i << t) + ((m << t) + 50) / 100;
    return std::copysign(std::ldexp(static_cast<double>(steps), -t), x);
}

// round(x, 2) for any double.
inline double round2(double x) noexcept {
    const double a = std::fabs(x);
    if (a < kRoundDirectLimit) {
        return round2_direct(x);
    }
    if (a < kTwoTo53) {
        return round2_wide(x);
    }
    return x;  // |x| >= 2**53 (already an integer), infinities, NaN
}

// Whole cents: the doubles that round(x, 2) gives, of_cents(n) = the double nearest to n / 100
// for an integer n, with |n| <= kCentsLimit (magnitudes up to 1e10).
//
// A run whose balance, stake and payout are whole cents in this range can keep its balance as
// the int64 n and give bit for bit the doubles of the interpreter's steps. Let B = of_cents(n)
// with |n| <= kCentsLimit and S = of_cents(s) with |s| <= kCentsLimit. Each of them is within
// half a unit in the last place of its exact value n / 100, s / 100: below 1e10 < 2**34 that
// is at most 2**-20. Their difference lies below 2e10 < 2**35, so its rounding adds at most
// 2**-19: the double x = B - S is within 2**-18 of (n - s) / 100, and 100 x within
// 100 * 2**-18 < 0.0004 of the integer n - s. round(x, 2), the double nearest to N / 100 for
// the integer N nearest to the exact 100 x, is then of_cents(n - s). The credit that follows
// has the operands of_cents(n - s) (below 2e10, within 2**-19) and a payout of_cents(p)
// (within 2**-20); their sum lies below 3e10 < 2**35, so x = B' + P is within 2**-17 of
// (n - s + p) / 100 and round(x, 2) is of_cents(n - s + p) (100 * 2**-17 < 0.0008). The
// interpreter's own steps on doubles thus give of_cents of the int64 sums.
//
// Zero: a step whose cents come to 0 has equal operands (B - S with B == S) or opposite ones
// (B' + P with B' == -P), as of_cents(-n) is -of_cents(n); both give +0.0 in the default
// rounding mode, and so does of_cents(0). A -0.0 balance therefore comes only from the inputs,
// before any step: a run that plays no spin keeps its starting double as it is.
//
// Order: n -> of_cents(n) is strictly increasing over |n| <= 2 * kCentsLimit (the doubles
// there lie less than 0.01 apart), so for a level L, of_cents(n) >= L exactly when n >= c(L),
// the smallest n with of_cents(n) >= L (cents_level), and of_cents(n) < L when n < c(L).
//
// The conversions below take the range of n as `limit`: kCentsLimit for a run's balance, or a
// wider one for values that are only converted and compared, never added as doubles (the exact
// odds, engine/odds.cpp). Both hold for any limit up to kWideCentsLimit (magnitudes up to
// 2.8e12): there 100 x is within 0.2 of the integer n for x = of_cents(n), and the doubles
// up to twice that lie less than 0.01 apart.
inline constexpr std::int64_t kCentsLimit = 1'000'000'000'000;
inline constexpr std::int64_t kWideCentsLimit = std::int64_t{1} << 48;

inline double of_cents(std::int64_t n) noexcept { return static_cast<double>(n) / 100.0; }

// The n with x == of_cents(n) and |n| <= limit (-0.0 gives 0); none when x is no whole cents
// of that range (NaN and infinities included).
inline std::optional<std::int64_t> to_cents(double x, std::int64_t limit = kCentsLimit) noexcept {
    if (!(std::fabs(x) <= of_cents(limit))) {
        return std::nullopt;
    }
    const auto n = static_cast<std::int64_t>(nearest_integer(x * 100.0));  // within 1 of 100 x
    if (n < -limit || n > limit || of_cents(n) != x) {
        return std::nullopt;
    }
    return n;
}

// c(level), the smallest n with of_cents(n) >= level, held within [-limit, limit]: -limit when
// c(level) is no more (levels at or below of_cents(-limit) and -inf), limit when it is no less
// (levels above of_cents(limit) and +inf). Not for NaN. A loop that plays while
// n >= cents_level(loss) and n < cents_level(goal) keeps |n| <= limit and plays as the tests on
// the doubles do until it reaches a held end; what follows a held end is for the double steps
// to decide.
inline std::int64_t cents_level(double level, std::int64_t limit = kCentsLimit) noexcept {
    if (level <= of_cents(-limit)) {
        return -limit;
    }
    if (level > of_cents(limit)) {
        return limit;
    }
    // Within one or two of c(level): 100 level is within 0.2 of the product's exact value.
    auto c = static_cast<std::int64_t>(std::ceil(level * 100.0));
    while (c > -limit && of_cents(c - 1) >= level) {
        --c;
    }
    while (c < limit && of_cents(c) < level) {
        ++c;
    }
    return c;
}

// The comparisons below return std::partial_ordering's constants one by one, each from a
// return of its own, and never a std::strong_ordering: chosen by a conditional expression (or
// converted), they are read as objects, which a build with AddressSanitizer then exports from
// the module as unique symbols.

// Exact comparison of an int with a double that is not NaN (never unordered).
inline std::partial_ordering compare_int_double(std::int64_t i, double d) noexcept {
    if (d >= kTwoTo63) {
        return std::partial_ordering::less;
    }
    if (d < -kTwoTo63) {
        return std::partial_ordering::greater;
    }
    const double t = std::trunc(d);  // in [-2**63, 2**63): fits an int64 exactly
    const auto ti = static_cast<std::int64_t>(t);
    if (i < ti) {
        return std::partial_ordering::less;
    }
    if (i > ti) {
        return std::partial_ordering::greater;
    }
    const double frac = d - t;  // exact
    return 0.0 <=> frac;
}

// The order of the same two values taken the other way round.
constexpr std::partial_ordering swapped(std::partial_ordering order) noexcept {
    if (std::is_lt(order)) {
        return std::partial_ordering::greater;
    }
    if (std::is_gt(order)) {
        return std::partial_ordering::less;
    }
    return order;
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

// k * a, for a small int k
inline Num times(std::int64_t k, const Num& a) noexcept {
    return a.is_float ? Num::of_float(static_cast<double>(k) * a.d) : Num::of_int(k * a.i);
}

// Three-way comparison with the interpreter's exactness; unordered when either is NaN.
inline std::partial_ordering compare(const Num& a, const Num& b) noexcept {
    if (!a.is_float && !b.is_float) {
        if (a.i < b.i) {
            return std::partial_ordering::less;
        }
        if (a.i > b.i) {
            return std::partial_ordering::greater;
        }
        return std::partial_ordering::equivalent;
    }
    if (a.is_float && b.is_float) {
        return a.d <=> b.d;
    }
    if (a.is_float) {
        if (std::isnan(a.d)) {
            return std::partial_ordering::unordered;
        }
        return swapped(compare_int_double(b.i, a.d));
    }
    if (std::isnan(b.d)) {
        return std::partial_ordering::unordered;
    }
    return compare_int_double(a.i, b.d);
}

// False when unordered, as the interpreter's operators answer for a NaN.
inline bool ge(const Num& a, const Num& b) noexcept { return std::is_gteq(compare(a, b)); }
inline bool lt(const Num& a, const Num& b) noexcept { return std::is_lt(compare(a, b)); }
inline bool le(const Num& a, const Num& b) noexcept { return std::is_lteq(compare(a, b)); }
inline bool eq(const Num& a, const Num& b) noexcept { return std::is_eq(compare(a, b)); }

// round(a, 2)
inline Num round2(const Num& a) noexcept { return a.is_float ? Num::of_float(round2(a.d)) : a; }

// The smallest double >= the int v: for any double d, d >= v and d < v are exactly
// d >= up(v) and d < up(v).
inline double double_at_or_above(std::int64_t v) noexcept {
    double c = static_cast<double>(v);
    if (std::is_gt(compare_int_double(v, c))) {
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

}  // namespace chromatrail::money
