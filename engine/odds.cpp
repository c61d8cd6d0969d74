#include "engine/odds.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <numeric>
#include <vector>

namespace chromatrail::odds {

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

// The balance as the interpreter holds it after round(x, 2): the double nearest to cents / 100.
double value(std::int64_t cents) noexcept { return static_cast<double>(cents) / 100.0; }

// A 2-decimal value within kMoneyLimit in whole cents.
std::int64_t in_cents(const money::Num& rounded) noexcept {
    return static_cast<std::int64_t>(std::nearbyint(rounded.as_double() * 100.0));
}

// The lowest balance in cents that is at least `level`.
std::int64_t first_at(double level) noexcept {
    auto c = static_cast<std::int64_t>(std::ceil(level * 100.0));
    while (value(c - 1) >= level) --c;
    while (!(value(c) >= level)) ++c;
    return c;
}

// Offsets from the starting balance (cents) that still play: [loss_edge, goal_edge).
struct Edges {
    std::int64_t loss_edge = 0;
    std::int64_t goal_edge = 0;
};

Edges edges(const Chain& c) noexcept {
    return Edges{first_at(c.loss_level) - c.initial, first_at(c.goal_level) - c.initial};
}

// The la partage chain over the lattice of reachable offsets. Its core states 1..states stand
// for the playing offsets (first + e - 1) * lattice cents, in order; states 0 and states + 1 are
// the offsets just outside, which only a zero can enter to play on (when the double sum of the
// refund passes the stop test where the whole-cent balance would not). A spin moves +up or -up
// states, or -zero_down on a zero.
struct Lattice {
    std::int64_t lattice = 1;
    std::int64_t first = 0;      // offset of core state 1, in lattice units
    std::int64_t states = 0;     // number of core states
    std::int64_t up = 1;         // stake in lattice units
    std::int64_t zero_down = 1;  // stake less refund in lattice units (0 when the refund is the stake)
};

Lattice la_partage_lattice(const Chain& c, const Edges& e) noexcept {
    Lattice l;
    l.lattice = std::gcd(c.stake, c.refund);
    l.first = ceil_div(e.loss_edge, l.lattice);
    l.states = ceil_div(e.goal_edge, l.lattice) - l.first;
    l.up = c.stake / l.lattice;
    l.zero_down = (c.stake - c.refund) / l.lattice;
    return l;
}

// Solves (37 I - 37 P) x = b for the two right-hand sides "reaches the goal" and "one more
// spin", where P is the la partage chain restricted to its playing states. The matrix is a
// nonsingular M-matrix with nonnegative row sums, so elimination needs no pivoting; the row
// sums of the remaining rows are carried along and every pivot is recomputed from them, so that
// no step subtracts two positive numbers and small probabilities keep their relative accuracy.
Odds solve_la_partage(const Chain& chain, const Lattice& lat, std::int64_t start) {
    const std::int64_t core = lat.states;
    const std::int64_t n = core + 2;  // with the two edge states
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
    const double refund = value(chain.refund);

    for (std::int64_t e = 0; e < n; ++e) {
        const auto ue = static_cast<std::size_t>(e);
        double out = 0.0;   // one-spin probability (x 37) of stopping
        double wins = 0.0;  // of stopping at the goal
        double diagonal = 37.0;
        // Won and lost spins end on whole cents: they play exactly on the core states.
        if (e + s <= core) {
            at(e, e + s) = -18.0;
        } else {
            out += 18.0;
            wins += 18.0;
        }
        if (e - s >= 1) {
            at(e, e - s) = -18.0;
        } else {
            out += 18.0;
        }
        // A zero: the stop test sees the rounded balance after the stake plus the refund.
        const std::int64_t cents = chain.initial + (lat.first + e - 1) * lat.lattice;
        const double after_zero = value(cents - chain.stake) + refund;
        if (after_zero >= chain.loss_level && after_zero < chain.goal_level) {
            const std::int64_t target = e - t;
            if (target < 0) {
                throw std::runtime_error("la partage chain: a zero left the lattice");
            }
            if (target == e) {
                diagonal -= 1.0;
            } else {
                at(e, target) = -1.0;
            }
        } else {
            out += 1.0;
            if (after_zero >= chain.goal_level) wins += 1.0;
        }
        at(e, e) = diagonal;
        slack[ue] = out;
        to_goal[ue] = wins;
        spins[ue] = 37.0;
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

std::int64_t spin_loss_37ths(const Chain& chain) noexcept {
    return chain.la_partage ? chain.stake - chain.refund : chain.stake;
}

namespace {

// The odds with the expected costs of their spins.
Odds with_costs(const Chain& c, Odds odds) noexcept {
    odds.expected_staked = odds.expected_spins * value(c.stake);
    odds.expected_loss = odds.expected_spins * (static_cast<double>(spin_loss_37ths(c)) / 3700.0);
    return odds;
}

Odds solve_chain(const Chain& c) {
    const double start = value(c.initial);
    if (!(start >= c.loss_level && start < c.goal_level)) {
        // No spin is played: the starting balance decides.
        return Odds{start >= c.goal_level ? 1.0 : 0.0, 0.0};
    }
    const Edges e = edges(c);
    if (!c.la_partage) {
        const std::int64_t first = ceil_div(e.loss_edge, c.stake);
        const std::int64_t states = ceil_div(e.goal_edge, c.stake) - first;
        // Positions 0 (lost) and states + 1 (goal) absorb; the start is at -first + 1.
        return gamblers_ruin(static_cast<double>(1 - first), static_cast<double>(states + 1));
    }
    const Lattice lat = la_partage_lattice(c, e);
    const std::int64_t width = 2 * lat.up + 1;
    if (lat.states + 2 > kMaxBandEntries / width) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "the la partage chain has %lld balance states with a band of %lld, more than the exact "
                      "solve takes (%lld band entries)",
                      static_cast<long long>(lat.states), static_cast<long long>(width),
                      static_cast<long long>(kMaxBandEntries));
        throw TooLarge(message);
    }
    return solve_la_partage(c, lat, 1 - lat.first);
}

}  // namespace

Odds solve(const Chain& c) { return with_costs(c, solve_chain(c)); }

Chain make_chain(const session::Levels& levels, const session::Stake& stake, bool la_partage) noexcept {
    Chain chain;
    chain.initial = in_cents(levels.initial);
    chain.loss_level = stake.loss_level.as_double();
    chain.goal_level = levels.goal_level.as_double();
    chain.stake = in_cents(stake.stake);
    chain.refund = la_partage ? in_cents(stake.refund) : 0;
    chain.la_partage = la_partage;
    return chain;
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

}  // namespace chromatrail::odds
