#include "engine/frontier.hpp"

#include "engine/steady.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace chromatrail::odds::frontier {

// The equations are (37 I - 37 P) x = b with b the stops at the goal (37ths) for the goal
// probability and 37 for the expected spins. A = 37 I - 37 P is an M-matrix: its entries off
// the diagonal are -18 or -1 or 0, and its row sums, the stops of each state, are nonnegative.
//
// Gaussian elimination of a state k from the remaining matrix changes each remaining row i by
// a_ij -= (a_ik / a_kk) a_kj. Off the diagonal both factors are <= 0, so the magnitude |a_ij|
// gains the nonnegative term (|a_ik| / a_kk) |a_kj|; the right-hand sides gain (|a_ik| / a_kk)
// b_k, and the row sums r_i = sum_j a_ij of the remaining columns become
//     r_i - a_ik - (a_ik / a_kk) (r_k - a_kk) - ... = r_i + (|a_ik| / a_kk) r_k,
// again a sum of nonnegative terms. Only the diagonal would subtract, so it is never kept: the
// pivot of a state, when it is eliminated, is its row sum plus the magnitudes of its remaining
// entries, a_kk = r_k + sum_j |a_kj|, which is its diagonal exactly. So every number the solve
// makes is a sum of products and quotients of nonnegative numbers: each carries a relative error
// of a few units of the last place per operation that formed it, and a small probability keeps
// its relative accuracy however small it is (until it leaves the normal range). A pivot that is
// not positive would mean a set of states the run never leaves: it is refused.
//
// The start state s0 lies in a window M of m = min(s, states) consecutive states; L are the
// states below it, U those above. No move joins L and U (they are more than s states apart),
// so the Schur complement on M is A_MM - A_ML A_LL^-1 A_LM - A_MU A_UU^-1 A_UM: a pass from
// the bottom eliminates L on the rows of L and M (holding A_MM, A_ML, A_LM, A_LL), a pass from
// the top eliminates U on the rows of U and M (holding A_MU, A_UM, A_UU, and for the rows of M
// nothing else: zeros where the other pass holds A_MM, the row sums and the right-hand sides).
// Each pass only adds to the rows of M, so the window's system is the sum of the two, term by
// term, and is solved last by eliminating every window state but the start, whose value is
// then its right-hand side over its row sum.
//
// A pass eliminates its states in order. Before pivot k it holds the states k .. k + s: any
// row or column of the remaining matrix that pivot k touches lies among them (the band reaches s
// states each side and elimination in order keeps it), so (s + 1) rows of (s + 1) columns, with
// the state j in slot j mod (s + 1) as both row and column. State j enters when the state
// j - s - 1 that held its slot has been eliminated: its row gets its entries on the columns
// below it, and its column the entries of the rows below it that move up to it.
//
// For a stake of up to 8 states the pivots whose entering state lies below the window take a
// kernel of their own, in rounds of S + 1 pivots so that every slot is a constant (for S <= 3
// the frontier in local variables, above in memory, 4 doubles at a time). There the next
// pivot is made before this one's division is done, so that only one multiply and one add lie
// between a division and the next. With f = |a_{k+1,k}| / a_kk the factor of row k + 1, its
// row sum and entries after the update are those before plus f times the pivot row's, so its
// pivot, the sum over the columns of the states after k + 1,
//     a_{k+1,k+1} = Q + f B,
// where Q is that sum of row k + 1 before the update (with the entry its +s move gets when
// its state enters, before pivot k + 1) and B that of the pivot row, both sums of nonnegative
// numbers taken while the division runs. It is the same sum of the same nonnegative terms as
// the steps of any stake make, in another order: still no subtraction, and a few units of the
// last place apart from them.
//
// For stakes of 9 states and more a pass eliminates 4 pivots k .. k + 3 a block, on a ring of
// s + 4 rows and columns (states k .. k + s + 3, every row or column the block touches). The
// pivots are first eliminated among themselves on scalars: pivot r's entries a_rc on the others'
// columns, and its sum e_r over the rest of its row (its row sum and remaining columns). Pivot
// b is e_b + sum_{c > b} a_bc, and pivot r > b takes f = a_rb / pivot_b: e_r += f e_b, a_rc +=
// f a_bc, the same nonnegative terms as above; the next pivot is formed as P + (a Q) / pivot_b
// from its own sum P and the current pivot's Q over the same columns, both taken before the
// division, so that one division, one product and one sum separate two pivots. Then each pivot
// row takes the ones before it, and every other row i its factors g_b = (a_ib + sum_{c < b}
// g_c a_cb) / pivot_b (products and sums of nonnegative numbers) and all four pivot rows at once,
// row_i += g_0 row_0 + ... + g_3 row_3, in the order of the eliminations one at a time: four
// multiply-adds for each load and store of its entries. The block's own columns are cleared
// after (what the update left there is never read). The operations are those of the
// elimination one pivot at a time, regrouped; no subtraction is added. Cost about states x s x
// (s + 7) multiply-adds (the stride of s + 7 rounded up to 4 doubles), at about 0.44 of the time
// of one pivot at a time's, and 2 (s + 7) (s + 8) doubles of frontier whatever the number of states.
//
// Deep inside the chain, where every state plays on by all three moves and stops nowhere, each
// elimination makes the frontier, by the states' places from the pivot, from the one before by
// the same map, and the frontier closes in on that map's fixed point at a rate of about 1 / (30 s)
// a state (a zero that moves makes the walk drift down). Once it is near, the fixed point is found
// to double-double accuracy (engine/steady.hpp), and a pass that still has kSteadyRun x s states
// or more to go waits until its own frontier lies within 2^-62 of it; from there its pivots are
// taken by the right-hand sides alone with the fixed point's factors, 2 s multiply-adds a state,
// up to the first state that does not play on or to the window, and the elimination takes up
// again from the fixed point's frontier. Both passes so run in turn. The values are sums of the
// same nonnegative terms; they stray by their own roundings only, less than the elimination's,
// whose frontier strays from the fixed point by a few units of the last place at every state.

namespace {

using Index = std::int64_t;

// Row layout: the s + 1 column slots, then the row sum and the two right-hand sides, padded to
// a whole number of 4 doubles.
constexpr Index kSum = 0;
constexpr Index kGoal = 1;
constexpr Index kSpins = 2;
constexpr Index kBlock = 1024;      // states fetched at once
constexpr Index kReport = 1 << 18;  // multiply-adds between reports of the work done

constexpr Index stride_of(Index s) noexcept { return (s + 1 + 3 + 3) / 4 * 4; }

// The row stride of a ring of s + b slots.
constexpr Index block_stride(Index s, Index b) noexcept { return (s + b + 3 + 3) / 4 * 4; }

// Stakes of kWideStake states and more are solved kPivots pivots a block; a multiply-add of the
// block update takes about kBlockShare of the time of one of a pivot at a time (measured).
constexpr Index kWideStake = 9;
constexpr Index kPivots = 4;
constexpr double kBlockShare = 0.44;

Index window_of(Index states, Index s) noexcept { return std::min(s, states); }

// target += f * row on n entries (two distinct rows), then 0 at `own`, the pivot's column.
inline void add_row(double* __restrict target, double f, const double* __restrict row, std::size_t n,
                    std::size_t own) noexcept {
    for (std::size_t o = 0; o < n; ++o) {
        target[o] += f * row[o];
    }
    target[own] = 0.0;
}

// row[0] + ... + row[n - 1], in four interleaved sums.
inline double row_sum(const double* row, std::size_t n) noexcept {
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t o = 0; o < n; ++o) {
        sums[o % 4] += row[o];
    }
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

// Four doubles of a row, added and multiplied lane by lane.
using Lanes = double __attribute__((vector_size(32)));

// The double c of a row of doubles or of groups of 4.
inline double& lane(double* row, Index c) noexcept { return row[c]; }
inline double lane(const double* row, Index c) noexcept { return row[c]; }
template <std::size_t V>
inline double lane(const Lanes (&row)[V], Index c) noexcept {
    return row[c / 4][c % 4];
}
#define CHROMATRAIL_SET_LANE(row, c, x) ((row)[(c) / 4][(c) % 4] = (x))

// The double C of a row of groups of 4 set to +0.0: the bits of its group and a mask, one
// operation where setting a lane takes two.
using Bits = std::int64_t __attribute__((vector_size(32)));
template <Index C, std::size_t V>
[[gnu::always_inline]] inline void clear_lane(Lanes (&row)[V]) noexcept {
    constexpr Bits keep{C % 4 == 0 ? 0 : -1, C % 4 == 1 ? 0 : -1, C % 4 == 2 ? 0 : -1, C % 4 == 3 ? 0 : -1};
    row[C / 4] = reinterpret_cast<Lanes>(reinterpret_cast<Bits>(row[C / 4]) & keep);
}

// The doubles of a frontier, each row on a boundary of 32 bytes (its stride is a multiple of 4).
class Rows {
public:
    explicit Rows(std::size_t n) : buffer_(n + 4) {
        const auto address = reinterpret_cast<std::uintptr_t>(buffer_.data());
        data_ = buffer_.data() + (((32 - address % 32) % 32) / sizeof(double));
    }
    double* operator[](std::size_t offset) noexcept { return data_ + offset; }
    const double* operator[](std::size_t offset) const noexcept { return data_ + offset; }

private:
    std::vector<double> buffer_;
    double* data_;
};

// Fills `block` with the states j, j + 1, ... of a pass's order (at most kBlock of them, up to
// `end`), the top-down pass's from the chain's top; returns how many.
inline Index fetch_states(const States& states, Index n, Index end, bool reversed, Index j, std::vector<State>& block) {
    const Index count = std::min(kBlock, end - j);
    if (reversed) {
        states(n - j - count, count, block.data());
        std::reverse(block.begin(), block.begin() + count);
    } else {
        states(j, count, block.data());
    }
    return count;
}

// One pass in its own order of the states (S: the stake in states when fixed, 0 when not): the bottom-up pass in the
// chain's order, the top-down pass in the reverse order, where +s and -s swap and a zero moves t states up.
struct Moves {
    bool plus = false;
    bool minus = false;
    bool zero = false;
};

template <Index S>
class Pass {
public:
    Pass(const Shape& shape, bool reversed, Index window_first, Index window_size, bool owns_window,
         const States& states)
        : n_(shape.states),
          s_(shape.s),
          zero_step_(reversed ? shape.t : -shape.t),
          window_(window_first),
          end_(window_first + window_size),
          reversed_(reversed),
          owns_window_(owns_window),
          states_(states),
          rows_(static_cast<std::size_t>((shape.s + 1) * stride_of(shape.s))),
          moves_(static_cast<std::size_t>(shape.s + 1)),
          block_(static_cast<std::size_t>(kBlock)) {}

