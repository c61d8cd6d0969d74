#include "odds/odds_math.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <string>
#include <vector>

namespace odds {

namespace {

// Smallest integer q with q * b >= a, for b > 0.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    if (a % b != 0 && a > 0) {
        ++q;
    }
    return q;
}

double clamp_unit(double x) noexcept { return std::min(1.0, std::max(0.0, x)); }

// The la partage chain over the lattice of reachable offsets: states 0..n-1 stand for the
// offsets (first + i) * lattice cents; a spin moves +up, -up or -zero_down states.
struct Lattice {
    std::int64_t lattice = 1;
    std::int64_t first = 0;   // index of the lowest playing offset, in lattice units
    std::int64_t states = 0;  // number of playing offsets
    std::int64_t up = 1;      // stake in lattice units
    std::int64_t zero_down = 1;  // stake less refund in lattice units (0 when the refund is the stake)
};

Lattice la_partage_lattice(const Chain& c) noexcept {
    Lattice l;
    l.lattice = std::gcd(c.stake, c.refund);
    l.first = ceil_div(c.loss_edge, l.lattice);
    l.states = ceil_div(c.goal_edge, l.lattice) - l.first;
    l.up = c.stake / l.lattice;
    l.zero_down = (c.stake - c.refund) / l.lattice;
    return l;
}

// Solves (37 I - 37 P) x = b for the two right-hand sides "reaches the goal" and "one more
// spin", where P is the la partage chain restricted to the playing states. The matrix is a
// nonsingular M-matrix with nonnegative row sums, so elimination needs no pivoting; the row
// sums of the remaining rows are carried along and every pivot is recomputed from them, so that
// no step subtracts two positive numbers and small probabilities keep their relative accuracy.
Odds solve_la_partage(const Lattice& lat, std::int64_t start) {
    const std::int64_t n = lat.states;
    const std::int64_t s = lat.up;
    const std::int64_t t = lat.zero_down;
    const std::int64_t kl = s;  // entries below the diagonal: -s and -t
    const std::int64_t ku = s;  // above: +s
    const std::int64_t w = kl + ku + 1;

    const auto un = static_cast<std::size_t>(n);
    std::vector<double> band(un * static_cast<std::size_t>(w), 0.0);
    std::vector<double> slack(un);    // row sums of the remaining matrix
    std::vector<double> to_goal(un);  // first right-hand side, then its solution
    std::vector<double> spins(un);    // second right-hand side, then its solution

    auto at = [&](std::int64_t i, std::int64_t j) -> double& {
        return band[static_cast<std::size_t>(i * w + (j - i + kl))];
    };

    for (std::int64_t i = 0; i < n; ++i) {
        const bool wins_out = i + s >= n;
        const bool loses_out = i - s < 0;
        const bool zero_out = t > 0 && i - t < 0;
        at(i, i) = t == 0 ? 36.0 : 37.0;
        if (!wins_out) at(i, i + s) = -18.0;
        if (!loses_out) at(i, i - s) = -18.0;
        if (t > 0 && !zero_out) at(i, i - t) = -1.0;
        const auto ui = static_cast<std::size_t>(i);
        slack[ui] = (wins_out ? 18.0 : 0.0) + (loses_out ? 18.0 : 0.0) + (zero_out ? 1.0 : 0.0);
        to_goal[ui] = wins_out ? 18.0 : 0.0;
        spins[ui] = 37.0;
    }

    // Elimination, with the right-hand sides carried along.
    for (std::int64_t k = 0; k < n; ++k) {
        const std::int64_t upper = std::min(ku, n - 1 - k);
        double* row_k = &at(k, k);
        const auto uk = static_cast<std::size_t>(k);
        double pivot = slack[uk];
        for (std::int64_t o = 1; o <= upper; ++o) {
            pivot -= row_k[o];
        }
        if (!(pivot > 0.0)) {
            throw std::runtime_error("la partage chain: the elimination lost its pivot");
        }
        row_k[0] = pivot;
        const std::int64_t lower = std::min(kl, n - 1 - k);
        for (std::int64_t d = 1; d <= lower; ++d) {
            const std::int64_t i = k + d;
            double* row_i = &at(i, k);  // row_i[o] is entry (i, k + o)
            if (row_i[0] == 0.0) {
                continue;
            }
            const double factor = -row_i[0] / pivot;  // >= 0
            row_i[0] = 0.0;
            for (std::int64_t o = 1; o <= upper; ++o) {
                row_i[o] += factor * row_k[o];
            }
            const auto ui = static_cast<std::size_t>(i);
            slack[ui] += factor * slack[uk];
            to_goal[ui] += factor * to_goal[uk];
            spins[ui] += factor * spins[uk];
        }
    }

    // Back substitution: every term added is nonnegative.
    for (std::int64_t k = n - 1; k >= 0; --k) {
        const std::int64_t upper = std::min(ku, n - 1 - k);
        const double* row_k = &at(k, k);
        const auto uk = static_cast<std::size_t>(k);
        double g = to_goal[uk];
        double e = spins[uk];
        for (std::int64_t o = 1; o <= upper; ++o) {
            const auto uj = static_cast<std::size_t>(k + o);
            g -= row_k[o] * to_goal[uj];
            e -= row_k[o] * spins[uj];
        }
        to_goal[uk] = g / row_k[0];
        spins[uk] = e / row_k[0];
    }
    const auto us = static_cast<std::size_t>(start);
    return Odds{clamp_unit(to_goal[us]), spins[us]};
}

}  // namespace

