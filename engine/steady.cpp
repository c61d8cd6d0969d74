#include "engine/steady.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace chromatrail::odds::frontier::steady {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__GLIBC__)
#define CHROMATRAIL_STEADY_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define CHROMATRAIL_STEADY_CLONES
#endif

namespace {

// A double-double number hi + lo, |lo| <= half a unit in the last place of hi, and its exact
// sums and products of doubles (Dekker's and Knuth's, without fused multiply-adds: the same
// operations on every processor).
struct Wide {
    double hi = 0.0;
    double lo = 0.0;
};

inline Wide two_sum(double a, double b) noexcept {
    const double s = a + b;
    const double v = s - a;
    return {s, (a - (s - v)) + (b - v)};
}

inline Wide fast_two_sum(double a, double b) noexcept {
    const double s = a + b;
    return {s, b - (s - a)};
}

inline Wide two_product(double a, double b) noexcept {
    constexpr double kSplit = 134217729.0;  // 2^27 + 1
    const double p = a * b;
    const double ta = kSplit * a;
    const double ah = ta - (ta - a);
    const double al = a - ah;
    const double tb = kSplit * b;
    const double bh = tb - (tb - b);
    const double bl = b - bh;
    return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

inline Wide operator+(Wide a, Wide b) noexcept {
    Wide s = two_sum(a.hi, b.hi);
    const Wide t = two_sum(a.lo, b.lo);
    s = fast_two_sum(s.hi, s.lo + t.hi);
    return fast_two_sum(s.hi, s.lo + t.lo);
}

inline Wide operator-(Wide a, Wide b) noexcept { return a + Wide{-b.hi, -b.lo}; }

inline Wide operator*(Wide a, Wide b) noexcept {
    const Wide p = two_product(a.hi, b.hi);
    return fast_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

inline Wide operator/(Wide a, Wide b) noexcept {
    const double q1 = a.hi / b.hi;
    Wide r = a - b * Wide{q1, 0.0};
    const double q2 = r.hi / b.hi;
    r = r - b * Wide{q2, 0.0};
    const double q3 = r.hi / b.hi;
    return fast_two_sum(q1, q2) + Wide{q3, 0.0};
}

inline Wide& operator+=(Wide& a, Wide b) noexcept { return a = a + b; }

// An Interior of numbers of type T: (s + 1) x (s + 1) entries and s + 1 row sums.
template <class T>
struct Places {
    Places(Index stake, Index zero_move)
        : s(stake),
          zero_step(zero_move),
          m(static_cast<std::size_t>((stake + 1) * (stake + 1))),
          sums(static_cast<std::size_t>(stake + 1)) {}
    T& at(Index i, Index c) noexcept { return m[static_cast<std::size_t>(i * (s + 1) + c)]; }
    const T& at(Index i, Index c) const noexcept { return m[static_cast<std::size_t>(i * (s + 1) + c)]; }

    Index s;
    Index zero_step;
    std::vector<T> m;
    std::vector<T> sums;
};

// A copy made element by element into vectors of a known size (the copy of a vector would bring
// in a check of the C++ runtime newer than the wheel's).
template <class T>
Places<T> copy_of(const Places<T>& from) {
    Places<T> to(from.s, from.zero_step);
    std::copy(from.m.begin(), from.m.end(), to.m.begin());
    std::copy(from.sums.begin(), from.sums.end(), to.sums.begin());
    return to;
}

template <class T>
T number(double x) noexcept {
    if constexpr (std::is_same_v<T, Wide>) {
        return Wide{x, 0.0};
    } else {
        return x;
    }
}

// The state k + s enters a frontier at pivot k: its row (its -s move to the pivot, a zero's
// move t states down) and its column (the pivot's +s move, the zero of the state t below it).
template <class T>
void enter(Places<T>& f) noexcept {
    const Index s = f.s;
    for (Index c = 0; c <= s; ++c) {
        f.at(s, c) = number<T>(0.0);
        f.at(c, s) = number<T>(0.0);
    }
    f.sums[static_cast<std::size_t>(s)] = number<T>(0.0);
    f.at(s, 0) = number<T>(18.0);
    f.at(0, s) = number<T>(18.0);
    if (f.zero_step < 0) f.at(s, s + f.zero_step) = number<T>(1.0);
    if (f.zero_step > 0) f.at(s - f.zero_step, s) = number<T>(1.0);
}

// The pivot of an entered frontier: its row sum and entries.
template <class T>
T pivot_of(const Places<T>& f) noexcept {
    T p = f.sums[0];
    for (Index c = 1; c <= f.s; ++c) {
        p += f.at(0, c);
    }
    return p;
}

// One elimination: the state k + s enters, pivot k goes, and the places move down by one.
template <class T>
Places<T> step(const Places<T>& from) noexcept {
    Places<T> f = copy_of(from);
    enter(f);
    const Index s = f.s;
    const T pivot = pivot_of(f);
    Places<T> out(s, f.zero_step);
    for (Index i = 1; i <= s; ++i) {
        const T factor = f.at(i, 0) / pivot;
        for (Index c = 1; c <= s; ++c) {
            out.at(i - 1, c - 1) = c == i ? number<T>(0.0) : f.at(i, c) + factor * f.at(0, c);
        }
        out.sums[static_cast<std::size_t>(i - 1)] = f.sums[static_cast<std::size_t>(i)] + factor * f.sums[0];
    }
    for (Index c = 0; c <= s; ++c) {
        out.at(s, c) = number<T>(0.0);
        out.at(c, s) = number<T>(0.0);
    }
    out.sums[static_cast<std::size_t>(s)] = number<T>(0.0);
    return out;
}

// Each row's total (its row sum and entries) of a frontier, the scale of its changes.
std::vector<double> totals_of(const Interior& f) {
    std::vector<double> totals(static_cast<std::size_t>(f.s));
    for (Index i = 0; i < f.s; ++i) {
        double total = f.sums[static_cast<std::size_t>(i)];
        for (Index c = 0; c < f.s; ++c) {
            if (c != i) total += f.at(i, c);
        }
        totals[static_cast<std::size_t>(i)] = total;
    }
    return totals;
}

// The largest change, relative to its row's total, from a to b (places 0 .. s - 1).
template <class A, class B>
double change(const A& a, const B& b, const std::vector<double>& totals) noexcept {
    double worst = 0.0;
    const Index s = static_cast<Index>(totals.size());
    for (Index i = 0; i < s; ++i) {
        const double total = totals[static_cast<std::size_t>(i)];
        for (Index c = 0; c <= s; ++c) {
            const double d = c == s ? a.sums[static_cast<std::size_t>(i)] - b.sums[static_cast<std::size_t>(i)]
                                    : (c == i ? 0.0 : a.at(i, c) - b.at(i, c));
            worst = std::max(worst, std::fabs(d) / total);
        }
    }
    return worst;
}

constexpr double kNear = 0x1p-48;  // near(): one elimination's change
// The double-double fixed point's residual: at most kServe x rate / states of the residual's
// row totals, so that the values' drift, about states x residual / rate, stays below kServe;
// never asked below kFixed (near double-double's own rounding).
constexpr double kServe = 0x1p-50;
constexpr double kFixed = 0x1p-92;
constexpr double kSettled = 0x1p-100;     // the Newton correction's last change, at most
constexpr double kSettledPart = 0x1p-40;  // or this part of the correction
constexpr int kNewtonSteps = 4;

// The derivative of one elimination at a frontier: its pivot's reciprocal, the factors and
// the pivot's row and row sum, after the state k + s has entered.
struct Slope {
    Index s;
    double inverse;
    std::vector<double> factor;  // [i], i = 1 .. s
    std::vector<double> top;     // the pivot's row [c], c = 0 .. s
    double top_sum;
};

// The Newton correction d of residual r: d = J d + r by repeated steps from d = 0 (J contracts:
// each step takes a little of every change out of the frontier through the stops below it), on
// places 0 .. s - 1 of (s + 1) x (s + 1) entries (row and column s stay 0), then the s row
// sums. Its change is looked at every kLook steps; returns the steps taken, or 0 when it does
// not settle within `limit` steps.
constexpr Index kLook = 16;

CHROMATRAIL_STEADY_CLONES Index correction(const Slope& j, const std::vector<double>& r,
                                           const std::vector<double>& totals, std::vector<double>& d, Index limit,
                                           double& rate) noexcept {
    const Index s = j.s;
    const auto width = static_cast<std::size_t>(s + 1);
    const std::size_t sums_at = width * width;
    std::vector<double> next(d.size(), 0.0);
    std::fill(d.begin(), d.end(), 0.0);
    const double* __restrict top = j.top.data();
    double before = 0.0;  // the change at the last look
    for (Index round = 1; round <= limit; ++round) {
        const double* __restrict dm = d.data();
        double* __restrict made = next.data();
        const double* __restrict residual = r.data();
        double dp = dm[sums_at];
        for (Index c = 1; c < s; ++c) {
            dp += dm[c];
        }
        for (Index i = 1; i <= s; ++i) {
            const double f = j.factor[static_cast<std::size_t>(i)];
            const double df = (dm[static_cast<std::size_t>(i) * width] - f * dp) * j.inverse;
            const double* row = dm + static_cast<std::size_t>(i) * width;
            double* out = made + static_cast<std::size_t>(i - 1) * width;
            const double* add = residual + static_cast<std::size_t>(i - 1) * width;
            for (Index c = 1; c <= s; ++c) {
                out[c - 1] = (row[c] + df * top[c] + f * dm[c]) + add[c - 1];
            }
            out[i - 1] = 0.0;
            out[s] = 0.0;  // column s stays 0
            const auto at = sums_at + static_cast<std::size_t>(i - 1);
            made[at] = (dm[sums_at + static_cast<std::size_t>(i)] + df * j.top_sum + f * dm[sums_at]) + residual[at];
        }
        std::fill(made + static_cast<std::size_t>(s) * width, made + sums_at, 0.0);  // row s
        made[sums_at + static_cast<std::size_t>(s)] = 0.0;
        if (round % kLook == 0) {
            double worst = 0.0;
            double largest = 0.0;
            for (Index i = 0; i < s; ++i) {
                double change =
                    std::fabs(made[sums_at + static_cast<std::size_t>(i)] - dm[sums_at + static_cast<std::size_t>(i)]);
                double size = std::fabs(made[sums_at + static_cast<std::size_t>(i)]);
                for (std::size_t c = 0; c < width; ++c) {
                    const std::size_t o = static_cast<std::size_t>(i) * width + c;
                    change = std::max(change, std::fabs(made[o] - dm[o]));
                    size = std::max(size, std::fabs(made[o]));
                }
                worst = std::max(worst, change / totals[static_cast<std::size_t>(i)]);
                largest = std::max(largest, size / totals[static_cast<std::size_t>(i)]);
            }
            d.swap(next);
            if (worst <= std::max(kSettled, kSettledPart * largest)) {
                // The slowest part's rate of decay a step, from the last two looks.
                rate = before > worst && worst > 0.0 ? std::log(before / worst) / static_cast<double>(kLook)
                                                     : 40.0 * std::log(2.0) / static_cast<double>(round);
                return round;
            }
            before = worst;
        } else {
            d.swap(next);
        }
    }
    return 0;
}

}  // namespace

Interior::Interior(Index stake, Index zero_move)
    : s(stake),
      zero_step(zero_move),
      m(static_cast<std::size_t>((stake + 1) * (stake + 1)), 0.0),
      sums(static_cast<std::size_t>(stake + 1), 0.0) {}

namespace {

Places<double> places_of(const Interior& f) {
    Places<double> p(f.s, f.zero_step);
    std::copy(f.m.begin(), f.m.end(), p.m.begin());
    std::copy(f.sums.begin(), f.sums.end(), p.sums.begin());
    return p;
}

}  // namespace

bool near(const Interior& from) {
    const Places<double> f = places_of(from);
    return change(step(f), f, totals_of(from)) <= kNear;
}

bool fixed_point(const Interior& from, Index states, Factors& out) {
    const Index s = from.s;
    const auto width = static_cast<std::size_t>(s + 1);
    const std::vector<double> totals = totals_of(from);
    // The derivative at `from`: near the fixed point, it serves every Newton step.
    Places<double> entered = places_of(from);
    enter(entered);
    Slope slope{s, 1.0 / pivot_of(entered), std::vector<double>(width), std::vector<double>(width), entered.sums[0]};
    for (Index c = 0; c <= s; ++c) {
        slope.top[static_cast<std::size_t>(c)] = entered.at(0, c);
    }
    for (Index i = 1; i <= s; ++i) {
        slope.factor[static_cast<std::size_t>(i)] = entered.at(i, 0) * slope.inverse;
    }
    Places<Wide> g(s, from.zero_step);
    for (std::size_t o = 0; o < g.m.size(); ++o) {
        g.m[o] = Wide{from.m[o], 0.0};
    }
    for (std::size_t o = 0; o < g.sums.size(); ++o) {
        g.sums[o] = Wide{from.sums[o], 0.0};
    }
    std::vector<double> residual(width * width + width, 0.0);
    std::vector<double> d(residual.size(), 0.0);
    const Index limit = 4096 * s + 4096;
    for (int newton = 0; newton <= kNewtonSteps; ++newton) {
        const Places<Wide> next = step(g);
        double worst = 0.0;
        for (Index i = 0; i < s; ++i) {
            const double total = totals[static_cast<std::size_t>(i)];
            for (Index c = 0; c < s; ++c) {
                const double x = c == i ? 0.0 : (next.at(i, c) - g.at(i, c)).hi;
                residual[static_cast<std::size_t>(i) * width + static_cast<std::size_t>(c)] = x;
                worst = std::max(worst, std::fabs(x) / total);
            }
            const double x = (next.sums[static_cast<std::size_t>(i)] - g.sums[static_cast<std::size_t>(i)]).hi;
            residual[width * width + static_cast<std::size_t>(i)] = x;
            worst = std::max(worst, std::fabs(x) / total);
        }
        const double enough = newton == 0 ? kFixed : std::max(kFixed, kServe * out.rate / static_cast<double>(states));
        if (worst <= enough) {
            // The factors of the pivot's rows at the fixed point, and its frontier in doubles.
            Places<Wide> e = copy_of(g);
            enter(e);
            const Wide pivot = pivot_of(e);
            out.at.assign(width, 0.0);
            out.below.assign(width, 0.0);
            for (Index i = 1; i <= s; ++i) {
                const Wide f = e.at(i, 0) / pivot;
                out.at[static_cast<std::size_t>(i)] = f.hi;
                out.below[static_cast<std::size_t>(i)] = f.lo;
            }
            out.distance = 0.0;
            for (Index i = 0; i < s; ++i) {
                const double total = totals[static_cast<std::size_t>(i)];
                for (Index c = 0; c < s; ++c) {
                    if (c != i)
                        out.distance =
                            std::max(out.distance, std::fabs((g.at(i, c) - Wide{from.at(i, c), 0.0}).hi) / total);
                }
                out.distance = std::max(
                    out.distance,
                    std::fabs(
                        (g.sums[static_cast<std::size_t>(i)] - Wide{from.sums[static_cast<std::size_t>(i)], 0.0}).hi) /
                        total);
            }
            out.frontier = Interior(s, from.zero_step);
            for (std::size_t o = 0; o < g.m.size(); ++o) {
                out.frontier.m[o] = g.m[o].hi;
            }
            for (std::size_t o = 0; o < g.sums.size(); ++o) {
                out.frontier.sums[o] = g.sums[o].hi;
            }
            return true;
        }
        double rate = 0.0;
        const Index steps = newton == kNewtonSteps ? 0 : correction(slope, residual, totals, d, limit, rate);
        if (newton == 0) out.rate = rate;
        if (steps == 0) {
            return false;
        }
        for (Index i = 0; i < s; ++i) {
            for (Index c = 0; c < s; ++c) {
                if (c != i)
                    g.at(i, c) += Wide{d[static_cast<std::size_t>(i) * width + static_cast<std::size_t>(c)], 0.0};
            }
            g.sums[static_cast<std::size_t>(i)] += Wide{d[width * width + static_cast<std::size_t>(i)], 0.0};
        }
    }
    return false;
}

namespace {

// One pivot of the right-hand sides: place 1 is the next pivot, made first and kept in a
// register (g0, s0). S: the stake in states when fixed (small stakes), 0 when not.
template <Index S>
[[gnu::always_inline]] inline void pivot_step(const double* __restrict at, const double* __restrict below, Index stake,
                                              double* __restrict g, double* __restrict p, double& g0,
                                              double& s0) noexcept {
    const Index s = S > 0 ? S : stake;
    const double g1 = g[1] + (at[1] * g0 + below[1] * g0);
    const double s1 = p[1] + (at[1] * s0 + below[1] * s0);
#pragma GCC unroll 8
    for (Index i = 2; i <= s; ++i) {
        g[i] += at[i] * g0 + below[i] * g0;
        p[i] += at[i] * s0 + below[i] * s0;
    }
    g[1] = g1;
    p[1] = s1;
    g0 = g1;
    s0 = s1;
}

template <Index S>
void recur_one(const Factors& f, double* goal, double* spins, Index count) noexcept {
    const Index s = static_cast<Index>(f.at.size()) - 1;
    double g0 = goal[0];
    double s0 = spins[0];
    for (Index k = 0; k < count; ++k) {
        pivot_step<S>(f.at.data(), f.below.data(), s, goal + k, spins + k, g0, s0);
    }
}

template <Index S>
void recur_two(const Factors& f, double* goal, double* spins, const Factors& g, double* goal2, double* spins2,
               Index count) noexcept {
    const Index s = static_cast<Index>(f.at.size()) - 1;
    double g0 = goal[0];
    double s0 = spins[0];
    double h0 = goal2[0];
    double t0 = spins2[0];
    for (Index k = 0; k < count; ++k) {
        pivot_step<S>(f.at.data(), f.below.data(), s, goal + k, spins + k, g0, s0);
        pivot_step<S>(g.at.data(), g.below.data(), s, goal2 + k, spins2 + k, h0, t0);
    }
}

// Stakes of 2 to 8 states with their loops unrolled (a zero that moves makes s >= 2).
CHROMATRAIL_STEADY_CLONES void recur_any(const Factors& f, double* goal, double* spins, Index count) noexcept {
    switch (f.at.size() - 1) {
        case 2:
            return recur_one<2>(f, goal, spins, count);
        case 3:
            return recur_one<3>(f, goal, spins, count);
        case 4:
            return recur_one<4>(f, goal, spins, count);
        case 5:
            return recur_one<5>(f, goal, spins, count);
        case 6:
            return recur_one<6>(f, goal, spins, count);
        case 7:
            return recur_one<7>(f, goal, spins, count);
        case 8:
            return recur_one<8>(f, goal, spins, count);
        default:
            return recur_one<0>(f, goal, spins, count);
    }
}

CHROMATRAIL_STEADY_CLONES void recur2_any(const Factors& f, double* goal, double* spins, const Factors& g,
                                          double* goal2, double* spins2, Index count) noexcept {
    switch (f.at.size() - 1) {
        case 2:
            return recur_two<2>(f, goal, spins, g, goal2, spins2, count);
        case 3:
            return recur_two<3>(f, goal, spins, g, goal2, spins2, count);
        case 4:
            return recur_two<4>(f, goal, spins, g, goal2, spins2, count);
        case 5:
            return recur_two<5>(f, goal, spins, g, goal2, spins2, count);
        case 6:
            return recur_two<6>(f, goal, spins, g, goal2, spins2, count);
        case 7:
            return recur_two<7>(f, goal, spins, g, goal2, spins2, count);
        case 8:
            return recur_two<8>(f, goal, spins, g, goal2, spins2, count);
        default:
            return recur_two<0>(f, goal, spins, g, goal2, spins2, count);
    }
}

}  // namespace

// Through functions of this file alone: a function built for several processors is exported.
void recur(const Factors& f, double* goal, double* spins, Index count) noexcept { recur_any(f, goal, spins, count); }

void recur2(const Factors& f, double* goal, double* spins, const Factors& g, double* goal2, double* spins2,
            Index count) noexcept {
    recur2_any(f, goal, spins, g, goal2, spins2, count);
}

}  // namespace chromatrail::odds::frontier::steady