    // The stake in states, the slots and the row stride: constants when S is given.
    Index s() const noexcept {
        if constexpr (S > 0) {
            return S;
        } else {
            return s_;
        }
    }
    Index w() const noexcept { return s() + 1; }
    Index stride() const noexcept { return stride_of(s()); }

    bool done() const noexcept { return pivot_ >= window_; }

    // Pivots that the steady steps may take from here: the state pivot + S is the next to enter
    // and every state entering up to the last of them lies below the window (all of its entries
    // and sums in this pass).
    Index steady() const noexcept {
        if constexpr (S > 0) {
            return next_ == pivot_ + S ? std::max<Index>(0, window_ - S - pivot_) : 0;
        } else {
            return 0;
        }
    }

    // The slot of the next pivot.
    Index phase() const noexcept { return pivot_ % w(); }

    // For the steady steps of a fixed S: for S <= kInRegisters the frontier in local variables,
    // each row in its slot (the state j in slot j mod (S + 1)) with its column slots and sums,
    // and the moves; above, the rows and moves stay in memory (too many to stay in registers)
    // and are updated there 4 doubles at a time. Then the next pivot's value and the next state
    // to enter among those fetched.
    static constexpr Index kInRegisters = 3;
    static constexpr bool kHeld = S <= kInRegisters;
    static constexpr Index kHeldRows = kHeld ? S + 1 : 1;
    struct Frontier {
        double rows[kHeldRows][S + 4];
        Moves moves[kHeldRows];
        double pivot;
        const State* state;
        Index left;  // states fetched from `state` on
        Index next;  // the state at `state`
    };

    [[gnu::always_inline]] void load(Frontier& f) {
        const std::size_t own = slot(pivot_);
        double* pivot_row = row_in(own);
        pivot_row[own] = 0.0;  // what fill left on the diagonal: never read
        // Its row sum plus its entries, with the one its +s move will have on the column of the
        // state that enters before it.
        f.pivot = row_sum(pivot_row, static_cast<std::size_t>(w()) + 1) + (moves_[own].plus ? 18.0 : 0.0);
        if constexpr (kHeld) {
#pragma GCC unroll 16
            for (Index q = 0; q <= S; ++q) {
                const double* row = row_in(static_cast<std::size_t>(q));
#pragma GCC unroll 16
                for (Index o = 0; o < S + 4; ++o) {
                    f.rows[q][o] = row[o];
                }
                f.moves[q] = moves_[static_cast<std::size_t>(q)];
            }
        }
        f.next = next_;
        f.left = 0;
        f.state = nullptr;
        if (next_ >= block_first_ && next_ < block_first_ + block_count_) {
            f.state = block_.data() + (next_ - block_first_);
            f.left = block_first_ + block_count_ - next_;
        }
    }

    [[gnu::always_inline]] void store(const Frontier& f) noexcept {
        if constexpr (kHeld) {
#pragma GCC unroll 16
            for (Index q = 0; q <= S; ++q) {
                double* row = row_in(static_cast<std::size_t>(q));
#pragma GCC unroll 16
                for (Index o = 0; o < S + 4; ++o) {
                    row[o] = f.rows[q][o];
                }
                moves_[static_cast<std::size_t>(q)] = f.moves[q];
            }
        }
        pivot_ += f.next - next_;
        next_ = f.next;
        next_slot_ = slot(next_);
        pivot_slot_ = slot(pivot_);
    }

    // Enters the state pivot + S and eliminates the pivot, whose slot is P, as enter() and
    // eliminate() do, every slot a constant; the next pivot's value from two sums of the rows
    // before this pivot's update (see the top).
    template <Index P>
    [[gnu::always_inline]] void steady_step(Frontier& f) {
        if constexpr (kHeld) {
            held_step<P>(f);
        } else {
            lanes_step<P>(f);
        }
    }

    // The next state to enter, in this pass's moves.
    [[gnu::always_inline]] const State& next_state(Frontier& f) {
        if (f.left == 0) [[unlikely]] {
            fetch(f.next);
            f.state = block_.data();
            f.left = block_count_;
        }
        const State& st = *f.state;
        ++f.state;
        --f.left;
        ++f.next;
        return st;
    }

    template <Index P>
    [[gnu::always_inline]] void held_step(Frontier& f) {
        constexpr Index W = S + 1;
        constexpr Index kWidth = S + 4;
        constexpr Index P1 = (P + 1) % W;  // the next pivot's slot
        constexpr Index E = (P + S) % W;   // the entering state's: the last pivot's
        const State& st = next_state(f);
        const Moves m{reversed_ ? st.down : st.up, reversed_ ? st.up : st.down, st.zero};
        double* in = f.rows[E];
#pragma GCC unroll 16
        for (Index o = 0; o < kWidth; ++o) {
            in[o] = 0.0;
        }
        in[W + kSum] = st.out;
        in[W + kGoal] = st.wins;
        in[W + kSpins] = 37.0;
        f.moves[E] = m;
        // Its row, on the columns below it; its column, on the rows below it that move up to it
        // (a zero's move t states down or up, 0 < t < S, lands on neither the pivot nor itself).
        in[P] = m.minus ? 18.0 : 0.0;
        f.rows[P][E] = f.moves[P].plus ? 18.0 : 0.0;
        if (zero_step_ != 0) {
            const Index zero_at = E + zero_step_ < 0 ? E + zero_step_ + W : E + zero_step_;
            const Index zero_from = E - zero_step_ < 0 ? E - zero_step_ + W : E - zero_step_;
#pragma GCC unroll 16
            for (Index c = 0; c < W; ++c) {
                if (c != P && c != E) {
                    if (zero_step_ < 0) {
                        in[c] = m.zero && c == zero_at ? 1.0 : 0.0;
                    } else {
                        f.rows[c][E] = f.moves[c].zero && c == zero_from ? 1.0 : 0.0;
                    }
                }
            }
        }
        const double inverse = inverse_of(f.pivot);
        double* top = f.rows[P];
        top[P] = 0.0;  // what fill left on the diagonal: never read
        const double* next = f.rows[P1];
        const double first = next[P] * inverse;  // the next pivot's factor
        const double ahead = next_sum<P, P1>(next, f.moves[P1].plus);
        const double rest = next_sum<P, P1>(top, false);
#pragma GCC unroll 16
        for (Index i = 1; i <= S; ++i) {
            double* target = f.rows[(P + i) % W];
            const double factor = target[P] * inverse;
#pragma GCC unroll 16
            for (Index o = 0; o < kWidth; ++o) {
                target[o] += factor * top[o];
            }
            target[P] = 0.0;
        }
        f.pivot = ahead + first * rest;
    }