Odds gamblers_ruin(double k, double n) {
    // P = (r^k - 1) / (r^n - 1) with r = 19/18, written with r^-1 < 1.
    const double log_r = std::log1p(1.0 / 18.0);
    const double p = std::exp(-(n - k) * log_r) * (std::expm1(-k * log_r) / std::expm1(-n * log_r));
    const double probability = clamp_unit(p);
    // Wald: E[steps] * (q - p) = k - n P, with q - p = 1/37.
    const double spins = std::max(0.0, 37.0 * (k - n * probability));
    return Odds{probability, spins};
}

ChainSize la_partage_size(const Chain& chain) {
    const Lattice lat = la_partage_lattice(chain);
    return ChainSize{std::max<std::int64_t>(lat.states, 0), lat.up};
}

Odds solve(const Chain& c) {
    if (!(c.loss_edge <= 0 && 0 < c.goal_edge)) {
        // No spin is played: the starting balance decides.
        return Odds{c.goal_edge <= 0 ? 1.0 : 0.0, 0.0};
    }
    if (!c.la_partage) {
        const std::int64_t first = ceil_div(c.loss_edge, c.stake);
        const std::int64_t states = ceil_div(c.goal_edge, c.stake) - first;
        // Positions 0 (lost) and states + 1 (goal) absorb; the start is at -first + 1.
        return gamblers_ruin(static_cast<double>(1 - first), static_cast<double>(states + 1));
    }
    const Lattice lat = la_partage_lattice(c);
    const std::int64_t width = 2 * lat.up + 1;
    if (lat.states > kMaxBandEntries / width) {
        throw TooLarge("the la partage chain has " + std::to_string(lat.states) + " balance states with a band of " +
                       std::to_string(width) + ", more than the exact solve takes (" +
                       std::to_string(kMaxBandEntries) + " band entries)");
    }
    return solve_la_partage(lat, -lat.first);
}

Interval wilson(std::int64_t successes, std::int64_t n, double z) {
    const double dn = static_cast<double>(n);
    const double z2 = z * z;
    // Lower root of (1 + z2/n) x^2 - (2 ph + z2/n) x + ph^2 = 0, as ph^2 / (the other root * a),
    // so that nothing cancels; the upper end is one less the lower end for the failures.
    auto lower = [&](std::int64_t k) {
        if (k == 0) {
            return 0.0;
        }
        const double ph = static_cast<double>(k) / dn;
        const double centre = ph + z2 / (2.0 * dn);
        const double spread = z * std::sqrt(ph * (1.0 - ph) / dn + z2 / (4.0 * dn * dn));
        return ph * ph / (centre + spread);
    };
    return Interval{clamp_unit(lower(successes)), clamp_unit(1.0 - lower(n - successes))};
}

}  // namespace odds
