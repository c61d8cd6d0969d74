#include "engine/odds.hpp"

#include "engine/frontier.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <numeric>
#include <optional>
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

// Counts and sizes of a solve's allocations, in int64 with overflow checks: a count that does
// not fit stands as kTooMany, and so does every sum or product it enters (the operands are
// never negative), so that it is beyond any limit it is compared with.
constexpr std::int64_t kTooMany = std::numeric_limits<std::int64_t>::max();

std::int64_t count_times(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? kTooMany : product;
}

std::int64_t count_plus(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? kTooMany : sum;
}

double clamp_unit(double x) noexcept { return std::min(1.0, std::max(0.0, x)); }

// The range of the chain's whole cents: its values lie within kMoneyLimit, its levels (sums of
// two of them) within twice that.
constexpr std::int64_t kChainCentsLimit = static_cast<std::int64_t>(kMoneyLimit) * 2 * 100;
static_assert(kChainCentsLimit <= money::kWideCentsLimit);

// A 2-decimal value within kMoneyLimit (as make_chain takes them) in whole cents.
std::int64_t in_cents(const money::Num& rounded) noexcept {
    const std::optional<std::int64_t> cents = money::to_cents(rounded.as_double(), kChainCentsLimit);
    assert(cents.has_value());
    return cents.value_or(0);
}

// The lowest balance in cents that is at least `level` (a level of the chain, within its range).
std::int64_t first_at(double level) noexcept { return money::cents_level(level, kChainCentsLimit); }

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

// One state's spin of the la partage chain: where its moves go and what leaves the chain,
// in 37ths. States are 0..n-1 (the core states and the two edge states); a won or lost spin
// plays on only on a core state, a zero on any state whose double sum passes the stop test.
struct Row {
    bool up = false;    // +s plays on
    bool down = false;  // -s plays on
    bool zero = false;  // a zero plays on, to state e - t
    double out = 0.0;   // stops: 18 for each of the moves that end the run, 1 for a zero that does
    double wins = 0.0;  // of those, stops at the goal
};

class ChainRows {
public:
    ChainRows(const Chain& chain, const Lattice& lat) noexcept
        : chain_(chain),
          lat_(lat),
          refund_(money::of_cents(chain.refund)),
          zero_from_(first_reaching(chain.loss_level)),
          zero_to_(first_reaching(chain.goal_level)) {}

    std::int64_t size() const noexcept { return lat_.states + 2; }

    Row row(std::int64_t e) const {
        Row r;
        const std::int64_t core = lat_.states;
        const std::int64_t s = lat_.up;
        r.up = e + s <= core;
        if (!r.up) {
            r.out += 18.0;
            r.wins += 18.0;
        }
        r.down = e - s >= 1;
        if (!r.down) {
            r.out += 18.0;
        }
        // A zero: the stop test sees the rounded balance after the stake plus the refund.
        const double after = after_zero(e);
        if (after >= chain_.loss_level && after < chain_.goal_level) {
            if (e - lat_.zero_down < 0) {
                throw std::runtime_error("la partage chain: a zero left the lattice");
            }
            r.zero = true;
        } else {
            r.out += 1.0;
            if (after >= chain_.goal_level) r.wins += 1.0;
        }
        return r;
    }

    // The states first .. first + count - 1, as row() gives them, without the money arithmetic of
    // each: the balance after a zero grows with the state (of_cents and a sum of doubles round
    // monotonically), so its stop test splits the states into three runs found once, by row()'s
    // own comparisons: below the loss level, playing on, at the goal.
    void fill(std::int64_t first, std::int64_t count, frontier::State* out) const {
        const std::int64_t core = lat_.states;
        const std::int64_t s = lat_.up;
        for (std::int64_t i = 0; i < count; ++i) {
            const std::int64_t e = first + i;
            frontier::State& st = out[i];
            st.up = e + s <= core;
            st.down = e - s >= 1;
            st.zero = e >= zero_from_ && e < zero_to_;
            if (st.zero && e - lat_.zero_down < 0) {
                throw std::runtime_error("la partage chain: a zero left the lattice");
            }
            const bool at_goal = e >= zero_to_;
            st.out = (st.up ? 0.0 : 18.0) + (st.down ? 0.0 : 18.0) + (st.zero ? 0.0 : 1.0);
            st.wins = (st.up ? 0.0 : 18.0) + (!st.zero && at_goal ? 1.0 : 0.0);
        }
    }

private:
    double after_zero(std::int64_t e) const noexcept {
        const std::int64_t cents = chain_.initial + (lat_.first + e - 1) * lat_.lattice;
        return money::of_cents(cents - chain_.stake) + refund_;
    }