    // The same on the rows in memory, 4 doubles at a time (each lane the same IEEE operations
    // as a double), every row read and written whole.
    template <Index P>
    [[gnu::always_inline]] void lanes_step(Frontier& f) {
        constexpr Index W = S + 1;
        constexpr Index V = stride_of(S) / 4;
        constexpr Index P1 = (P + 1) % W;
        constexpr Index E = (P + S) % W;
        auto* rows = static_cast<Lanes*>(__builtin_assume_aligned(rows_[0], 32));
        const State& st = next_state(f);
        const Moves m{reversed_ ? st.down : st.up, reversed_ ? st.up : st.down, st.zero};
        moves_[static_cast<std::size_t>(E)] = m;
        const Index zero_at = zero_step_ < 0 ? (E + zero_step_ < 0 ? E + zero_step_ + W : E + zero_step_) : -1;
        // Its row: on the columns below it (a zero's move t states down, 0 < t < S, lands on
        // neither the pivot nor itself), and its sums.
        const auto entering = [&](Index c) {
            if (c == P) return m.minus ? 18.0 : 0.0;
            if (c < W) return m.zero && c == zero_at ? 1.0 : 0.0;
            if (c == W + kSum) return st.out;
            if (c == W + kGoal) return st.wins;
            return c == W + kSpins ? 37.0 : 0.0;
        };
        Lanes top[V]{};
#pragma GCC unroll 4
        for (Index v = 0; v < V; ++v) {
            top[v] = rows[P * V + v];
        }
        CHROMATRAIL_SET_LANE(top, E, moves_[static_cast<std::size_t>(P)].plus ? 18.0 : 0.0);
        CHROMATRAIL_SET_LANE(top, P, 0.0);  // what fill left on the diagonal: never read
        // Its column, on the rows below it that move up to it (a zero's move t states up).
        if (zero_step_ > 0) {
            const Index zero_from = E - zero_step_ < 0 ? E - zero_step_ + W : E - zero_step_;
            if (moves_[static_cast<std::size_t>(zero_from)].zero) {
                Lanes& group = rows[zero_from * V + E / 4];
                Lanes unit{0.0, 0.0, 0.0, 0.0};
                unit[E % 4] = 1.0;
                group += unit;  // its entry there is 0: this column's state has just entered
            }
        }
        const double inverse = inverse_of(f.pivot);
        const double rest = next_sum<P, P1>(top, false);
        double ahead = 0.0;
        double first = 0.0;
#pragma GCC unroll 16
        for (Index i = 1; i <= S; ++i) {
            Lanes* target = rows + ((P + i) % W) * V;
            Lanes row[V]{};
#pragma GCC unroll 4
            for (Index v = 0; v < V; ++v) {
                // The row S after the pivot's is the entering one: made here and stored whole
                // after its update (a row stored in parts and read back whole would wait for
                // the parts to reach the cache).
                row[v] = i == S ? Lanes{entering(4 * v), entering(4 * v + 1), entering(4 * v + 2), entering(4 * v + 3)}
                                : target[v];
            }
            const double factor = lane(row, P) * inverse;
            if (i == 1) {
                first = factor;  // the next pivot's
                ahead = next_sum<P, P1>(row, moves_[static_cast<std::size_t>(P1)].plus);
            }
#pragma GCC unroll 4
            for (Index v = 0; v < V; ++v) {
                row[v] += factor * top[v];
            }
            clear_lane<P>(row);
#pragma GCC unroll 4
            for (Index v = 0; v < V; ++v) {
                target[v] = row[v];
            }
        }
        f.pivot = ahead + first * rest;
    }

    static double inverse_of(double pivot) {
        if (!(pivot > 0.0)) {
            throw std::runtime_error("la partage chain: the elimination lost its pivot");
        }
        return 1.0 / pivot;
    }

    // The sum of a row of the next pivot or this one (slots P1 and P) on the columns of the
    // states after the next, with the row sum (and the entry of the +s move still to come), in
    // two interleaved sums.
    template <Index P, Index P1, typename Row>
    [[gnu::always_inline]] static double next_sum(const Row& row, bool plus) {
        double sums[2] = {lane(row, S + 1 + kSum) + (plus ? 18.0 : 0.0), 0.0};
        Index terms = 0;
#pragma GCC unroll 16
        for (Index c = 0; c <= S; ++c) {
            if (c != P && c != P1) {
                if (terms == 1) {
                    sums[1] = lane(row, c);
                } else {
                    sums[terms % 2] += lane(row, c);
                }
                ++terms;
            }
        }
        return terms > 1 ? sums[0] + sums[1] : sums[0];
    }

    // Enters the states due before the next pivot, and eliminates it.
    void step() {
        const Index k = pivot_;
        const Index due = std::min(k + s(), end_ - 1);
        while (next_ <= due) {
            enter(next_++);
        }
        eliminate(k);
        ++pivot_;
        pivot_slot_ = wrap(pivot_slot_ + 1);
    }

    // Enters the window's states that are still out (all of them when nothing is below it).
    void finish() {
        while (next_ < end_) {
            enter(next_++);
        }
    }

    // Row j of the window (in this pass's order): its column slots, then the sums.
    const double* row(Index j) const noexcept { return rows_[slot(j) * static_cast<std::size_t>(stride())]; }
    double entry(Index j, Index column) const noexcept { return row(j)[slot(column)]; }
    double sums(Index j, Index which) const noexcept { return row(j)[w() + which]; }

    // For the steady interior (steady_runs()): a resting point has the states pivot .. pivot +
    // s - 1 entered and no other; restart() makes one at pivot k of rows written there.
    Index stake() const noexcept { return s(); }
    Index pivot() const noexcept { return pivot_; }
    Index window() const noexcept { return window_; }
    Index chain_states() const noexcept { return n_; }
    Index zero_step() const noexcept { return zero_step_; }
    bool reversed() const noexcept { return reversed_; }
    const States& source() const noexcept { return states_; }
    bool at_rest() const noexcept { return next_ == pivot_ + s(); }
    double* row_of(Index j) noexcept { return row_in(slot(j)); }
    std::size_t column(Index j) const noexcept { return slot(j); }
    std::size_t sums_column() const noexcept { return static_cast<std::size_t>(w()); }
    std::size_t row_width() const noexcept { return static_cast<std::size_t>(stride()); }
    Moves& moves_of(Index j) noexcept { return moves_[slot(j)]; }
    void restart(Index k) {
        pivot_ = k;
        next_ = k + s();
        pivot_slot_ = slot(pivot_);
        next_slot_ = slot(next_);
    }

private:
    std::size_t slot(Index j) const noexcept { return static_cast<std::size_t>(j % w()); }

    // The entry (r, c) of A belongs to this pass unless both are window states another pass holds.
    bool holds(Index r, Index c) const noexcept { return owns_window_ || r < window_ || c < window_; }

    const State& state(Index j) {
        if (j < block_first_ || j >= block_first_ + block_count_) [[unlikely]] {
            fetch(j);
        }
        return block_[static_cast<std::size_t>(j - block_first_)];
    }

    [[gnu::noinline]] void fetch(Index j) {
        block_first_ = j;
        block_count_ = fetch_states(states_, n_, end_, reversed_, j, block_);
    }

    // The slot q wrapped into 0 .. w - 1, for -w <= q < 2 w.
    std::size_t wrap(Index q) const noexcept {
        return static_cast<std::size_t>(q < 0 ? q + w() : q >= w() ? q - w() : q);
    }
    double* row_in(std::size_t q) noexcept { return rows_[q * static_cast<std::size_t>(stride())]; }

    void enter(Index j) {
        const State& st = state(j);
        const Moves m{reversed_ ? st.down : st.up, reversed_ ? st.up : st.down, st.zero};
        const std::size_t q = next_slot_;  // slot(j)
        next_slot_ = wrap(static_cast<Index>(q) + 1);
        const std::size_t below = next_slot_;  // slot(j - s): j - s = j + 1 - w
        const std::size_t zero_at = wrap(static_cast<Index>(q) + zero_step_);
        double* row = row_in(q);
        for (Index o = 0; o < stride(); ++o) {
            row[o] = 0.0;
        }
        moves_[q] = m;
        if (j < window_ || owns_window_) {
            row[w() + kSum] = st.out;
            row[w() + kGoal] = st.wins;
            row[w() + kSpins] = 37.0;
        }
        // Its row, on the columns below it.
        if (m.minus && holds(j, j - s())) row[below] += 18.0;
        if (m.zero && zero_step_ < 0 && holds(j, j + zero_step_)) row[zero_at] += 1.0;
        // Its column, on the rows below it that move up to it.
        if (j - s() >= 0 && moves_[below].plus && holds(j - s(), j)) {
            row_in(below)[q] += 18.0;
        }
        const std::size_t zero_from = wrap(static_cast<Index>(q) - zero_step_);
        if (zero_step_ > 0 && j - zero_step_ >= 0 && moves_[zero_from].zero && holds(j - zero_step_, j)) {
            row_in(zero_from)[q] += 1.0;
        }
    }

