#include "engine/horizon.hpp"

#include "engine/money.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace chromatrail::odds {

namespace {

// A spin's outcomes in 37ths: a colour won (18), a colour lost (18), a zero (1). Each mass is the
// weighed sum divided by 37 once, so that the weights are exact and the roundings fall either
// way: with 18/37 and 1/37 rounded, the whole mass would drift by their rounding at every spin.
constexpr double kColour = 18.0;
constexpr double kWheel = 37.0;

// a * b as a double: exact for the sizes compared with the limits (below 2**53), and beyond
// them still above every limit.
double times(std::int64_t a, std::int64_t b) noexcept { return static_cast<double>(a) * static_cast<double>(b); }

[[noreturn]] void too_large(const char* what, std::int64_t states, std::int64_t spins, double amount, double limit) {
    char message[240];
    std::snprintf(message, sizeof message,
                  "the session's distribution over %lld spins has %lld balance states: %.0f %s, more than the "
                  "exact propagation takes (%.0f)",
                  static_cast<long long>(spins), static_cast<long long>(states), amount, what, limit);
    throw TooLarge(message);
}

// Index ranges [begin, end) of the walk's moves that stay within its states.
struct Range {
    std::int64_t begin = 0;
    std::int64_t end = 0;
};

Range clip(std::int64_t begin, std::int64_t end, std::int64_t states) noexcept {
    return Range{std::max<std::int64_t>(0, begin), std::min(states, end)};
}

// One spin of the walk's distribution: the mass that plays on moves from `from` to `to`, and
// what stops is returned as (goal, loss). Only sums and products of nonnegative numbers.
class Spin {
public:
    explicit Spin(const Walk& w) : w_(w), n_(w.states), zero_plays_(static_cast<std::size_t>(w.states)) {
        for (std::int64_t e = 0; e < n_; ++e) {
            const Walk::Zero z = w.zero[static_cast<std::size_t>(e)];
            zero_plays_[static_cast<std::size_t>(e)] = z == Walk::plays ? 1.0 : 0.0;
            if (z == Walk::to_goal) zero_goal_.push_back(e);
            if (z == Walk::to_loss) zero_loss_.push_back(e);
        }
        // Won spins that reach the goal: from e >= core_end - step; lost ones that stop: e < core_begin + step.
        win_stops_ = clip(w.core_end - w.step, n_, n_);
        loss_stops_ = clip(0, w.core_begin + w.step, n_);
        // Targets j of a won spin from j - step and of a lost one from j + step, within the core.
        from_below_ = clip(std::max(w.core_begin, w.step), std::min(w.core_end, n_ + w.step), n_);
        from_above_ = clip(w.core_begin, std::min(w.core_end, n_ - w.step), n_);
    }

    struct Stopped {
        double goal = 0.0;
        double loss = 0.0;
    };

    Stopped run(const double* from, double* to) const noexcept {
        const std::int64_t s = w_.step;
        const std::int64_t zs = w_.zero_step;
        const double* zp = zero_plays_.data();
        // Where every move into j comes from a state (the bulk), in one pass; elsewhere each
        // move on its own.
        const std::int64_t bulk_begin = std::max(from_below_.begin, from_above_.begin);
        const std::int64_t bulk_end = std::min({from_below_.end, from_above_.end, n_ - zs});
        auto one = [&](std::int64_t j) noexcept {
            double colour = 0.0;
            if (j >= from_below_.begin && j < from_below_.end) colour += from[j - s];
            if (j >= from_above_.begin && j < from_above_.end) colour += from[j + s];
            const double zero = j + zs < n_ ? zp[j + zs] * from[j + zs] : 0.0;
            to[j] = (kColour * colour + zero) / kWheel;
        };
        if (bulk_begin < bulk_end) {
            for (std::int64_t j = 0; j < bulk_begin; ++j) one(j);
            for (std::int64_t j = bulk_begin; j < bulk_end; ++j) {
                to[j] = (kColour * (from[j - s] + from[j + s]) + zp[j + zs] * from[j + zs]) / kWheel;
            }
            for (std::int64_t j = bulk_end; j < n_; ++j) one(j);
        } else {
            for (std::int64_t j = 0; j < n_; ++j) one(j);
        }
        Stopped out;
        double colour = 0.0;
        for (std::int64_t e = win_stops_.begin; e < win_stops_.end; ++e) {
            colour += from[e];
        }
        double zero = 0.0;
        for (const std::int64_t e : zero_goal_) {
            zero += from[e];
        }
        out.goal = (kColour * colour + zero) / kWheel;
        colour = 0.0;
        for (std::int64_t e = loss_stops_.begin; e < loss_stops_.end; ++e) {
            colour += from[e];
        }
        zero = 0.0;
        for (const std::int64_t e : zero_loss_) {
            zero += from[e];
        }
        out.loss = (kColour * colour + zero) / kWheel;
        return out;
    }