    // The first state whose balance after a zero is at least `level` (size() when none is).
    std::int64_t first_reaching(double level) const noexcept {
        std::int64_t low = 0;
        std::int64_t high = size();
        while (low < high) {
            const std::int64_t middle = low + (high - low) / 2;
            if (after_zero(middle) >= level) {
                high = middle;
            } else {
                low = middle + 1;
            }
        }
        return low;
    }

    const Chain& chain_;
    const Lattice& lat_;
    double refund_;
    std::int64_t zero_from_;  // the states zero_from_ .. zero_to_ - 1 play on after a zero
    std::int64_t zero_to_;    // and from zero_to_ on, a zero stops at the goal
};

// The solves below keep (37 I - 37 P) an M-matrix with nonnegative row sums and carry the row
// sums of the remaining rows along; every pivot is recomputed from them, so that no step
// subtracts two positive numbers and small probabilities keep their relative accuracy.

// row[o] += factors[k] * rows[k w + o] for k = 0 .. count - 1 in this order, o = begin .. end - 1.
// The hot loop of the dense solve, also built for AVX2 where the processor has it: with
// contraction off, its sums and products are the same IEEE operations either way.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__GLIBC__)
__attribute__((target_clones("avx2", "default")))
#endif
void add_rows(double* row, const double* factors, const double* rows, std::size_t count, std::size_t w,
              std::size_t begin, std::size_t end) noexcept {
    for (std::size_t k = 0; k < count; ++k) {
        const double f = factors[k];
        if (f == 0.0) {
            continue;
        }
        const double* row_k = rows + k * w;
        for (std::size_t o = begin; o < end; ++o) {
            row[o] += f * row_k[o];
        }
    }
}

// row = (row + 18 below) * inverse, or row * inverse without a row below, on `width` entries.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__GLIBC__)
__attribute__((target_clones("avx2", "default")))
#endif
void solve_row(double* row, const double* below, double inverse, std::size_t width) noexcept {
    if (below != nullptr) {
        for (std::size_t o = 0; o < width; ++o) {
            row[o] = (row[o] + 18.0 * below[o]) * inverse;
        }
    } else {
        for (std::size_t o = 0; o < width; ++o) {
            row[o] *= inverse;
        }
    }
}

// Banded elimination in the order of the balances: the band reaches s states each side. Row by
// row, each row is reduced by the rows above it in their order and then keeps only its part
// right of the diagonal (the diagonal itself follows from the carried row sum).
// Cost states x s^2, memory states x (s + 4).
Odds solve_banded(const ChainRows& rows, const Lattice& lat, std::int64_t start, Progress& progress) {
    const std::int64_t n = rows.size();
    const std::int64_t s = lat.up;
    const std::int64_t t = lat.zero_down;
    const auto un = static_cast<std::size_t>(n);
    const auto us = static_cast<std::size_t>(s);
    std::vector<double> upper(un * us);  // row i: its entries at columns i + 1 .. i + s
    std::vector<double> pivot(un);
    std::vector<double> slack(un);        // row sums of the remaining matrix
    std::vector<double> to_goal(un);      // first right-hand side, then its solution
    std::vector<double> spins(un);        // second right-hand side, then its solution
    std::vector<double> row(2 * us + 1);  // the row being reduced, columns i - s .. i + s

    for (std::int64_t i = 0; i < n; ++i) {
        const auto ui = static_cast<std::size_t>(i);
        const Row r = rows.row(i);
        std::fill(row.begin(), row.end(), 0.0);
        if (r.up) row[2 * us] = -18.0;
        if (r.down) row[0] = -18.0;
        if (r.zero && t > 0) row[us - static_cast<std::size_t>(t)] = -1.0;  // t == 0: on the diagonal
        double row_slack = r.out;
        double goal = r.wins;
        double spin = 37.0;
        std::int64_t work = 0;
        for (std::int64_t k = std::max<std::int64_t>(0, i - s); k < i; ++k) {
            const auto o = static_cast<std::size_t>(k - (i - s));  // column k in `row`
            const double entry = row[o];
            if (entry == 0.0) {
                continue;
            }
            const auto uk = static_cast<std::size_t>(k);
            const double factor = -entry / pivot[uk];  // >= 0
            row[o] = 0.0;
            const double* above = &upper[uk * us];  // columns k + 1 .. k + s
            add_rows(&row[o + 1], &factor, above, 1, 0, 0, us);
            row_slack += factor * slack[uk];
            goal += factor * to_goal[uk];
            spin += factor * spins[uk];
            work += s;
        }
        double p = row_slack;
        const double* right = &row[us + 1];
        for (std::size_t j = 0; j < us; ++j) {
            p -= right[j];
        }
        if (!(p > 0.0)) {
            throw std::runtime_error("la partage chain: the elimination lost its pivot");
        }
        std::copy(right, right + us, &upper[ui * us]);
        pivot[ui] = p;
        slack[ui] = row_slack;
        to_goal[ui] = goal;
        spins[ui] = spin;
        progress.add(work + 2 * s);
    }

    // Back substitution: every term added is nonnegative.
    for (std::int64_t k = n - 1; k >= 0; --k) {
        const auto uk = static_cast<std::size_t>(k);
        const std::int64_t reach = std::min(s, n - 1 - k);
        const double* right = &upper[uk * us];
        double g = to_goal[uk];
        double e = spins[uk];
        for (std::int64_t o = 0; o < reach; ++o) {
            const auto uj = static_cast<std::size_t>(k + 1 + o);
            g -= right[o] * to_goal[uj];
            e -= right[o] * spins[uj];
        }
        to_goal[uk] = g / pivot[uk];
        spins[uk] = e / pivot[uk];
    }
    progress.add(n * s);
    const auto ustart = static_cast<std::size_t>(start);
    return Odds{to_goal[ustart], spins[ustart]};
}