    void eliminate(Index k) {
        const std::size_t own = pivot_slot_;
        double* pivot_row = row_in(own);
        const auto width = static_cast<std::size_t>(stride());
        const auto slots = static_cast<std::size_t>(w());
        // The slots and the row sum.
        pivot_row[own] = 0.0;  // what fill left on the diagonal: never read
        const double pivot = row_sum(pivot_row, slots + 1);
        if (!(pivot > 0.0)) {
            throw std::runtime_error("la partage chain: the elimination lost its pivot");
        }
        // Times the reciprocal: one more rounding than a division, still no subtraction.
        const double inverse = 1.0 / pivot;
        const Index rows = std::min(k + s(), next_ - 1) - k;
        std::size_t q = own;
        for (Index i = 0; i < rows; ++i) {
            q = q + 1 == slots ? 0 : q + 1;
            double* target = row_in(q);
            const double a = target[own];
            if (a == 0.0) {
                continue;
            }
            add_row(target, a * inverse, pivot_row, width, own);
        }
    }

    Index n_;
    Index s_;
    Index zero_step_;
    Index window_;
    Index end_;
    bool reversed_;
    bool owns_window_;
    const States& states_;
    Rows rows_;
    std::vector<Moves> moves_;
    std::vector<State> block_;
    Index block_first_ = 0;
    Index block_count_ = 0;
    Index next_ = 0;   // the next state to enter
    Index pivot_ = 0;  // the next state to eliminate
    std::size_t next_slot_ = 0;
    std::size_t pivot_slot_ = 0;
};

// Both passes, a pivot of each in turn (their chains of dependent operations overlap), for at
// most `steps` pivots each. Built also for AVX2 where the processor has it: with contraction
// off, the sums and products are the same IEEE operations either way.
template <Index S>
inline void advance_passes(Pass<S>& bottom, Pass<S>& top, Index steps) {
    for (Index i = 0; i < steps; ++i) {
        const bool bottom_left = !bottom.done();
        const bool top_left = !top.done();
        if (!bottom_left && !top_left) {
            return;
        }
        if (bottom_left) bottom.step();
        if (top_left) top.step();
    }
}

// Calls f(args...) through a pointer the compiler cannot see through: GCC takes a function
// built for several processors for one that cannot throw, and an exception (a lost pivot, the
// callbacks') through a direct call of it would end the process.
template <typename Result, typename... Params, typename... Args>
inline Result call_may_throw(Result (*f)(Params...), Args&&... args) {
    Result (*volatile opaque)(Params...) = f;
    return opaque(std::forward<Args>(args)...);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__GLIBC__)
#define CHROMATRAIL_FRONTIER_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define CHROMATRAIL_FRONTIER_CLONES
#endif
CHROMATRAIL_FRONTIER_CLONES void advance(Pass<1>& bottom, Pass<1>& top, Index steps) {
    advance_passes(bottom, top, steps);
}
CHROMATRAIL_FRONTIER_CLONES void advance(Pass<2>& bottom, Pass<2>& top, Index steps) {
    advance_passes(bottom, top, steps);
}
CHROMATRAIL_FRONTIER_CLONES void advance(Pass<3>& bottom, Pass<3>& top, Index steps) {
    advance_passes(bottom, top, steps);
}
CHROMATRAIL_FRONTIER_CLONES void advance(Pass<4>& bottom, Pass<4>& top, Index steps) {
    advance_passes(bottom, top, steps);
}
CHROMATRAIL_FRONTIER_CLONES void advance(Pass<5>& bottom, Pass<5>& top, Index steps) {
    advance_passes(bottom, top, steps);
}
CHROMATRAIL_FRONTIER_CLONES void advance(Pass<6>& bottom, Pass<6>& top, Index steps) {
    advance_passes(bottom, top, steps);
}
CHROMATRAIL_FRONTIER_CLONES void advance(Pass<7>& bottom, Pass<7>& top, Index steps) {
    advance_passes(bottom, top, steps);
}
CHROMATRAIL_FRONTIER_CLONES void advance(Pass<8>& bottom, Pass<8>& top, Index steps) {
    advance_passes(bottom, top, steps);
}
CHROMATRAIL_FRONTIER_CLONES void advance(Pass<0>& bottom, Pass<0>& top, Index steps) {
    advance_passes(bottom, top, steps);
}

// S + 1 steady steps of one pass from slot 0, or of both in turn (both at slot 0).
template <Index S, Index... P>
[[gnu::always_inline]] inline void steady_round(Pass<S>& one, typename Pass<S>::Frontier& a,
                                                std::integer_sequence<Index, P...> /*slots*/) {
    (one.template steady_step<P>(a), ...);
}
template <Index S, Index... P>
[[gnu::always_inline]] inline void steady_round(Pass<S>& one, typename Pass<S>::Frontier& a, Pass<S>& other,
                                                typename Pass<S>::Frontier& b,
                                                std::integer_sequence<Index, P...> /*slots*/) {
    ((one.template steady_step<P>(a), other.template steady_step<P>(b)), ...);
}

// `count` steady steps of one pass, or of both in turn. The steps up to the first pivot in slot
// 0 (in both passes: one of them goes ahead until their pivots share a slot) and after the last
// round of S + 1 from there are taken as step() takes them; each round, on frontiers in local
// variables, has its slots as constants.
template <Index S>
[[gnu::always_inline]] inline void steady_passes(Pass<S>& one, Pass<S>* other, Index count) {
    constexpr Index W = S + 1;
    constexpr auto slots = std::make_integer_sequence<Index, W>{};
    Index done = 0;
    if (other == nullptr) {
        for (; done < count && one.phase() != 0; ++done) one.step();
        const Index rounds = (count - done) / W;
        if (rounds > 0) {
            typename Pass<S>::Frontier a;
            one.load(a);
            for (Index r = 0; r < rounds; ++r) steady_round(one, a, slots);
            one.store(a);
            done += rounds * W;
        }
        for (; done < count; ++done) one.step();
        return;
    }
    const Index lead = std::min(count, (other->phase() - one.phase() + W) % W);
    for (Index i = 0; i < lead; ++i) one.step();
    done = lead;
    for (; done < count && one.phase() != 0; ++done) {
        one.step();
        other->step();
    }
    const Index rounds = (count - done) / W;
    if (rounds > 0) {
        typename Pass<S>::Frontier a;
        typename Pass<S>::Frontier b;
        one.load(a);
        other->load(b);
        for (Index r = 0; r < rounds; ++r) steady_round(one, a, *other, b, slots);
        one.store(a);
        other->store(b);
        done += rounds * W;
    }
    for (; done < count; ++done) {
        one.step();
        other->step();
    }
    for (Index i = 0; i < lead; ++i) other->step();
}

CHROMATRAIL_FRONTIER_CLONES void steady(Pass<1>& one, Pass<1>* other, Index count) { steady_passes(one, other, count); }
CHROMATRAIL_FRONTIER_CLONES void steady(Pass<2>& one, Pass<2>* other, Index count) { steady_passes(one, other, count); }
CHROMATRAIL_FRONTIER_CLONES void steady(Pass<3>& one, Pass<3>* other, Index count) { steady_passes(one, other, count); }
CHROMATRAIL_FRONTIER_CLONES void steady(Pass<4>& one, Pass<4>* other, Index count) { steady_passes(one, other, count); }
CHROMATRAIL_FRONTIER_CLONES void steady(Pass<5>& one, Pass<5>* other, Index count) { steady_passes(one, other, count); }
CHROMATRAIL_FRONTIER_CLONES void steady(Pass<6>& one, Pass<6>* other, Index count) { steady_passes(one, other, count); }
CHROMATRAIL_FRONTIER_CLONES void steady(Pass<7>& one, Pass<7>* other, Index count) { steady_passes(one, other, count); }
CHROMATRAIL_FRONTIER_CLONES void steady(Pass<8>& one, Pass<8>* other, Index count) { steady_passes(one, other, count); }

// `count` steady pivots of one pass, or of both in turn (a fixed S only: steady() is 0 otherwise).
template <Index S>
void bulk(Pass<S>& one, Pass<S>* other, Index count) {
    if constexpr (S > 0) call_may_throw(static_cast<void (*)(Pass<S>&, Pass<S>*, Index)>(steady), one, other, count);
}

// One pass for the wider stakes, B pivots at a time: a ring of w = s + B rows and columns (the
// state j in slot j mod w), of a fixed stride L when L > 0. The B pivots of a block are
// eliminated first among themselves on a B x B matrix of their entries on each other's columns
// and their sums over the other columns (scalars: the chain from pivot to pivot), then every
// other row takes all B of them in one pass over its entries: B multiply-adds for each load and
// store of a row.
template <Index B, Index L>
class BlockPass {
public:
    BlockPass(const Shape& shape, bool reversed, Index window_first, Index window_size, bool owns_window,
              const States& states)
        : n_(shape.states),
          s_(shape.s),
          w_(shape.s + B),
          stride_(L > 0 ? L : block_stride(shape.s, B)),
          zero_step_(reversed ? shape.t : -shape.t),
          window_(window_first),
          end_(window_first + window_size),
          reversed_(reversed),
          owns_window_(owns_window),
          states_(states),
          rows_(static_cast<std::size_t>(w_ * stride_)),
          moves_(static_cast<std::size_t>(w_)),
          block_(static_cast<std::size_t>(kBlock)),
          mask_(static_cast<std::size_t>(stride_), 0.0),
          index_(static_cast<std::size_t>(stride_)),
          kept_(static_cast<std::size_t>(stride_)) {
        std::fill(mask_.begin(), mask_.begin() + w_ + 1, 1.0);
        for (std::size_t o = 0; o < index_.size(); ++o) {
            index_[o] = static_cast<double>(o);
        }
    }