    // Operations of one spin, for the checkpoint.
    std::int64_t work() const noexcept {
        return 3 * n_ + (win_stops_.end - win_stops_.begin) + (loss_stops_.end - loss_stops_.begin) +
               static_cast<std::int64_t>(zero_goal_.size() + zero_loss_.size());
    }

private:
    const Walk& w_;
    std::int64_t n_;
    std::vector<double> zero_plays_;  // 1 where a zero plays on, else 0
    std::vector<std::int64_t> zero_goal_;
    std::vector<std::int64_t> zero_loss_;
    Range win_stops_;
    Range loss_stops_;
    Range from_below_;
    Range from_above_;
};

// The sum of nonnegative values, in four running sums.
double sum(const double* x, std::int64_t n) noexcept {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s[0] += x[i];
        s[1] += x[i + 1];
        s[2] += x[i + 2];
        s[3] += x[i + 3];
    }
    for (; i < n; ++i) {
        s[0] += x[i];
    }
    return (s[0] + s[1]) + (s[2] + s[3]);
}

}  // namespace

Horizon horizon(const Chain& chain, std::int64_t budget, std::int64_t spin_limit, const Checkpoint& checkpoint) {
    if (budget < 0) {
        throw std::invalid_argument("the budget of spins must not be negative");
    }
    if (spin_limit != kFollowToWorkLimit && spin_limit < budget) {
        throw std::invalid_argument("the spin limit must be at least the budget");
    }
    const std::int64_t states = walk_states(chain);
    if (budget > kMaxHorizonSpins) {
        too_large("spins of curves", states, budget, static_cast<double>(budget),
                  static_cast<double>(kMaxHorizonSpins));
    }
    // The curves and, per state, two distributions, the zero's mask and the walk.
    const double entries = 3.0 * (static_cast<double>(budget) + 1.0) + 3.5 * static_cast<double>(states);
    if (entries > static_cast<double>(kMaxSolveEntries)) {
        too_large("doubles of memory", states, budget, entries, static_cast<double>(kMaxSolveEntries));
    }
    const auto max_work = static_cast<double>(kMaxHorizonWork);
    if (times(states, budget) > max_work) {
        too_large("state-spins", states, budget, times(states, budget), max_work);
    }
    if (spin_limit != kFollowToWorkLimit && times(states, spin_limit) > max_work) {
        too_large("state-spins", states, spin_limit, times(states, spin_limit), max_work);
    }

    Horizon h;
    h.states = states;
    h.budget = budget;
    const auto curve = static_cast<std::size_t>(budget) + 1;
    h.goal.assign(curve, 0.0);
    h.loss.assign(curve, 0.0);
    h.playing.assign(curve, 0.0);
    if (states == 0) {
        // No spin is played: the starting balance decides, at once.
        const Walk w = walk_of(chain);
        std::fill(w.start_at_goal ? h.goal.begin() : h.loss.begin(), w.start_at_goal ? h.goal.end() : h.loss.end(),
                  1.0);
        h.followed = budget;
        h.quantiles.fill(0);
        return h;
    }
    const std::int64_t limit =
        spin_limit != kFollowToWorkLimit ? spin_limit : std::max(budget, kMaxHorizonWork / states);

    const Walk w = walk_of(chain);
    const Spin spin(w);
    std::vector<double> from(static_cast<std::size_t>(states), 0.0);
    std::vector<double> to(static_cast<std::size_t>(states), 0.0);
    from[static_cast<std::size_t>(w.start)] = 1.0;
    h.playing[0] = 1.0;
    h.quantiles.fill(kNotReached);
    std::size_t found = 0;  // the quantiles are reached in their order
    double goal = 0.0;
    double loss = 0.0;
    Progress work(checkpoint);
    std::int64_t t = 0;
    while (t < limit && (t < budget || found < kLengthQuantiles.size())) {
        const Spin::Stopped stopped = spin.run(from.data(), to.data());
        ++t;
        goal += stopped.goal;
        loss += stopped.loss;
        std::swap(from, to);
        if (t <= budget) {
            const auto ut = static_cast<std::size_t>(t);
            h.goal[ut] = goal;
            h.loss[ut] = loss;
            h.playing[ut] = sum(from.data(), states);
        }
        const double ended = goal + loss;
        while (found < kLengthQuantiles.size() && ended >= kLengthQuantiles[found]) {
            h.quantiles[found++] = t;
        }
        work.add(spin.work() + (t <= budget ? states : 0));
    }
    h.followed = t;
    return h;
}