// The states by class e mod s. The +-s moves stay in a class, a tridiagonal block; a zero takes
// class c to class c - t mod s (to the index below at the classes c < t), and since gcd(s, t) =
// 1 on the lattice, the classes c_k = -k t mod s, k = 0..s-1, form one cycle back to class 0.
// Class c_k's unknowns are then h_k = T_k^-1 (b_k + C_k h_k+1), with h_s = h_0: written as
// h_k = f_k + G_k h_0, one sweep from k = s-1 down to 0 gives (I - G_0) h_0 = f_0, a dense
// system of class 0's m states, solved last.
//
// G_k holds the probabilities of going round to class 0 and entering it at each of its states;
// beside it the sweep carries a_k, the probability of stopping first, which is the row sum of
// I - G_k. Each class row is stored as [G_k | a_k | goal_k | spins_k], and the same nonnegative
// operations act on the whole row. Cost about 4 x states x m + m^3 / 3, memory m (m + 3) + 6 states.
class CycleSolve {
public:
    CycleSolve(const ChainRows& rows, const Lattice& lat, Progress& progress)
        : rows_(rows),
          s_(lat.up),
          t_(lat.zero_down),
          n_(rows.size()),
          m0_(class_size(0)),
          width_(m0_ + 3),
          progress_(progress) {}

    // Doubles allocated: class 0's rows, the sweep's plan and two tiles of rows (kTooMany
    // beyond int64).
    static std::int64_t entries(std::int64_t n, std::int64_t s) noexcept {
        const std::int64_t m = ceil_div(n, s);
        const std::int64_t rows = count_times(m, count_plus(m, 3));
        const std::int64_t plan = count_times(6, n);
        const std::int64_t tiles = count_times(count_times(2, m), static_cast<std::int64_t>(kTile));
        return count_plus(count_plus(rows, plan), count_plus(tiles, count_times(3, m)));
    }

    static double cost(std::int64_t n, std::int64_t s) noexcept {
        const double m = static_cast<double>(ceil_div(n, s));
        return 4.0 * static_cast<double>(n) * (m + 3.0) + m * m * m / 3.0;
    }