    bool done() const noexcept { return pivot_ >= window_; }

    // A block's pivots are eliminated in two halves: begin() eliminates the pivots among
    // themselves (the chain of dependent operations), complete() updates every other row and
    // enters the states due before the next block. Both passes begin their blocks, then complete
    // them: the two chains run side by side, and a row's entries written on entering are in
    // memory well before they are read.
    bool pending() const noexcept { return count_ > 0; }

    [[gnu::always_inline]] void begin() {
        const Index count = std::min(B, window_ - pivot_);
        if (count > 0) {
            count_ = count;
            chain_of<B>(count);
        }
    }

    [[gnu::always_inline]] void complete() {
        if (count_ > 0) {
            update_of<B>(count_);
            pivot_ += count_;
            pivot_slot_ = wrap(static_cast<Index>(pivot_slot_) + count_);
            count_ = 0;
        }
        enter_due();
    }

    // Enters the states that the next block's pivots reach.
    [[gnu::always_inline]] void enter_due() {
        const Index due = std::min(pivot_ + std::min(B, window_ - pivot_) - 1 + s_, end_ - 1);
        while (next_ <= due) {
            enter(next_++);
        }
    }

    void finish() {
        while (next_ < end_) {
            enter(next_++);
        }
    }

    const double* row(Index j) const noexcept { return rows_[slot(j) * static_cast<std::size_t>(stride_)]; }
    double entry(Index j, Index column) const noexcept { return row(j)[slot(column)]; }
    double sums(Index j, Index which) const noexcept { return row(j)[w_ + which]; }

    // For the steady interior, as Pass's: a resting point has no block begun.
    Index stake() const noexcept { return s_; }
    Index pivot() const noexcept { return pivot_; }
    Index window() const noexcept { return window_; }
    Index chain_states() const noexcept { return n_; }
    Index zero_step() const noexcept { return zero_step_; }
    bool reversed() const noexcept { return reversed_; }
    const States& source() const noexcept { return states_; }
    bool at_rest() const noexcept { return count_ == 0 && next_ >= pivot_ + s_; }
    double* row_of(Index j) noexcept { return row_in(slot(j)); }
    std::size_t column(Index j) const noexcept { return slot(j); }
    std::size_t sums_column() const noexcept { return static_cast<std::size_t>(w_); }
    std::size_t row_width() const noexcept { return static_cast<std::size_t>(stride_); }
    Moves& moves_of(Index j) noexcept { return moves_[slot(j)]; }
    void restart(Index k) {
        pivot_ = k;
        next_ = k + s_;
        pivot_slot_ = slot(pivot_);
        next_slot_ = slot(next_);
        count_ = 0;
        enter_due();
    }

private:
    std::size_t slot(Index j) const noexcept { return static_cast<std::size_t>(j % w_); }
    bool holds(Index r, Index c) const noexcept { return owns_window_ || r < window_ || c < window_; }

    // The slot q wrapped into 0 .. w - 1, for -w <= q < 2 w.
    std::size_t wrap(Index q) const noexcept { return static_cast<std::size_t>(q < 0 ? q + w_ : q >= w_ ? q - w_ : q); }
    double* row_in(std::size_t q) noexcept { return rows_[q * static_cast<std::size_t>(stride_)]; }

    const State& state(Index j) {
        if (j < block_first_ || j >= block_first_ + block_count_) [[unlikely]] {
            fetch(j);
        }
        return block_[static_cast<std::size_t>(j - block_first_)];
    }

    [[gnu::noinline]] void fetch(Index j) {
        block_first_ = j;
        block_count_ = fetch_states(states_, n_, end_, reversed_, j, block_);
    }

    void enter(Index j) {
        const State& st = state(j);
        const Moves m{reversed_ ? st.down : st.up, reversed_ ? st.up : st.down, st.zero};
        const std::size_t q = next_slot_;  // slot(j)
        next_slot_ = wrap(static_cast<Index>(q) + 1);
        const std::size_t below = wrap(static_cast<Index>(q) - s_);  // slot(j - s)
        const std::size_t zero_at = wrap(static_cast<Index>(q) + zero_step_);
        moves_[q] = m;
        // Its row, on the columns below it, and its sums: written as whole vectors.
        const bool sums = j < window_ || owns_window_;
        fill(row_in(q), below, m.minus && holds(j, j - s_) ? 18.0 : 0.0, zero_at,
             m.zero && zero_step_ < 0 && holds(j, j + zero_step_) ? 1.0 : 0.0, sums ? st.out : 0.0,
             sums ? st.wins : 0.0, sums ? 37.0 : 0.0);
        // Its column, on the rows below it that move up to it.
        if (j - s_ >= 0 && moves_[below].plus && holds(j - s_, j)) {
            row_in(below)[q] += 18.0;
        }
        const std::size_t zero_from = wrap(static_cast<Index>(q) - zero_step_);
        if (zero_step_ > 0 && j - zero_step_ >= 0 && moves_[zero_from].zero && holds(j - zero_step_, j)) {
            row_in(zero_from)[q] += 1.0;
        }
    }

    // A row of zeros but for `down` at slot `below`, `zero` at slot `zero_at` and its three sums.
    void fill(double* row, std::size_t below, double down, std::size_t zero_at, double zero, double out, double wins,
              double spins) const noexcept {
        const std::size_t n = L > 0 ? static_cast<std::size_t>(L) : static_cast<std::size_t>(stride_);
        const auto sum = static_cast<std::size_t>(w_ + kSum);
        for (std::size_t o = 0; o < n; ++o) {
            double x = o == below ? down : 0.0;
            x += o == zero_at ? zero : 0.0;
            x += o == sum ? out : 0.0;
            x += o == sum + 1 ? wins : 0.0;
            x += o == sum + 2 ? spins : 0.0;
            row[o] = x;
        }
    }

    // chain<C>() and update<C>() for C = count, 1 <= count <= B (the last block of a pass may
    // have fewer pivots).
    template <Index C>
    [[gnu::always_inline]] void chain_of(Index count) {
        if constexpr (C > 1) {
            if (count < C) {
                chain_of<C - 1>(count);
                return;
            }
        }
        chain<C>();
    }
    template <Index C>
    [[gnu::always_inline]] void update_of(Index count) {
        if constexpr (C > 1) {
            if (count < C) {
                update_of<C - 1>(count);
                return;
            }
        }
        update<C>();
    }