std::vector<double> binomial_pmf(std::int64_t runs, double p) {
    const auto size = static_cast<std::size_t>(runs) + 1;
    std::vector<double> pmf(size, 0.0);
    if (!(p > 0.0)) {
        pmf.front() = 1.0;
        return pmf;
    }
    if (!(p < 1.0)) {
        pmf.back() = 1.0;
        return pmf;
    }
    // From the mode outward by the ratios of neighbouring terms, then normalised: every term is a
    // product of about |k - mode| ratios, each a few roundings, and the normalising sum is of
    // positive terms only.
    const double n = static_cast<double>(runs);
    const auto mode = static_cast<std::int64_t>(std::min(n, std::floor((n + 1.0) * p)));
    const double odds_up = p / (1.0 - p);
    const double odds_down = (1.0 - p) / p;
    pmf[static_cast<std::size_t>(mode)] = 1.0;
    for (std::int64_t k = mode + 1; k <= runs; ++k) {
        const double prev = pmf[static_cast<std::size_t>(k - 1)];
        const double next = prev * (static_cast<double>(runs - k + 1) / static_cast<double>(k)) * odds_up;
        if (next == 0.0) break;
        pmf[static_cast<std::size_t>(k)] = next;
    }
    for (std::int64_t k = mode - 1; k >= 0; --k) {
        const double prev = pmf[static_cast<std::size_t>(k + 1)];
        const double next = prev * (static_cast<double>(k + 1) / static_cast<double>(runs - k)) * odds_down;
        if (next == 0.0) break;
        pmf[static_cast<std::size_t>(k)] = next;
    }
    const double total = sum(pmf.data(), static_cast<std::int64_t>(size));
    for (double& x : pmf) {
        x /= total;
        if (x < std::numeric_limits<double>::min()) x = 0.0;
    }
    return pmf;
}

Reliability search_reliability(const std::vector<SearchCandidate>& candidates, std::int64_t runs,
                               const Checkpoint& checkpoint) {
    if (candidates.empty()) {
        throw std::invalid_argument("the search needs at least one candidate");
    }
    if (runs < 1) {
        throw std::invalid_argument("an estimate needs at least one run");
    }
    const auto n = static_cast<std::int64_t>(candidates.size());
    const double entries = times(n, runs + 1) * 2.0;
    if (entries > static_cast<double>(kMaxReliabilityEntries)) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "the search's reliability over %lld candidates of %lld runs takes %.0f doubles, more than "
                      "its limit (%lld)",
                      static_cast<long long>(n), static_cast<long long>(runs), entries,
                      static_cast<long long>(kMaxReliabilityEntries));
        throw TooLarge(message);
    }
    Progress work(checkpoint);
    // The counts whose percentages round(count * 100 / runs, 2) are equal form one level, in
    // increasing order: level_end[l] is one past the last count of level l.
    std::vector<std::int64_t> level_end;
    double last = -1.0;
    for (std::int64_t k = 0; k <= runs; ++k) {
        const double percentage = money::round2(static_cast<double>(k * 100) / static_cast<double>(runs));
        if (percentage != last && k > 0) level_end.push_back(k);
        last = percentage;
    }
    level_end.push_back(runs + 1);
    const auto levels = level_end.size();
    const auto un = static_cast<std::size_t>(n);
    // Per candidate and level: the probability of its percentage at that level, and below it.
    std::vector<double> at(un * levels, 0.0);
    std::vector<double> below(un * levels, 0.0);
    for (std::size_t i = 0; i < un; ++i) {
        const SearchCandidate& c = candidates[i];
        const std::vector<double> pmf = binomial_pmf(runs, c.admissible ? c.goal_probability : 0.0);
        double cumulative = 0.0;
        std::int64_t k = 0;
        for (std::size_t l = 0; l < levels; ++l) {
            double mass = 0.0;
            for (; k < level_end[l]; ++k) {
                mass += pmf[static_cast<std::size_t>(k)];
            }
            at[i * levels + l] = mass;
            below[i * levels + l] = cumulative;
            cumulative += mass;
        }
        work.add(2 * (runs + 1));
    }
    // The search returns candidate i at level l when every earlier candidate is below l and
    // every later one at most l.
    Reliability r;
    r.pick.assign(un, 0.0);
    std::vector<double> earlier(un);
    for (std::size_t l = 0; l < levels; ++l) {
        double product = 1.0;
        for (std::size_t i = 0; i < un; ++i) {
            earlier[i] = product;
            product *= below[i * levels + l];
        }
        double later = 1.0;
        for (std::size_t i = un; i-- > 0;) {
            const double mass = at[i * levels + l];
            if (mass > 0.0) r.pick[i] += mass * earlier[i] * later;
            later *= below[i * levels + l] + mass;
        }
        work.add(4 * n);
    }
    double top = 0.0;
    for (const SearchCandidate& c : candidates) {
        if (c.admissible) top = std::max(top, c.goal_probability);
    }
    for (std::size_t i = 0; i < un; ++i) {
        const double value = candidates[i].admissible ? candidates[i].goal_probability : 0.0;
        (value == top ? r.best : r.not_best) += r.pick[i];
        r.shortfall += r.pick[i] * (top - value);
    }
    return r;
}

}  // namespace chromatrail::odds