    Odds solve(std::int64_t start) {
        const std::int64_t start_class = start % s_;
        const auto start_index = static_cast<std::size_t>(start / s_);
        const auto w = static_cast<std::size_t>(width_);
        const auto m0 = static_cast<std::size_t>(m0_);
        const Sweep sweep = plan();
        // Every column of the class rows goes through the same row operations, so the sweep runs
        // a tile of columns at a time, in buffers that stay in the cache: class 0's rows are
        // assembled tile by tile.
        std::vector<double> class_zero(m0 * w);
        std::vector<double> saved(w);  // the start state's row, when it is not in class 0
        std::vector<double> next(m0 * kTile);
        std::vector<double> current(m0 * kTile);
        for (std::size_t tile = 0; tile < w; tile += kTile) {
            const std::size_t width = std::min(kTile, w - tile);
            std::size_t step = 0;
            for (std::int64_t k = s_ - 1; k >= 0; --k) {
                const std::int64_t c = cycle_class(k);
                const auto m = static_cast<std::size_t>(class_size(c));
                sweep_class(sweep, step, m, k == s_ - 1, tile, width, next, current);
                step += m;
                if (c == start_class && k != 0) {
                    std::copy_n(&current[start_index * width], width, &saved[tile]);
                }
                progress_.add(static_cast<std::int64_t>(4 * m * width));
                std::swap(current, next);
            }
            for (std::size_t j = 0; j < m0; ++j) {
                std::copy_n(&next[j * width], width, &class_zero[j * w + tile]);
            }
        }
        std::vector<double> goal(m0);
        std::vector<double> spins(m0);
        solve_class_zero(class_zero, goal, spins);
        if (start_class == 0) {
            return Odds{goal[start_index], spins[start_index]};
        }
        double g = saved[m0 + 1];
        double e = saved[m0 + 2];
        for (std::size_t j = 0; j < m0; ++j) {
            g += saved[j] * goal[j];
            e += saved[j] * spins[j];
        }
        return Odds{g, e};
    }

private:
    static constexpr std::size_t kTile = 64;

    // The row operations of the sweep, state by state in its order (class c_s-1 first, each
    // class from index 0 up): made once, applied to every tile of columns.
    struct Sweep {
        std::vector<double> factor;  // of the row above in the class (0: none)
        std::vector<double> inverse_pivot;
        std::vector<double> out;  // b_j: stops, of them at the goal, and one spin
        std::vector<double> wins;
        std::vector<std::int64_t> target;  // index in the next class that a zero enters, or -1
        std::vector<char> up;              // the row below in the class enters this row's solution
    };

    Sweep plan() const {
        Sweep p;
        const auto n = static_cast<std::size_t>(n_);
        p.factor.resize(n);
        p.inverse_pivot.resize(n);
        p.out.resize(n);
        p.wins.resize(n);
        p.target.resize(n);
        p.up.resize(n);
        std::size_t step = 0;
        for (std::int64_t k = s_ - 1; k >= 0; --k) {
            const std::int64_t c = cycle_class(k);
            const std::int64_t m = class_size(c);
            // A zero from index j of class c enters the next class at j, or at j - 1 when c < t.
            const std::int64_t drop = c < t_ ? 1 : 0;
            double pivot_above = 0.0;
            double slack_above = 0.0;
            for (std::int64_t j = 0; j < m; ++j, ++step) {
                const Row r = rows_.row(c + j * s_);
                // The tridiagonal block, eliminated downwards.
                double slack = r.out + (r.zero ? 1.0 : 0.0);
                double f = 0.0;
                if (j > 0 && r.down) {
                    f = 18.0 / pivot_above;
                    slack += f * slack_above;
                }
                const double pivot = slack + (r.up ? 18.0 : 0.0);
                if (!(pivot > 0.0)) {
                    throw std::runtime_error("la partage chain: the elimination lost its pivot");
                }
                p.factor[step] = f;
                p.inverse_pivot[step] = 1.0 / pivot;
                p.out[step] = r.out;
                p.wins[step] = r.wins;
                p.target[step] = r.zero ? j - drop : -1;
                p.up[step] = r.up && j + 1 < m ? 1 : 0;
                pivot_above = pivot;
                slack_above = slack;
            }
            progress_.add(m);
        }
        return p;
    }