    // The C pivots among themselves: each pivot's entries on the block's columns and its sum
    // over the others (its row sum and remaining columns) as the pivots before it leave them,
    // its reciprocal, and the pivots' rows taking the pivots before them.
    template <Index C>
    [[gnu::always_inline]] void chain() {
        for (Index r = 0; r < C; ++r) {
            q_[r] = wrap(static_cast<Index>(pivot_slot_) + r);
            pivots_[r] = row_in(q_[r]);
        }
        double rest[C];
        for (Index r = 0; r < C; ++r) {
            for (Index c = 0; c < C; ++c) {
                a_[r][c] = pivots_[r][q_[c]];
            }
        }
        slot_sums<C>(rest);
        double f[C][C];  // [r][b], r > b: the factor of pivot b on pivot r
        double pivot = rest[0];
        for (Index c = 1; c < C; ++c) {
            pivot += a_[0][c];
        }
        for (Index b = 0; b < C; ++b) {
            if (!(pivot > 0.0)) {
                throw std::runtime_error("la partage chain: the elimination lost its pivot");
            }
            inverse_[b] = 1.0 / pivot;
            if (b + 1 < C) {
                // The next pivot, its row sum plus its remaining entries after this pivot, from
                // sums formed before this division: P + (a Q) / pivot.
                double own = rest[b + 1];
                double from = rest[b];
                for (Index c = b + 2; c < C; ++c) {
                    own += a_[b + 1][c];
                    from += a_[b][c];
                }
                pivot = own + (a_[b + 1][b] * from) * inverse_[b];
            }
            for (Index r = b + 1; r < C; ++r) {
                f[r][b] = a_[r][b] * inverse_[b];
                rest[r] += f[r][b] * rest[b];
                for (Index c = b + 1; c < C; ++c) {
                    a_[r][c] += f[r][b] * a_[b][c];
                }
            }
        }
        update_pivots<1, C>(f);
    }

    // Every other row: its factors, then all C pivots in one pass over its entries.
    template <Index C>
    [[gnu::always_inline]] void update() {
        const auto width = static_cast<std::size_t>(stride_);
        const Index others = next_ - pivot_ - C;
        // In locals: the rows' stores cannot change them.
        double a[C][C];
        double inverse[C];
        std::size_t q[C];
        double* pivots[C];
        for (Index b = 0; b < C; ++b) {
            for (Index c = 0; c < C; ++c) {
                a[b][c] = a_[b][c];
            }
            inverse[b] = inverse_[b];
            q[b] = q_[b];
            pivots[b] = pivots_[b];
        }
        std::size_t at = wrap(static_cast<Index>(pivot_slot_) + C);
        for (Index i = 0; i < others; ++i) {
            double* target = row_in(at);
            at = at + 1 == static_cast<std::size_t>(w_) ? 0 : at + 1;
            double g[C];
            for (Index b = 0; b < C; ++b) {
                double x = target[q[b]];
                for (Index c = 0; c < b; ++c) {
                    x += g[c] * a[c][b];
                }
                g[b] = x * inverse[b];
            }
            // The pivots' own columns take whatever their rows hold there, and are cleared after.
            add_rows<C>(target, g, pivots, width);
            for (Index b = 0; b < C; ++b) {
                target[q[b]] = 0.0;
            }
        }
    }

    // Each pivot's column slots and row sum, in four interleaved sums, but for the slots of the
    // C pivots begun (masked out: no store on a row before it is read whole).
    template <Index C>
    [[gnu::always_inline]] void slot_sums(double (&rest)[C]) noexcept {
        const std::size_t n = L > 0 ? static_cast<std::size_t>(L) : static_cast<std::size_t>(stride_);
        const double* __restrict mask = mask_.data();
        const double* __restrict index = index_.data();
        double* __restrict kept = kept_.data();
        const auto first = static_cast<double>(q_[0]);
        const auto slots = static_cast<double>(w_);
        for (std::size_t o = 0; o < n; ++o) {
            // A slot's place after the first pivot's, around the ring (small integers, exact);
            // the row sum's column is past the slots.
            const double after = index[o] - first;
            const double place = after < 0.0 ? after + slots : after;
            kept[o] = (place >= static_cast<double>(C) || index[o] >= slots) ? mask[o] : 0.0;
        }
        double sums[C][4] = {};
        for (std::size_t o = 0; o < n; o += 4) {
            for (Index r = 0; r < C; ++r) {
                const double* __restrict row = pivots_[r];
                for (std::size_t l = 0; l < 4; ++l) {
                    sums[r][l] += kept[o + l] != 0.0 ? row[o + l] : 0.0;
                }
            }
        }
        for (Index r = 0; r < C; ++r) {
            rest[r] = (sums[r][0] + sums[r][1]) + (sums[r][2] + sums[r][3]);
        }
    }

    // Pivot r takes the pivots before it, in order: R .. C - 1.
    template <Index R, Index C>
    [[gnu::always_inline]] void update_pivots(const double (&f)[C][C]) noexcept {
        if constexpr (R < C) {
            add_rows<R>(pivots_[R], f[R], pivots_, static_cast<std::size_t>(stride_));
            update_pivots<R + 1, C>(f);
        }
    }

    // target += f[0] rows[0] + ... + f[K - 1] rows[K - 1], on the stride's entries.
    template <Index K>
    [[gnu::always_inline]] static void add_rows(double* __restrict target, const double* f, double* const* rows,
                                                std::size_t width) noexcept {
        const std::size_t n = L > 0 ? static_cast<std::size_t>(L) : width;
        double factor[K];
        const double* __restrict from[K];
        for (Index b = 0; b < K; ++b) {
            factor[b] = f[b];
            from[b] = rows[b];
        }
        for (std::size_t o = 0; o < n; ++o) {
            double x = target[o];
            for (Index b = 0; b < K; ++b) {
                x += factor[b] * from[b][o];
            }
            target[o] = x;
        }
    }

    Index n_;
    Index s_;
    Index w_;
    Index stride_;
    Index zero_step_;
    Index window_;
    Index end_;
    bool reversed_;
    bool owns_window_;
    const States& states_;
    Rows rows_;
    std::vector<Moves> moves_;
    std::vector<State> block_;
    Index block_first_ = 0;
    Index block_count_ = 0;
    Index next_ = 0;
    Index pivot_ = 0;
    std::size_t next_slot_ = 0;
    std::size_t pivot_slot_ = 0;
    std::vector<double> mask_;   // 1 on the column slots and the row sum, 0 on the other entries
    std::vector<double> index_;  // o at o
    std::vector<double> kept_;   // the mask less the slots of the block begun
    // The block begun: its pivots' slots and rows, their entries on each other's columns as the
    // pivots before them left them ([r][c]), and their reciprocals.
    Index count_ = 0;
    std::size_t q_[B] = {};
    double* pivots_[B] = {};
    double a_[B][B] = {};
    double inverse_[B] = {};
};

// Deep inside the chain every state plays on by all three moves and stops nowhere, and a pass's
// frontier tends to the fixed point of its elimination (engine/steady.hpp). Once the frontier is
// near it, the pass takes its pivots by the right-hand sides alone, with the fixed point's
// factors, up to the first state that does not or to the window; then its frontier is the fixed
// point's with the right-hand sides made, and the elimination takes up again from there.
inline bool plays_on(const State& st) noexcept {
    return st.up && st.down && st.zero && st.out == 0.0 && st.wins == 0.0;
}

// A pass is worth the fixed point's search with kSteadyRun x s states or more still to go, and
// searches at most kSteadyTries times, the next try when half of that is done.
constexpr Index kSteadyRun = 4096;
constexpr int kSteadyTries = 2;
// States from one look at the frontier to the next: kNearAgain a state of stake, at least
// kNearAgainLeast (a look costs about s^2 operations and a few allocations).
constexpr Index kNearAgain = 64;
constexpr Index kNearAgainLeast = 1024;

struct SteadyTries {
    int left = kSteadyTries;
    Index after = 0;  // the first pivot of the next try, or of the run once the fixed point is found
    bool found = false;
    steady::Factors factors;
};

// The frontier is taken up by the fixed point's once the pass's own, closing in on it, lies
// within kClose of it: the values follow the fixed point's factors from there, and what the
// pass's factors would still have given differs by less than kClose / rate in all.
constexpr double kClose = 0x1p-62;

// The pass's frontier by the states' places from its pivot, and its right-hand sides; false
// unless those states play on by all three moves.
template <class P>
bool frontier_of(P& pass, steady::Interior& here, double* goal, double* spins) {
    const Index s = pass.stake();
    const Index k = pass.pivot();
    for (Index i = 0; i < s; ++i) {
        const Moves& m = pass.moves_of(k + i);
        if (!(m.plus && m.minus && m.zero)) {
            return false;
        }
        const double* row = pass.row_of(k + i);
        for (Index c = 0; c < s; ++c) {
            if (c != i) here.at(i, c) = row[pass.column(k + c)];
        }
        const std::size_t sums = pass.sums_column();
        here.sums[static_cast<std::size_t>(i)] = row[sums + kSum];
        goal[i] = row[sums + kGoal];
        spins[i] = row[sums + kSpins];
    }
    return true;
}

// Looks for the fixed point at a resting point of the pass; true when the pass is to run by the
// right-hand sides from here.
template <class P>
bool steady_ready(P& pass, SteadyTries& tries) {
    const Index s = pass.stake();
    const Index k = pass.pivot();
    if (k < tries.after || !pass.at_rest() || (!tries.found && tries.left == 0)) {
        return false;
    }
    if (tries.found) {
        return true;
    }
    // A zero that keeps the balance leaves the walk without drift: its frontier closes in on
    // the fixed point too slowly for it ever to be taken up.
    if (pass.window() - k < kSteadyRun * s || pass.zero_step() == 0) {
        tries.left = 0;  // too short now, and shorter later; or never close enough
        return false;
    }
    steady::Interior here(s, pass.zero_step());
    std::vector<double> values(2 * static_cast<std::size_t>(s));
    if (!frontier_of(pass, here, values.data(), values.data() + s)) {
        return false;
    }
    if (!steady::near(here)) {
        tries.after = k + std::max(kNearAgain * s, kNearAgainLeast);
        return false;
    }
    if (!steady::fixed_point(here, pass.window() - k, tries.factors)) {
        --tries.left;
        tries.after = k + kSteadyRun * s / 2;
        return false;
    }
    const steady::Factors& f = tries.factors;
    const double wait = f.distance > kClose ? std::ceil(std::log(f.distance / kClose) / f.rate) : 0.0;
    tries.left = 0;
    const Index room = pass.window() - k - kSteadyRun * s / 2;  // what a run must leave
    tries.found = wait < static_cast<double>(room);
    tries.after = tries.found ? k + static_cast<Index>(wait) : 0;
    return false;
}

// A pass's run by the right-hand sides: its values at the pivots from the last kBlock or so,
// and the states fetched ahead of them.
template <class P>
class SteadyRun {
public:
    SteadyRun(P& pass, const steady::Factors& factors)
        : pass_(pass),
          factors_(factors),
          s_(pass.stake()),
          pivot_(pass.pivot()),
          goal_(static_cast<std::size_t>(kBlock + s_)),
          spins_(goal_.size()),
          block_(static_cast<std::size_t>(kBlock)) {
        steady::Interior here(s_, pass.zero_step());
        frontier_of(pass, here, goal_.data(), spins_.data());  // at a resting point found to play on
        fetched_ = pivot_ + s_;
        plays_ = fetched_;
    }

    // The pivots the run may take next (their entering states play on), 0 at its end.
    Index ahead() {
        if (base_ == kBlock) {
            std::copy(goal_.begin() + base_, goal_.begin() + base_ + s_, goal_.begin());
            std::copy(spins_.begin() + base_, spins_.begin() + base_ + s_, spins_.begin());
            base_ = 0;
        }
        const Index next = pivot_ + s_;  // the state entering at the next pivot
        if (next == fetched_ && next == plays_ && next < pass_.window()) {
            const Index count =
                fetch_states(pass_.source(), pass_.chain_states(), pass_.window(), pass_.reversed(), next, block_);
            Index run = 0;
            while (run < count && plays_on(block_[static_cast<std::size_t>(run)])) ++run;
            fetched_ = next + count;
            plays_ = next + run;
        }
        const Index count = std::min(kBlock - base_, plays_ - next);
        std::fill(goal_.begin() + base_ + s_, goal_.begin() + base_ + s_ + count, 0.0);
        std::fill(spins_.begin() + base_ + s_, spins_.begin() + base_ + s_ + count, 37.0);
        return count;
    }

    double* goal() noexcept { return goal_.data() + base_; }
    double* spins() noexcept { return spins_.data() + base_; }
    const steady::Factors& factors() const noexcept { return factors_; }

    void took(Index count) noexcept {
        base_ += count;
        pivot_ += count;
    }

    // The fixed point's frontier at the new pivot, with the values made; the pivots taken.
    Index finish() {
        const steady::Interior& fixed = factors_.frontier;
        for (Index i = 0; i < s_; ++i) {
            double* row = pass_.row_of(pivot_ + i);
            std::fill(row, row + pass_.row_width(), 0.0);
            for (Index c = 0; c < s_; ++c) {
                if (c != i) row[pass_.column(pivot_ + c)] = fixed.at(i, c);
            }
            const std::size_t sums = pass_.sums_column();
            row[sums + kSum] = fixed.sums[static_cast<std::size_t>(i)];
            row[sums + kGoal] = goal()[i];
            row[sums + kSpins] = spins()[i];
            pass_.moves_of(pivot_ + i) = Moves{true, true, true};
        }
        const Index taken = pivot_ - pass_.pivot();
        pass_.restart(pivot_);
        return taken;
    }

private:
    P& pass_;
    const steady::Factors& factors_;
    Index s_;
    Index pivot_;
    Index base_ = 0;     // the pivots taken since the values' first place
    Index fetched_ = 0;  // the states fetched end here
    Index plays_ = 0;    // and those that play on
    std::vector<double> goal_;
    std::vector<double> spins_;
    std::vector<State> block_;
};

// At a resting point of the passes: those ready run by the right-hand sides, both in turn while
// both can (their chains from pivot to pivot overlap). A pass waits for the other while that one
// may still find its fixed point.
template <class P>
void steady_runs(P& bottom, SteadyTries& low, P& top, SteadyTries& high, Index per_state, const Work& work,
                 Index& taken) {
    const bool one = steady_ready(bottom, low);
    const bool other = steady_ready(top, high);
    const auto waiting = [](const SteadyTries& tries) { return tries.found || tries.left > 0; };
    if ((!one || waiting(high)) && (!other || waiting(low)) && !(one && other)) {
        return;
    }
    std::optional<SteadyRun<P>> a;
    std::optional<SteadyRun<P>> b;
    if (one) {
        low.found = false;
        a.emplace(bottom, low.factors);
    }
    if (other) {
        high.found = false;
        b.emplace(top, high.factors);
    }
    Index done = 0;  // pivots since the last report of the work
    for (;;) {
        const Index left = a ? a->ahead() : 0;
        const Index right = b ? b->ahead() : 0;
        if (left == 0 && right == 0) break;
        if (left > 0 && right > 0) {
            const Index count = std::min(left, right);
            steady::recur2(a->factors(), a->goal(), a->spins(), b->factors(), b->goal(), b->spins(), count);
            a->took(count);
            b->took(count);
            done += 2 * count;
        } else if (left > 0) {
            steady::recur(a->factors(), a->goal(), a->spins(), left);
            a->took(left);
            done += left;
        } else {
            steady::recur(b->factors(), b->goal(), b->spins(), right);
            b->took(right);
            done += right;
        }
        if (done >= kBlock) {
            if (work) work(done * per_state);
            done = 0;
        }
    }
    if (work && done > 0) work(done * per_state);
    if (a) taken += a->finish();
    if (b) taken += b->finish();
}

// The window's system, by elimination of every state but `keep` (the same operations as a
// pass), and the start's values.
Values solve_window(std::vector<double>& g, Index m, Index keep) {
    const auto um = static_cast<std::size_t>(m);
    const std::size_t width = um + 3;
    std::vector<char> gone(um, 0);
    for (std::size_t k = 0; k < um; ++k) {
        if (static_cast<Index>(k) == keep) {
            continue;
        }
        double* pivot_row = &g[k * width];
        pivot_row[k] = 0.0;
        double pivot = pivot_row[um + kSum];
        for (std::size_t c = 0; c < um; ++c) {
            pivot += pivot_row[c];
        }
        if (!(pivot > 0.0)) {
            throw std::runtime_error("la partage chain: the elimination lost its pivot");
        }
        const double inverse = 1.0 / pivot;
        gone[k] = 1;
        for (std::size_t r = 0; r < um; ++r) {
            double* target = &g[r * width];
            if (gone[r] != 0 || target[k] == 0.0) {
                continue;
            }
            const double f = target[k] * inverse;
            for (std::size_t o = 0; o < width; ++o) {
                target[o] += f * pivot_row[o];
            }
            target[k] = 0.0;
        }
    }
    const double* last = &g[static_cast<std::size_t>(keep) * width];
    const double pivot = last[um + kSum];  // every other state is eliminated: the row sum alone
    if (!(pivot > 0.0)) {
        throw std::runtime_error("la partage chain: the elimination lost its pivot");
    }
    return Values{last[um + kGoal] / pivot, last[um + kSpins] / pivot};
}

}  // namespace

double cost(std::int64_t states, std::int64_t s) noexcept {
    const auto m = static_cast<double>(window_of(states, s));
    const double eliminated = static_cast<double>(states) - m;
    const double window = m * m * (m + 3.0) / 2.0;
    if (s >= kWideStake) {
        // s rows of the block stride a pivot, at the measured time of a block update's
        // multiply-add, and the block's chain and the entering of states.
        const auto rows = static_cast<double>(s * block_stride(s, kPivots));
        return eliminated * (kBlockShare * rows + 2.0 * static_cast<double>(kPerState)) + window;
    }
    const auto stride = static_cast<double>(stride_of(s));
    return eliminated * (static_cast<double>(s + 1) * stride + static_cast<double>(kPerState)) + window;
}