    // One class of the sweep on the columns tile .. tile + width of its rows: h_j = T^-1 (b_j +
    // C_j next), with `next` the next class's rows (class 0 itself, a unit row, when closing).
    void sweep_class(const Sweep& sweep, std::size_t first, std::size_t m, bool closing, std::size_t tile,
                     std::size_t width, const std::vector<double>& next, std::vector<double>& current) const {
        const auto m0 = static_cast<std::size_t>(m0_);
        for (std::size_t j = 0; j < m; ++j) {
            const std::size_t step = first + j;
            double* row = &current[j * width];
            const std::int64_t target = sweep.target[step];
            const double* from = target >= 0 && !closing ? &next[static_cast<std::size_t>(target) * width] : nullptr;
            const double f = sweep.factor[step];
            // b_j + C_j next, then the elimination of the entry left of the diagonal, in this order.
            if (from != nullptr) {
                std::copy_n(from, width, row);
            } else {
                std::fill_n(row, width, 0.0);
            }
            if (closing && target >= 0) {
                const auto unit = static_cast<std::size_t>(target);
                if (unit >= tile && unit < tile + width) row[unit - tile] = 1.0;
            }
            const double constants[3] = {sweep.out[step], sweep.wins[step], 37.0};
            for (std::size_t o = 0; o < 3; ++o) {
                const std::size_t column = m0 + o;
                if (column >= tile && column < tile + width) row[column - tile] += constants[o];
            }
            if (f != 0.0) {
                add_rows(row, &f, row - width, 1, 0, 0, width);
            }
        }
        // Back substitution within the block.
        for (std::size_t j = m; j-- > 0;) {
            const std::size_t step = first + j;
            double* row = &current[j * width];
            // Times the reciprocal of the pivot: one more rounding than a division, at a quarter
            // of its cost; still only sums and products of nonnegative numbers.
            solve_row(row, sweep.up[step] != 0 ? row + width : nullptr, sweep.inverse_pivot[step], width);
        }
    }

private:
    std::int64_t class_size(std::int64_t c) const noexcept { return c < n_ ? ceil_div(n_ - c, s_) : 0; }

    std::int64_t cycle_class(std::int64_t k) const noexcept {
        const std::int64_t r = (k * t_) % s_;
        return r == 0 ? 0 : s_ - r;
    }

    // (I - G_0) h = f_0 by elimination without pivoting: the pivot of row k is its carried
    // row sum a_k plus the magnitudes of its entries right of the diagonal.
    //
    // In panels of kPanel pivots, so that the rows below are swept once per panel rather than once
    // per pivot: the panel's rows are reduced first (in full), then the factors of the rows below
    // on the panel's columns, then the rest of those rows, a tile of columns at a time. Every
    // entry receives the same terms in the same order as in elimination one pivot at a time.
    void solve_class_zero(std::vector<double>& rows, std::vector<double>& goal, std::vector<double>& spins) {
        constexpr std::size_t kPanel = 32;
        constexpr std::size_t kTile = 512;
        const auto w = static_cast<std::size_t>(width_);
        const auto m = static_cast<std::size_t>(m0_);
        std::vector<double> pivot(m);
        std::vector<double> factors(m * kPanel);  // row i's factors of the panel's pivots
        for (std::size_t first = 0; first < m; first += kPanel) {
            const std::size_t end = std::min(m, first + kPanel);
            // The panel's rows, each reduced by the panel's pivots above it, and their pivots.
            for (std::size_t k = first; k < end; ++k) {
                double* row_k = &rows[k * w];
                for (std::size_t j = first; j < k; ++j) {
                    if (row_k[j] == 0.0) {
                        continue;
                    }
                    const double f = row_k[j] / pivot[j];
                    const double* row_j = &rows[j * w];
                    for (std::size_t o = j + 1; o < w; ++o) {
                        row_k[o] += f * row_j[o];
                    }
                }
                double p = row_k[m];
                for (std::size_t j = k + 1; j < m; ++j) {
                    p += row_k[j];
                }
                if (!(p > 0.0)) {
                    throw std::runtime_error("la partage chain: the elimination lost its pivot");
                }
                pivot[k] = p;
            }
            // The factors of the rows below, on the panel's columns.
            for (std::size_t i = end; i < m; ++i) {
                double* row_i = &rows[i * w];
                double* f_i = &factors[i * kPanel];
                for (std::size_t k = first; k < end; ++k) {
                    double f = 0.0;
                    if (row_i[k] != 0.0) {
                        f = row_i[k] / pivot[k];
                        const double* row_k = &rows[k * w];
                        for (std::size_t o = k + 1; o < end; ++o) {
                            row_i[o] += f * row_k[o];
                        }
                    }
                    f_i[k - first] = f;
                }
            }
            // The rest of the rows below, a tile of columns at a time.
            for (std::size_t tile = end; tile < w; tile += kTile) {
                const std::size_t tile_end = std::min(w, tile + kTile);
                for (std::size_t i = end; i < m; ++i) {
                    add_rows(&rows[i * w], &factors[i * kPanel], &rows[first * w], end - first, w, tile, tile_end);
                }
                progress_.add(static_cast<std::int64_t>((m - end) * (tile_end - tile) * (end - first)));
            }
            progress_.add(static_cast<std::int64_t>((end - first) * (w - first) + (m - end) * kPanel * kPanel));
        }
        for (std::size_t k = m; k-- > 0;) {
            const double* row_k = &rows[k * w];
            double g = row_k[m + 1];
            double e = row_k[m + 2];
            for (std::size_t j = k + 1; j < m; ++j) {
                g += row_k[j] * goal[j];
                e += row_k[j] * spins[j];
            }
            goal[k] = g / pivot[k];
            spins[k] = e / pivot[k];
        }
        progress_.add(static_cast<std::int64_t>(m * m));
    }

    const ChainRows& rows_;
    std::int64_t s_;
    std::int64_t t_;
    std::int64_t n_;
    std::int64_t m0_;
    std::int64_t width_;
    Progress& progress_;
};

// The time of each solve's unit of work against the frontier's multiply-add (measured: about
// 0.15 ns for the frontier and the classes, 0.24 ns for the band).
constexpr double kBandedWeight = 1.6;
constexpr double kClassesWeight = 1.0;

// The estimated cost of each solve, in units of one multiply-add of the frontier (its time), and
// whether it applies and fits in kMaxSolveEntries.
struct Plan {
    Method method = Method::frontier;
    double cost = 0.0;
    bool fits = false;
};

Plan plan_of(Method method, std::int64_t n, std::int64_t s, std::int64_t t) noexcept {
    Plan p{method, 0.0, false};
    const auto dn = static_cast<double>(n);
    const auto ds = static_cast<double>(s);
    switch (method) {
        case Method::banded:
            p.cost = kBandedWeight * dn * ds * (ds + 2.0);
            p.fits = count_times(n, count_plus(s, 4)) <= kMaxSolveEntries;  // kTooMany beyond int64
            break;
        case Method::classes:
            p.cost = kClassesWeight * CycleSolve::cost(n, s);
            p.fits = t > 0 && CycleSolve::entries(n, s) <= kMaxSolveEntries;
            break;
        case Method::frontier:
        case Method::cheapest:
            p.method = Method::frontier;
            p.cost = frontier::cost(n, s);
            p.fits = s <= kMaxSolveEntries && frontier::entries(n, s) <= kMaxSolveEntries;
            break;
    }
    return p;
}

// The cheapest of the solves that fits in kMaxSolveEntries and kMaxSolveWork, or the one asked for.
Odds solve_la_partage(const Chain& chain, const Lattice& lat, std::int64_t start, const Checkpoint& checkpoint,
                      Method method) {
    const std::int64_t n = lat.states + 2;
    const std::int64_t s = lat.up;
    const std::int64_t t = lat.zero_down;
    if (method == Method::classes && t == 0) {
        throw std::invalid_argument("la partage chain: a refund of the whole stake leaves no classes to solve by");
    }
    Plan chosen{};
    if (method == Method::cheapest) {
        for (const Method m : {Method::frontier, Method::classes}) {
            const Plan p = plan_of(m, n, s, t);
            if (p.fits && (!chosen.fits || p.cost < chosen.cost)) chosen = p;
        }
    } else {
        chosen = plan_of(method, n, s, t);
    }
    if (!chosen.fits || chosen.cost > kMaxSolveWork) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "the la partage chain has %lld balance states with a stake of %lld lattice steps, more than "
                      "the exact solve takes (%lld units of work)",
                      static_cast<long long>(lat.states), static_cast<long long>(s),
                      static_cast<long long>(kMaxSolveWork));
        throw TooLarge(message);
    }
    const ChainRows rows(chain, lat);
    Progress progress(checkpoint);
    switch (chosen.method) {
        case Method::classes:
            return CycleSolve(rows, lat, progress).solve(start);
        case Method::banded:
            return solve_banded(rows, lat, start, progress);
        default:
            break;
    }
    const frontier::States states = [&rows](std::int64_t first, std::int64_t count, frontier::State* out) {
        rows.fill(first, count, out);
    };
    const frontier::Values v = frontier::solve(frontier::Shape{n, s, t, start}, states,
                                               [&progress](std::int64_t units) { progress.add(units); });
    return Odds{v.goal_probability, v.expected_spins};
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
    odds.expected_staked = odds.expected_spins * money::of_cents(c.stake);
    odds.expected_loss = odds.expected_spins * (static_cast<double>(spin_loss_37ths(c)) / 3700.0);
    return odds;
}