std::int64_t entries(std::int64_t states, std::int64_t s) noexcept {
    const Index m = window_of(states, s);
    // Two frontiers (and for the wider stakes their three masks), their fetched states (three
    // doubles or less each) and the window's system.
    const Index frontiers =
        s >= kWideStake ? 2 * (s + kPivots + 3) * block_stride(s, kPivots) : 2 * (s + 1) * stride_of(s);
    return frontiers + kBlock * 6 + m * (m + 3) + m;
}

namespace {

// The window's system, the sum of what the two passes left on its rows, and the start's values.
template <class P>
Values window_values(const Shape& shape, P& bottom, P& top, const Work& work) {
    bottom.finish();
    top.finish();
    const Index n = shape.states;
    const Index m = window_of(n, shape.s);
    const Index first = std::min(shape.start, n - m);
    const auto um = static_cast<std::size_t>(m);
    const std::size_t width = um + 3;
    std::vector<double> g(um * width);
    for (Index i = 0; i < m; ++i) {
        const Index low = first + i;     // in the bottom pass's order
        const Index high = n - 1 - low;  // in the top pass's order
        double* row = &g[static_cast<std::size_t>(i) * width];
        for (Index j = 0; j < m; ++j) {
            if (j != i) row[j] = bottom.entry(low, first + j) + top.entry(high, n - 1 - (first + j));
        }
        for (Index o = 0; o < 3; ++o) {
            row[um + static_cast<std::size_t>(o)] = bottom.sums(low, o) + top.sums(high, o);
        }
    }
    if (work) work(m * m * (m + 3) / 2);
    return solve_window(g, m, shape.start - first);
}

template <Index S>
Values solve_with(const Shape& shape, const States& states, const Work& work) {
    const Index n = shape.states;
    const Index s = shape.s;
    const Index m = window_of(n, s);
    const Index first = std::min(shape.start, n - m);  // the window: first .. first + m - 1
    Pass<S> bottom(shape, false, first, m, true, states);
    Pass<S> top(shape, true, n - first - m, m, false, states);
    const Index per_step = (s + 1) * stride_of(s) + kPerState;
    const Index steps = std::max<Index>(1, kReport / (2 * per_step));
    SteadyTries bottom_tries;
    SteadyTries top_tries;
    Index taken = 0;
    while (!bottom.done() || !top.done()) {
        if constexpr (S > 0) {
            steady_runs(bottom, bottom_tries, top, top_tries, per_step, work, taken);
        }
        const Index low = std::min(bottom.steady(), steps);
        const Index high = std::min(top.steady(), steps);
        if (low > 0 && high > 0) {
            bulk(bottom, &top, std::min(low, high));
        } else if (low > 0) {
            bulk(bottom, static_cast<Pass<S>*>(nullptr), low);
        } else if (high > 0) {
            bulk(top, static_cast<Pass<S>*>(nullptr), high);
        } else {
            call_may_throw(static_cast<void (*)(Pass<S>&, Pass<S>&, Index)>(advance), bottom, top, S > 0 ? 1 : steps);
        }
        if (work) work(2 * steps * per_step);
    }
    Values values = window_values(shape, bottom, top, work);
    values.steady_states = taken;
    return values;
}

// Both passes of B pivots a block, in turn (their chains from pivot to pivot overlap).
template <Index B, Index L>
CHROMATRAIL_FRONTIER_CLONES Values solve_blocked(const Shape& shape, const States& states, const Work& work) {
    const Index n = shape.states;
    const Index s = shape.s;
    const Index m = window_of(n, s);
    const Index first = std::min(shape.start, n - m);  // the window: first .. first + m - 1
    BlockPass<B, L> bottom(shape, false, first, m, true, states);
    BlockPass<B, L> top(shape, true, n - first - m, m, false, states);
    const Index per_block = B * (s * block_stride(s, B) + kPerState);
    const Index blocks = std::max<Index>(1, kReport / (2 * per_block));
    bottom.enter_due();
    top.enter_due();
    SteadyTries bottom_tries;
    SteadyTries top_tries;
    Index taken = 0;
    bottom.begin();
    top.begin();
    while (bottom.pending() || top.pending()) {
        for (Index i = 0; i < blocks && (bottom.pending() || top.pending()); ++i) {
            bottom.complete();
            top.complete();
            if (i + 1 == blocks) {
                steady_runs(bottom, bottom_tries, top, top_tries, per_block / B, work, taken);
            }
            bottom.begin();
            top.begin();
        }
        if (work) work(2 * blocks * per_block);
    }
    Values values = window_values(shape, bottom, top, work);
    values.steady_states = taken;
    return values;
}

#undef CHROMATRAIL_FRONTIER_CLONES

// Stakes of 9 states and more, by rows of a fixed stride up to 40.
Values solve_wide(const Shape& shape, const States& states, const Work& work) {
    switch (block_stride(shape.s, kPivots)) {
        case 16:
            return call_may_throw(solve_blocked<kPivots, 16>, shape, states, work);
        case 20:
            return call_may_throw(solve_blocked<kPivots, 20>, shape, states, work);
        case 24:
            return call_may_throw(solve_blocked<kPivots, 24>, shape, states, work);
        case 28:
            return call_may_throw(solve_blocked<kPivots, 28>, shape, states, work);
        case 32:
            return call_may_throw(solve_blocked<kPivots, 32>, shape, states, work);
        case 36:
            return call_may_throw(solve_blocked<kPivots, 36>, shape, states, work);
        case 40:
            return call_may_throw(solve_blocked<kPivots, 40>, shape, states, work);
        default:
            return call_may_throw(solve_blocked<kPivots, 0>, shape, states, work);
    }
}

}  // namespace

namespace {

// While the solve runs, numbers below the smallest normal double are taken and made as 0 (the
// processor's flush-to-zero and denormals-are-zero modes), and its callbacks run in the caller's
// own mode. Such a number keeps only a few bits and costs a hundred cycles an operation; it only
// arises on the way to a goal probability below the normal range, which is returned as 0 anyway.
#if defined(__SSE2__) || defined(_M_X64)
class FlushSubnormals {
public:
    FlushSubnormals() noexcept : caller_(_mm_getcsr()) { _mm_setcsr(caller_ | kFlush); }
    ~FlushSubnormals() { _mm_setcsr(caller_); }
    FlushSubnormals(const FlushSubnormals&) = delete;
    FlushSubnormals& operator=(const FlushSubnormals&) = delete;

    // The caller's mode for the life of this object (a callback).
    class Outside {
    public:
        explicit Outside(const FlushSubnormals& solve) noexcept : solve_(_mm_getcsr()) { _mm_setcsr(solve.caller_); }
        ~Outside() { _mm_setcsr(solve_); }
        Outside(const Outside&) = delete;
        Outside& operator=(const Outside&) = delete;

    private:
        unsigned solve_;
    };

private:
    static constexpr unsigned kFlush = 0x8040;  // FTZ and DAZ
    unsigned caller_;
};
#else
class FlushSubnormals {
public:
    struct Outside {
        explicit Outside(const FlushSubnormals&) noexcept {}
    };
};
#endif

}  // namespace

namespace {

Values solve_in_caller_mode(const Shape& shape, const States& states, const Work& work, bool fixed_stake) {
    const FlushSubnormals flush;
    const States outside_states = [&](Index first, Index count, State* out) {
        const FlushSubnormals::Outside caller(flush);
        states(first, count, out);
    };
    Work outside_work;
    if (work) {
        outside_work = [&](Index units) {
            const FlushSubnormals::Outside caller(flush);
            work(units);
        };
    }
    if (!fixed_stake) {
        return solve_with<0>(shape, outside_states, outside_work);
    }
    switch (shape.s) {
        case 1:
            return solve_with<1>(shape, outside_states, outside_work);
        case 2:
            return solve_with<2>(shape, outside_states, outside_work);
        case 3:
            return solve_with<3>(shape, outside_states, outside_work);
        case 4:
            return solve_with<4>(shape, outside_states, outside_work);
        case 5:
            return solve_with<5>(shape, outside_states, outside_work);
        case 6:
            return solve_with<6>(shape, outside_states, outside_work);
        case 7:
            return solve_with<7>(shape, outside_states, outside_work);
        case 8:
            return solve_with<8>(shape, outside_states, outside_work);
        default:
            return solve_wide(shape, outside_states, outside_work);
    }
}

}  // namespace

Values solve(const Shape& shape, const States& states, const Work& work) {
    return solve_in_caller_mode(shape, states, work, true);
}

Values solve_any_stake(const Shape& shape, const States& states, const Work& work) {
    return solve_in_caller_mode(shape, states, work, false);
}

}  // namespace chromatrail::odds::frontier