Odds solve_chain(const Chain& c, const Checkpoint& checkpoint, Method method) {
    const double start = money::of_cents(c.initial);  // the balance as the interpreter holds it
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
    return solve_la_partage(c, lat, 1 - lat.first, checkpoint, method);
}

// A probability below the smallest normal double has lost its relative accuracy (an
// underflowing product keeps only a few bits, or stays at the smallest subnormal): it is 0.
double normal_or_zero(double p) noexcept { return p < std::numeric_limits<double>::min() ? 0.0 : p; }

}  // namespace

Odds solve(const Chain& c, const Checkpoint& checkpoint, Method method) {
    Odds odds = solve_chain(c, checkpoint, method);
    odds.goal_probability = normal_or_zero(clamp_unit(odds.goal_probability));
    return with_costs(c, odds);
}

Chain make_chain(const session::Levels& levels, const session::Stake& stake, bool la_partage) noexcept {
    Chain chain;
    chain.initial = in_cents(levels.balance);  // the balance before the first spin
    chain.loss_level = stake.loss_level.as_double();
    chain.goal_level = levels.goal_level.as_double();
    chain.stake = in_cents(stake.stake);
    chain.refund = la_partage ? in_cents(stake.refund) : 0;
    chain.la_partage = la_partage;
    return chain;
}

std::vector<ChainState> la_partage_states(const Chain& c, bool fill) {
    std::vector<ChainState> out;
    const double start = money::of_cents(c.initial);
    if (!c.la_partage || !(start >= c.loss_level && start < c.goal_level)) {
        return out;
    }
    const Lattice lat = la_partage_lattice(c, edges(c));
    const ChainRows rows(c, lat);
    std::vector<frontier::State> states(static_cast<std::size_t>(rows.size()));
    if (fill) {
        rows.fill(0, rows.size(), states.data());
    } else {
        for (std::int64_t e = 0; e < rows.size(); ++e) {
            const Row r = rows.row(e);
            states[static_cast<std::size_t>(e)] = frontier::State{r.up, r.down, r.zero, r.out, r.wins};
        }
    }
    for (const frontier::State& st : states) {
        out.push_back(ChainState{st.up, st.down, st.zero, st.out, st.wins});
    }
    return out;
}

std::int64_t walk_states(const Chain& c) noexcept {
    const double start = money::of_cents(c.initial);
    if (!(start >= c.loss_level && start < c.goal_level)) {
        return 0;
    }
    const Edges e = edges(c);
    if (!c.la_partage) {
        return ceil_div(e.goal_edge, c.stake) - ceil_div(e.loss_edge, c.stake);
    }
    return la_partage_lattice(c, e).states + 2;
}

Walk walk_of(const Chain& c) {
    Walk w;
    const double start = money::of_cents(c.initial);
    if (!(start >= c.loss_level && start < c.goal_level)) {
        w.start_at_goal = start >= c.goal_level;
        return w;
    }
    const Edges e = edges(c);
    if (!c.la_partage) {
        // The balances one stake apart; a zero is a lost spin.
        const std::int64_t first = ceil_div(e.loss_edge, c.stake);
        w.states = ceil_div(e.goal_edge, c.stake) - first;
        w.start = -first;
        w.core_end = w.states;
        w.zero.assign(static_cast<std::size_t>(w.states), Walk::plays);
        w.zero[0] = Walk::to_loss;
        return w;
    }
    const Lattice lat = la_partage_lattice(c, e);
    const ChainRows rows(c, lat);
    w.states = rows.size();
    w.start = 1 - lat.first;
    w.step = lat.up;
    w.zero_step = lat.zero_down;
    w.core_begin = 1;
    w.core_end = lat.states + 1;
    w.zero.resize(static_cast<std::size_t>(w.states));
    for (std::int64_t i = 0; i < w.states; ++i) {
        const Row r = rows.row(i);
        // What the row's stops leave for the zero: 18 for each of the won and lost spins that stop.
        const double zero_wins = r.wins - (r.up ? 0.0 : 18.0);
        w.zero[static_cast<std::size_t>(i)] = r.zero ? Walk::plays : zero_wins > 0.0 ? Walk::to_goal : Walk::to_loss;
    }
    return w;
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
