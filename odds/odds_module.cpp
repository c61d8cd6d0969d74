// The chromatrail_odds module: exact goal probability, expected session length and costs and
// best base unit of the strategy's flat-stake money management, the session plan over candidate
// base units, and the Wilson interval of a sampled estimate.
//
// Money values are rounded and combined exactly as a simulated run does it, by the engine
// (engine/session.hpp), which then solves the chain in whole cents (engine/odds.hpp), follows
// its distribution spin by spin and weighs the plug-in's sampled search (engine/horizon.hpp).

#include "capi/args.hpp"
#include "capi/entry.hpp"
#include "capi/operators.hpp"
#include "capi/ref.hpp"
#include "capi/without_gil.hpp"
#include "engine/horizon.hpp"
#include "engine/money.hpp"
#include "engine/odds.hpp"
#include "engine/roulette.hpp"
#include "engine/session.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using capi::Ref;
using chromatrail::money::Num;
namespace money = chromatrail::money;
namespace odds = chromatrail::odds;
namespace session = chromatrail::session;

constexpr const char* kSourceName = "odds/odds_module.cpp";

// ---------------------------------------------------------------------------------------
// Money values.
//
// Every money value is rounded as the plug-in rounds it: round(x, 2) through the interpreter,
// that is by the value's own type (a numpy float rounds 7.215 to 7.22, where the exact value
// rounds to 7.21). One rounding per value, made once, serves the checks, the report and the
// solve alike.

// `value` as a plain int or float: TypeError for anything else, ValueError when not finite.
Ref plain_number(PyObject* value, const char* what) {
    if (PyFloat_Check(value)) {
        const double x = PyFloat_AS_DOUBLE(value);
        if (!std::isfinite(x)) {
            PyErr_Format(PyExc_ValueError, "%s must be finite, not %R", what, value);
            throw capi::PyError();
        }
        return capi::steal_or_throw(PyFloat_FromDouble(x));
    }
    if (PyLong_Check(value)) {
        return capi::steal_or_throw(PyNumber_Index(value));  // an exact int, also for bool and other subclasses
    }
    PyErr_Format(PyExc_TypeError, "%s must be an int or a float, not '%.200s'", what, Py_TYPE(value)->tp_name);
    throw capi::PyError();
}

// round(x, 2) as the built-in round makes it: an exact float by the engine (bit for bit the
// same) and an exact int as its own rounding; any other object (a bool, a numpy float, a
// subclass) by the __round__ that round() finds, on its type.
Ref round2(PyObject* x) {
    if (PyFloat_CheckExact(x)) {
        return capi::steal_or_throw(PyFloat_FromDouble(money::round2(PyFloat_AS_DOUBLE(x))));
    }
    if (PyLong_CheckExact(x)) {
        return Ref::new_ref(x);
    }
    Ref name = capi::steal_or_throw(PyUnicode_InternFromString("__round__"));
    PyTypeObject* type = Py_TYPE(x);
    Ref method = Ref::new_ref(_PyType_Lookup(type, name.get()));
    if (!method) {
        PyErr_Format(PyExc_TypeError, "type %.100s doesn't define __round__ method", type->tp_name);
        throw capi::PyError();
    }
    if (const descrgetfunc get = Py_TYPE(method.get())->tp_descr_get) {
        PyObject* function = method.get();
        method = capi::steal_or_throw(get(function, x, reinterpret_cast<PyObject*>(type)));
    }
    Ref two = capi::steal_or_throw(PyLong_FromLong(2));
    PyObject* args[1] = {two.get()};
    return capi::steal_or_throw(PyObject_Vectorcall(method.get(), args, 1, nullptr));
}

// The value as a double; ValueError when it is beyond the money range.
double money_double(PyObject* x, const char* what) {
    double out = PyFloat_AsDouble(x);
    if (out == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
            throw capi::PyError();
        }
        PyErr_Clear();
        out = HUGE_VAL;
    }
    if (!(std::fabs(out) <= odds::kMoneyLimit)) {
        PyErr_Format(PyExc_ValueError, "%s %R is out of range: money values are limited to 1e12", what, x);
        throw capi::PyError();
    }
    return out;
}

// A plain number within the money range as an engine value (an int there fits an int64).
// Reads an int or a float, subclasses included, by its value: no user code runs.
Num as_num(PyObject* plain) noexcept {
    if (PyFloat_Check(plain)) {
        return Num::of_float(PyFloat_AS_DOUBLE(plain));
    }
    return Num::of_int(PyLong_AsLongLong(plain));
}

// What round(x, 2) gave (`rounded`, with `x` named by `what`), as the engine value the solve
// uses: an int or a float within the money range (beyond it, ValueError naming it as
// `range_name`), in whole cents (the solve counts cents; a type whose round leaves more
// decimals plays another game).
Num rounded_amount(PyObject* rounded, const char* what, const char* range_name) {
    if (!PyFloat_Check(rounded) && !PyLong_Check(rounded)) {
        PyErr_Format(PyExc_TypeError, "round(%s, 2) must be an int or a float, not '%.200s'", what,
                     Py_TYPE(rounded)->tp_name);
        throw capi::PyError();
    }
    money_double(rounded, range_name);
    const Num amount = as_num(rounded);
    if (amount.is_float && !(money::round2(amount.d) == amount.d)) {
        PyErr_Format(PyExc_ValueError, "round(%s, 2) gives %R, which is no amount in whole cents", what, rounded);
        throw capi::PyError();
    }
    return amount;
}

// The starting balance, goal and loss limit as a simulated run normalises them: the starting
// balance rounded, the balance (the starting balance rounded once more), the loss limit and
// the goal rounded.
using Session = session::Levels;

Session make_session(PyObject* initial_balance, PyObject* goal, PyObject* max_loss) {
    plain_number(initial_balance, "initial_balance");
    plain_number(goal, "goal");
    plain_number(max_loss, "max_loss");
    Ref initial = round2(initial_balance);
    Ref balance = round2(initial.get());
    Ref rounded_max_loss = round2(max_loss);
    Ref rounded_goal = round2(goal);
    // Each rounded value must lie within the money range.
    const Num initial_amount = rounded_amount(initial.get(), "initial_balance", "initial_balance");
    const Num goal_amount = rounded_amount(rounded_goal.get(), "goal", "goal");
    const Num max_loss_amount = rounded_amount(rounded_max_loss.get(), "max_loss", "max_loss");
    const Num balance_amount = rounded_amount(balance.get(), "round(initial_balance, 2)", "initial_balance");
    return session::levels_of_rounded(initial_amount, balance_amount, max_loss_amount, goal_amount);
}

// The stop levels as doubles are exact: a level within the money range is a float, or an int
// well below 2**53.
void check_levels_finite(const odds::Chain& chain) {
    if (!std::isfinite(chain.loss_level) || !std::isfinite(chain.goal_level)) {
        PyErr_SetString(PyExc_ValueError, "the stop levels of the run are not finite");
        throw capi::PyError();
    }
}

// The live run's la partage refund of a stake, round(0.5 * stake, 2), by the stake's own
// arithmetic and round.
Num la_partage_refund(PyObject* stake, const Num& stake_amount) {
    if (PyFloat_CheckExact(stake) || PyLong_CheckExact(stake)) {
        return chromatrail::roulette::la_partage_refund(stake_amount);
    }
    Ref share = capi::steal_or_throw(PyFloat_FromDouble(chromatrail::roulette::kLaPartageShare));
    Ref half = capi::steal_or_throw(PyNumber_Multiply(share.get(), stake));
    Ref refund = round2(half.get());
    return rounded_amount(refund.get(), "0.5 * stake", "the refund");
}

// The chain of one base unit played with `stake`, its round(base_unit, 2) as made once for it.
// `what` names the base unit in errors.
odds::Chain session_chain(const Session& s, PyObject* base_unit_arg, PyObject* stake, bool la_partage,
                          const char* what) {
    Ref base_unit = plain_number(base_unit_arg, what);
    money_double(base_unit.get(), what);
    const Num stake_amount = rounded_amount(stake, what, "the stake");
    if (!(stake_amount.as_double() > 0.0)) {
        PyErr_Format(PyExc_ValueError, "%s %R rounds to a stake of %R: a run needs a stake above zero", what,
                     base_unit_arg, stake);
        throw capi::PyError();
    }
    // The stake, the live run's refund round(0.5 * stake, 2), and the levels of the stop test.
    const Num refund = la_partage ? la_partage_refund(stake, stake_amount) : Num::of_int(0);
    const session::Stake played = session::stake_of_rounded(s, as_num(base_unit.get()), stake_amount, refund);
    const odds::Chain chain = odds::make_chain(s, played, la_partage);
    check_levels_finite(chain);
    return chain;
}

// Solves the chain with the interpreter's lock released, taken back every few milliseconds of
// work for the signal handlers (KeyboardInterrupt). Throws odds::TooLarge beyond the solver's
// size, std::bad_alloc when its memory cannot be had.
odds::Odds solve_released(const odds::Chain& chain) {
    return capi::without_gil([&chain](const capi::SignalCheck& check_signals) {
        return odds::solve(chain, [&check_signals] { check_signals(); });
    });
}

// The ValueError of a chain beyond the solver's size.
[[noreturn]] void raise_too_large(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    throw capi::PyError();
}

// ---------------------------------------------------------------------------------------
// Callables.

// Each callable's parameters, bound by its declaration (below, with the method table). The
// binding holds every argument for the whole call.

constexpr capi::Parameter kLaPartage{
    .name = "la_partage", .default_text = "False", .keyword_only = true, .truth = true};

// la_partage as bound: Py_True, Py_False, or not given.
bool truth(PyObject* bound) noexcept { return bound == Py_True; }

struct MoneyArgs {
    PyObject* base_unit;
    PyObject* initial_balance;
    PyObject* goal;
    PyObject* max_loss;
    PyObject* la_partage;
    static constexpr std::array parameters{capi::Parameter{"base_unit"}, capi::Parameter{"initial_balance"},
                                           capi::Parameter{"goal"}, capi::Parameter{"max_loss"}, kLaPartage};
};

// The exact odds of one base unit with the money values of `args`.
odds::Odds money_odds(const MoneyArgs& args) {
    const Session session = make_session(args.initial_balance, args.goal, args.max_loss);
    plain_number(args.base_unit, "base_unit");
    Ref stake = round2(args.base_unit);
    const odds::Chain chain = session_chain(session, args.base_unit, stake.get(), truth(args.la_partage), "base_unit");
    try {
        return solve_released(chain);
    } catch (const odds::TooLarge& error) {
        raise_too_large(error.what());
    }
}

Ref goal_probability(const MoneyArgs& args) {
    return capi::steal_or_throw(PyFloat_FromDouble(money_odds(args).goal_probability));
}

Ref expected_spins(const MoneyArgs& args) {
    return capi::steal_or_throw(PyFloat_FromDouble(money_odds(args).expected_spins));
}

Ref expected_staked(const MoneyArgs& args) {
    return capi::steal_or_throw(PyFloat_FromDouble(money_odds(args).expected_staked));
}

Ref expected_loss(const MoneyArgs& args) {
    return capi::steal_or_throw(PyFloat_FromDouble(money_odds(args).expected_loss));
}

struct SearchArgs {
    PyObject* candidates;
    PyObject* initial_balance;
    PyObject* goal;
    PyObject* max_loss;
    PyObject* la_partage;
    static constexpr std::array parameters{capi::Parameter{"candidates"}, capi::Parameter{"initial_balance"},
                                           capi::Parameter{"goal"}, capi::Parameter{"max_loss"}, kLaPartage};
};

// The test that refused a candidate, in the order the search makes them.
enum class Refusal { none, goal, initial_balance, max_loss, stake };

const char* refusal_name(Refusal refusal) noexcept {
    switch (refusal) {
        case Refusal::goal:
            return "goal";
        case Refusal::initial_balance:
            return "initial_balance";
        case Refusal::max_loss:
            return "max_loss";
        case Refusal::stake:
            return "stake";
        case Refusal::none:
            break;
    }
    return nullptr;
}

// The arguments of a search: the money values as given (held by the call's binding), for the
// tests compare the candidates with the unrounded values.
struct Search {
    PyObject* initial_balance = nullptr;
    PyObject* goal = nullptr;
    PyObject* max_loss = nullptr;
    bool la_partage = false;
    Session session;
};

Search make_search(const SearchArgs& args) {
    Search s;
    s.initial_balance = args.initial_balance;
    s.goal = args.goal;
    s.max_loss = args.max_loss;
    s.la_partage = truth(args.la_partage);
    s.session = make_session(s.initial_balance, s.goal, s.max_loss);
    return s;
}

// A candidate is admissible when it is at most the goal, the starting balance and the loss
// limit (in this order; the first failing test decides, equality admits) and round(candidate, 2)
// is more than 0: the plug-in's search estimates exactly these. Returns the refusal, and sets
// `stake` to round(candidate, 2) once that is computed: the stake that is reported and solved.
Refusal admissible(const Search& s, PyObject* candidate, Ref& stake) {
    const std::pair<PyObject*, Refusal> limits[] = {
        {s.goal, Refusal::goal}, {s.initial_balance, Refusal::initial_balance}, {s.max_loss, Refusal::max_loss}};
    for (const auto& [limit, failed] : limits) {
        if (!capi::compare(candidate, Py_LE, limit)) {
            return failed;
        }
    }
    stake = round2(candidate);
    Ref zero = capi::steal_or_throw(PyLong_FromLong(0));
    return capi::compare(stake.get(), Py_GT, zero.get()) ? Refusal::none : Refusal::stake;
}

// Why an admissible candidate was not solved.
struct NotSolved {
    std::string reason;
    bool out_of_memory = false;  // the solve's memory could not be had; otherwise beyond the solver's size
};

// What the walk found for one candidate; its objects are held by the walk while it is visited.
struct Candidate {
    PyObject* value = nullptr;  // the candidate as given
    Refusal refusal = Refusal::none;
    PyObject* stake = nullptr;              // round(candidate, 2), or nullptr before it was computed
    const odds::Odds* odds = nullptr;       // the exact odds of an admissible candidate that was solved
    const NotSolved* not_solved = nullptr;  // why an admissible candidate was not solved
};

// The best candidate of a walk: the first of the highest goal probabilities, a candidate that is
// not admissible counting as 0.0 and one that was not solved not counting; with what its visit
// made (its plan row).
struct Best {
    Ref candidate;
    Ref visited;
    double probability = 0.0;
};

// The exact odds of an admissible candidate, or why it was not solved: beyond the solver's
// size, or out of memory while solving it (the next candidate may well fit).
bool solve_candidate(const odds::Chain& chain, odds::Odds& result, NotSolved& why) {
    try {
        result = solve_released(chain);
        return true;
    } catch (const odds::TooLarge& error) {
        why = NotSolved{error.what(), false};
    } catch (const std::bad_alloc&) {
        why = NotSolved{"out of memory", true};
    }
    return false;
}

// The error of a search whose candidates were none solved: that of the first one.
[[noreturn]] void raise_not_solved(const NotSolved& first) {
    if (first.out_of_memory) {
        PyErr_SetString(PyExc_MemoryError, first.reason.c_str());
        throw capi::PyError();
    }
    raise_too_large(first.reason.c_str());
}

// Walks the candidates once, in order, calling visit(const Candidate&), which returns a Ref
// (possibly empty), for each, and picks the best as the plug-in's search does. An admissible
// candidate beyond the solver's size or out of memory is visited as not solved; when no
// candidate was solved and one was not, its error is raised, as for no candidates at all.
// Whatever user code runs meanwhile (the iterator, the candidates' comparisons and rounding,
// signal handlers during a solve) finds every object the walk uses held by it.
template <class Visit>
Best walk_candidates(PyObject* candidates, const Search& s, const char* function_name, Visit&& visit) {
    Ref iterator = capi::steal_or_throw(PyObject_GetIter(candidates));
    Best best;
    bool solved = false;
    std::optional<NotSolved> first_not_solved;
    for (;;) {
        Ref candidate = Ref::steal(PyIter_Next(iterator.get()));
        if (!candidate) {
            if (PyErr_Occurred()) throw capi::PyError();
            break;
        }
        Ref stake;
        Candidate seen{candidate.get(), admissible(s, candidate.get(), stake), stake.get(), nullptr, nullptr};
        odds::Odds result;
        NotSolved why;
        if (seen.refusal == Refusal::none) {
            const odds::Chain chain = session_chain(s.session, candidate.get(), stake.get(), s.la_partage, "candidate");
            if (solve_candidate(chain, result, why)) {
                seen.odds = &result;
                solved = true;
            } else {
                seen.not_solved = &why;
                if (!first_not_solved) first_not_solved = why;
            }
        }
        Ref visited = visit(seen);
        if (seen.not_solved != nullptr) {
            continue;
        }
        const double probability = seen.odds != nullptr ? seen.odds->goal_probability : 0.0;
        // The first of equal probabilities stays.
        if (!best.candidate || probability > best.probability) {
            best.candidate = std::move(candidate);
            best.visited = std::move(visited);
            best.probability = probability;
        }
    }
    if (!solved && first_not_solved) {
        raise_not_solved(*first_not_solved);
    }
    if (!best.candidate) {
        PyErr_Format(PyExc_ValueError, "%s() candidates is an empty sequence", function_name);
        throw capi::PyError();
    }
    return best;
}

Ref search(const SearchArgs& args) {
    const Search s = make_search(args);
    // The candidates that were not solved, with why, for the warnings after the walk: held here,
    // out of reach of the user code that the warnings run (a candidate's __repr__, a filter).
    std::vector<std::pair<Ref, std::string>> not_solved;
    auto note = [&not_solved](const Candidate& c) {
        if (c.not_solved != nullptr) {
            not_solved.emplace_back(Ref::new_ref(c.value), c.not_solved->reason);
        }
        return Ref();
    };
    const Best best = walk_candidates(args.candidates, s, "optimal_base_unit", note);
    for (const auto& [candidate, why] : not_solved) {
        capi::require(PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                       "candidate %R was not solved and is left out of the search: %s", candidate.get(),
                                       why.c_str()));
    }
    Ref probability = capi::steal_or_throw(PyFloat_FromDouble(best.probability));
    return capi::steal_or_throw(PyTuple_Pack(2, best.candidate.get(), probability.get()));
}

// d[key] = value
void set_item(PyObject* d, const char* key, const Ref& value) {
    capi::require(PyDict_SetItemString(d, key, value.get()));
}

Ref none() noexcept { return Ref::new_ref(Py_None); }

Ref text_or_none(const char* text) { return text ? capi::steal_or_throw(PyUnicode_FromString(text)) : none(); }

Ref float_of(double value) { return capi::steal_or_throw(PyFloat_FromDouble(value)); }

Ref int_of(long long value) { return capi::steal_or_throw(PyLong_FromLongLong(value)); }

Ref bool_of(bool value) noexcept { return Ref::new_ref(value ? Py_True : Py_False); }

Ref float_or_none(const odds::Odds* result, double odds::Odds::*field) {
    return result ? float_of(result->*field) : none();
}

// One row of the plan: the candidate unchanged, whether and why not it is admissible, its
// stake, whether it was solved, and its exact values (the goal probability 0.0 and no other
// values when not admissible, no values at all when not solved).
Ref plan_row(const Candidate& c) {
    Ref row = capi::steal_or_throw(PyDict_New());
    PyObject* d = row.get();
    const char* refused_by = refusal_name(c.refusal);
    set_item(d, "base_unit", Ref::new_ref(c.value));
    set_item(d, "admissible", bool_of(c.refusal == Refusal::none));
    set_item(d, "refused_by", text_or_none(refused_by));
    set_item(d, "best", Ref::new_ref(Py_False));
    set_item(d, "stake", Ref::new_ref(c.stake ? c.stake : Py_None));
    set_item(d, "not_solved", text_or_none(c.not_solved ? c.not_solved->reason.c_str() : nullptr));
    set_item(d, "goal_probability", c.not_solved ? none() : float_of(c.odds ? c.odds->goal_probability : 0.0));
    set_item(d, "expected_spins", float_or_none(c.odds, &odds::Odds::expected_spins));
    set_item(d, "expected_staked", float_or_none(c.odds, &odds::Odds::expected_staked));
    set_item(d, "expected_loss", float_or_none(c.odds, &odds::Odds::expected_loss));
    return row;
}

Ref plan(const SearchArgs& args) {
    const Search s = make_search(args);
    // The rows, held here until the walk is over: the list is made only then, so that no user
    // code run by the walk can empty or change it.
    std::vector<Ref> rows;
    auto add_row = [&rows](const Candidate& c) {
        rows.push_back(plan_row(c));
        return Ref::new_ref(rows.back().get());
    };
    const Best best = walk_candidates(args.candidates, s, "session_plan", add_row);
    capi::require(PyDict_SetItemString(best.visited.get(), "best", Py_True));
    Ref list = capi::steal_or_throw(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), rows[i].release());
    }
    return list;
}

struct WilsonArgs {
    PyObject* successes;
    PyObject* n;
    PyObject* z;  // nullptr when not given
    static constexpr std::array parameters{capi::Parameter{"successes"}, capi::Parameter{"n"},
                                           capi::Parameter{.name = "z", .default_text = "1.96"}};
};

// A whole count: TypeError for what is not an integer.
long long count(PyObject* value, const char* what) {
    if (!PyIndex_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be an integer, not '%.200s'", what, Py_TYPE(value)->tp_name);
        throw capi::PyError();
    }
    Ref exact = capi::steal_or_throw(PyNumber_Index(value));
    int overflow = 0;
    const long long out = PyLong_AsLongLongAndOverflow(exact.get(), &overflow);
    if (out == -1 && PyErr_Occurred()) throw capi::PyError();
    if (overflow != 0 || out < 0 || out > (std::int64_t{1} << 53)) {
        PyErr_Format(PyExc_ValueError, "%s must be from 0 to 2**53, not %R", what, value);
        throw capi::PyError();
    }
    return out;
}

Ref interval(const WilsonArgs& args) {
    const long long successes = count(args.successes, "successes");
    const long long n = count(args.n, "n");
    if (n == 0) {
        PyErr_SetString(PyExc_ValueError, "n must be at least 1: an interval needs at least one run");
        throw capi::PyError();
    }
    if (successes > n) {
        PyErr_Format(PyExc_ValueError, "successes (%lld) cannot exceed n (%lld)", successes, n);
        throw capi::PyError();
    }
    double z = 1.96;
    if (PyObject* z_arg = args.z; z_arg != nullptr) {
        if (!PyFloat_Check(z_arg) && !PyLong_Check(z_arg)) {
            PyErr_Format(PyExc_TypeError, "z must be an int or a float, not '%.200s'", Py_TYPE(z_arg)->tp_name);
            throw capi::PyError();
        }
        z = PyFloat_AsDouble(z_arg);
        if (z == -1.0 && PyErr_Occurred()) throw capi::PyError();
        if (!(std::isfinite(z) && z >= 0.0)) {
            PyErr_Format(PyExc_ValueError, "z must be finite and not negative, not %R", z_arg);
            throw capi::PyError();
        }
    }
    const odds::Interval result = odds::wilson(successes, n, z);
    return capi::steal_or_throw(Py_BuildValue("(dd)", result.low, result.high));
}

// ---------------------------------------------------------------------------------------
// The session in time.

// A real number of seconds: TypeError for what has no float value, ValueError when not finite
// or below `low` (or at it, unless `low_admitted`).
double seconds_value(PyObject* value, const char* what, bool low_admitted) {
    const double x = PyFloat_AsDouble(value);
    if (x == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be a real number, not '%.200s'", what, Py_TYPE(value)->tp_name);
        }
        throw capi::PyError();
    }
    if (!std::isfinite(x) || x < 0.0 || (x == 0.0 && !low_admitted)) {
        PyErr_Format(PyExc_ValueError, "%s must be finite and %s 0, not %R", what, low_admitted ? "at least" : "above",
                     value);
        throw capi::PyError();
    }
    return x;
}

// The spins that end within `seconds` at `per_spin` seconds a spin: int(seconds // per_spin),
// by the values' own floor division (for floats the interpreter's, which is the floor of their
// exact quotient: 0.5 // 0.1 is 4.0, since the double 0.1 is a little above a tenth).
std::int64_t spins_within(PyObject* seconds, PyObject* per_spin) {
    Ref quotient = capi::steal_or_throw(PyNumber_FloorDivide(seconds, per_spin));
    Ref whole = Ref::steal(PyNumber_Long(quotient.get()));
    int overflow = 0;
    long long spins = 0;
    if (!whole) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw capi::PyError();
        PyErr_Clear();  // an infinite quotient
        overflow = 1;
    } else {
        spins = PyLong_AsLongLongAndOverflow(whole.get(), &overflow);
        if (spins == -1 && PyErr_Occurred()) throw capi::PyError();
    }
    if (overflow != 0 || spins < 0 || spins > (std::int64_t{1} << 53)) {
        PyErr_Format(PyExc_ValueError, "seconds %R at %R a spin make %R spins, more than 2**53", seconds, per_spin,
                     quotient.get());
        throw capi::PyError();
    }
    return spins;
}

bool given(PyObject* bound) noexcept { return bound != nullptr && bound != Py_None; }

struct HorizonArgs {
    PyObject* base_unit;
    PyObject* initial_balance;
    PyObject* goal;
    PyObject* max_loss;
    PyObject* spins;
    PyObject* seconds;
    PyObject* seconds_per_spin;
    PyObject* spin_limit;
    PyObject* la_partage;
    static constexpr std::array parameters{
        capi::Parameter{"base_unit"},
        capi::Parameter{"initial_balance"},
        capi::Parameter{"goal"},
        capi::Parameter{"max_loss"},
        capi::Parameter{.name = "spins", .default_text = "None", .keyword_only = true},
        capi::Parameter{.name = "seconds", .default_text = "None", .keyword_only = true},
        capi::Parameter{.name = "seconds_per_spin", .default_text = "None", .keyword_only = true},
        capi::Parameter{.name = "spin_limit", .default_text = "None", .keyword_only = true},
        kLaPartage};
};

Ref list_of(const std::vector<double>& values) {
    Ref list = capi::steal_or_throw(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                        capi::steal_or_throw(PyFloat_FromDouble(values[i])).release());
    }
    return list;
}

constexpr const char* kQuantileNames[] = {"median", "p90", "p99"};
static_assert(std::size(kQuantileNames) == odds::kLengthQuantiles.size());

Ref session_horizon(const HorizonArgs& args) {
    const Session session = make_session(args.initial_balance, args.goal, args.max_loss);
    plain_number(args.base_unit, "base_unit");
    Ref stake = round2(args.base_unit);
    const odds::Chain chain = session_chain(session, args.base_unit, stake.get(), truth(args.la_partage), "base_unit");
    // The budget: spins, or seconds at seconds_per_spin a spin.
    if (given(args.spins) == given(args.seconds)) {
        PyErr_SetString(PyExc_TypeError, "session_horizon() takes the budget as spins or as seconds: one of the two");
        throw capi::PyError();
    }
    std::optional<double> per_spin;
    if (given(args.seconds_per_spin)) {
        per_spin = seconds_value(args.seconds_per_spin, "seconds_per_spin", false);
    }
    std::int64_t budget = 0;
    std::optional<double> budget_seconds;
    if (given(args.spins)) {
        budget = count(args.spins, "spins");
        if (per_spin) budget_seconds = static_cast<double>(budget) * *per_spin;
    } else {
        const double seconds = seconds_value(args.seconds, "seconds", true);
        if (!per_spin) {
            PyErr_SetString(PyExc_TypeError, "session_horizon() takes seconds with seconds_per_spin, the table's pace");
            throw capi::PyError();
        }
        budget = spins_within(args.seconds, args.seconds_per_spin);
        budget_seconds = seconds;
    }
    std::int64_t limit = odds::kFollowToWorkLimit;
    if (given(args.spin_limit)) {
        limit = count(args.spin_limit, "spin_limit");
        if (limit < budget) {
            PyErr_Format(PyExc_ValueError, "spin_limit (%lld) must be at least the budget's spins (%lld)",
                         static_cast<long long>(limit), static_cast<long long>(budget));
            throw capi::PyError();
        }
    }
    odds::Horizon h;
    try {
        h = capi::without_gil([&](const capi::SignalCheck& check_signals) {
            return odds::horizon(chain, budget, limit, [&check_signals] { check_signals(); });
        });
    } catch (const odds::TooLarge& error) {
        raise_too_large(error.what());
    }
    auto seconds_or_none = [](std::optional<double> seconds) { return seconds ? float_of(*seconds) : none(); };
    Ref result = capi::steal_or_throw(PyDict_New());
    PyObject* d = result.get();
    const auto end = static_cast<std::size_t>(budget);
    set_item(d, "base_unit", Ref::new_ref(args.base_unit));
    set_item(d, "stake", Ref::new_ref(stake.get()));
    set_item(d, "spins", int_of(budget));
    set_item(d, "seconds", seconds_or_none(budget_seconds));
    set_item(d, "seconds_per_spin", seconds_or_none(per_spin));
    set_item(d, "goal_reached", float_of(h.goal[end]));
    set_item(d, "loss_limit_reached", float_of(h.loss[end]));
    set_item(d, "still_playing", float_of(h.playing[end]));
    for (std::size_t i = 0; i < odds::kLengthQuantiles.size(); ++i) {
        const std::int64_t q = h.quantiles[i];
        const bool reached = q != odds::kNotReached;
        const std::string name = kQuantileNames[i];
        set_item(d, (name + "_spins").c_str(), reached ? int_of(q) : none());
        set_item(d, (name + "_seconds").c_str(),
                 seconds_or_none(reached && per_spin ? std::optional<double>(static_cast<double>(q) * *per_spin)
                                                     : std::nullopt));
    }
    set_item(d, "spins_followed", int_of(h.followed));
    set_item(d, "states", int_of(h.states));
    set_item(d, "goal_reached_by_spin", list_of(h.goal));
    set_item(d, "loss_limit_reached_by_spin", list_of(h.loss));
    set_item(d, "still_playing_by_spin", list_of(h.playing));
    return result;
}

// The default of `runs`, the estimate's repetition, as the text signature shows it.
constexpr auto kRepetitionText = [] {
    std::array<char, 24> text{};
    char digits[24]{};
    std::size_t n = 0;
    for (long v = session::kRepetition; v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    for (std::size_t i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    return text;
}();

struct ReliabilityArgs {
    PyObject* candidates;
    PyObject* initial_balance;
    PyObject* goal;
    PyObject* max_loss;
    PyObject* la_partage;
    PyObject* runs;  // nullptr when not given
    static constexpr std::array parameters{
        capi::Parameter{"candidates"},
        capi::Parameter{"initial_balance"},
        capi::Parameter{"goal"},
        capi::Parameter{"max_loss"},
        kLaPartage,
        capi::Parameter{.name = "runs", .default_text = kRepetitionText.data(), .keyword_only = true}};
};

Ref reliability(const ReliabilityArgs& args) {
    std::int64_t runs = session::kRepetition;
    if (args.runs != nullptr) {
        runs = count(args.runs, "runs");
        if (runs < 1) {
            PyErr_SetString(PyExc_ValueError, "runs must be at least 1: an estimate needs at least one run");
            throw capi::PyError();
        }
    }
    const SearchArgs search_args{args.candidates, args.initial_balance, args.goal, args.max_loss, args.la_partage};
    const Search s = make_search(search_args);
    // One row per candidate, held here until the walk is over, and what the engine weighs.
    std::vector<Ref> rows;
    std::vector<odds::SearchCandidate> weighed;
    std::optional<std::pair<Ref, NotSolved>> not_solved;
    auto add_row = [&](const Candidate& c) {
        if (c.not_solved != nullptr && !not_solved) {
            not_solved.emplace(Ref::new_ref(c.value), *c.not_solved);
        }
        const double p = c.odds != nullptr ? c.odds->goal_probability : 0.0;
        weighed.push_back(odds::SearchCandidate{c.refusal == Refusal::none, p});
        Ref row = capi::steal_or_throw(PyDict_New());
        const char* refused_by = refusal_name(c.refusal);
        set_item(row.get(), "base_unit", Ref::new_ref(c.value));
        set_item(row.get(), "admissible", bool_of(c.refusal == Refusal::none));
        set_item(row.get(), "refused_by", text_or_none(refused_by));
        set_item(row.get(), "goal_probability", float_of(p));
        rows.push_back(std::move(row));
        return Ref();
    };
    walk_candidates(args.candidates, s, "search_reliability", add_row);
    if (not_solved) {
        const auto& [candidate, why] = *not_solved;
        PyErr_Format(why.out_of_memory ? PyExc_MemoryError : PyExc_ValueError,
                     "candidate %R was not solved, and the search's reliability needs every goal probability: %s",
                     candidate.get(), why.reason.c_str());
        throw capi::PyError();
    }
    odds::Reliability r;
    try {
        r = capi::without_gil([&](const capi::SignalCheck& check_signals) {
            return odds::search_reliability(weighed, runs, [&check_signals] { check_signals(); });
        });
    } catch (const odds::TooLarge& error) {
        raise_too_large(error.what());
    }
    double top = 0.0;
    for (const odds::SearchCandidate& c : weighed) top = std::max(top, c.goal_probability);
    Ref list = capi::steal_or_throw(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        set_item(rows[i].get(), "exact_best", bool_of(weighed[i].goal_probability == top));
        set_item(rows[i].get(), "pick_probability", float_of(r.pick[i]));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), rows[i].release());
    }
    Ref result = capi::steal_or_throw(PyDict_New());
    set_item(result.get(), "runs", int_of(runs));
    set_item(result.get(), "candidates", list);
    set_item(result.get(), "best_picked", float_of(r.best));
    set_item(result.get(), "best_missed", float_of(r.not_best));
    set_item(result.get(), "expected_shortfall_points", float_of(100.0 * r.shortfall));
    return result;
}

// The callables, each declared once: its name, its parameters and its body, from which its
// method table entry, text signature and argument binding follow.

constexpr std::size_t kDocCapacity = 1024;  // the text signature and the summary

constinit capi::Function<MoneyArgs, kDocCapacity> goal_probability_function{
    {"chromatrail_odds.goal_probability", kSourceName, __LINE__},
    goal_probability,
    "Exact probability, from 0 to 1, that a simulated run with these money values reaches the goal.\n"
    "With la_partage, a zero gives half the stake back as the live run rounds it."};

constinit capi::Function<MoneyArgs, kDocCapacity> expected_spins_function{
    {"chromatrail_odds.expected_spins", kSourceName, __LINE__},
    expected_spins,
    "Exact expected number of spins until such a run stops."};

constinit capi::Function<MoneyArgs, kDocCapacity> expected_staked_function{
    {"chromatrail_odds.expected_staked", kSourceName, __LINE__},
    expected_staked,
    "Exact expected total staked until such a run stops: its stake, round(base_unit, 2), times\n"
    "the expected spins."};

constinit capi::Function<MoneyArgs, kDocCapacity> expected_loss_function{
    {"chromatrail_odds.expected_loss", kSourceName, __LINE__},
    expected_loss,
    "Exact expected loss of such a run: the house edge times the expected total staked, that is\n"
    "1/37 of every stake, or with la_partage (stake - refund) / 37 with the refund\n"
    "round(0.5 * stake, 2) as the live run pays it (1/74 of a stake of whole even cents)."};

constinit capi::Function<SearchArgs, kDocCapacity> optimal_base_unit_function{
    {"chromatrail_odds.optimal_base_unit", kSourceName, __LINE__},
    search,
    "The candidate base unit with the highest exact goal probability, and that probability.\n"
    "A candidate above the goal, the starting balance or the loss limit, or whose stake\n"
    "round(candidate, 2) is not above 0, counts as 0.0; among equal probabilities the first\n"
    "candidate wins. A candidate whose la partage chain is beyond the exact solver's size is\n"
    "left out, with a RuntimeWarning; ValueError when no candidate was solved."};

constinit capi::Function<SearchArgs, kDocCapacity> session_plan_function{
    {"chromatrail_odds.session_plan", kSourceName, __LINE__},
    plan,
    "One dict per candidate, in order, with the keys base_unit (the candidate unchanged),\n"
    "admissible, refused_by (None, or the test that refused it: 'goal', 'initial_balance' or\n"
    "'max_loss' when it is above that value, 'stake' when round(candidate, 2) is not above 0),\n"
    "best (the candidate optimal_base_unit returns), stake (round(candidate, 2) once computed),\n"
    "not_solved (None, or why an admissible candidate was not solved: its la partage chain is\n"
    "beyond the exact solver's size), goal_probability (0.0 when not admissible, as the search\n"
    "counts it, None when not solved), and expected_spins, expected_staked and expected_loss\n"
    "(None when not admissible or not solved). The expected loss is the expected loss of one\n"
    "spin, the stake less its la partage refund over 37, times the expected spins."};

constinit capi::Function<WilsonArgs, kDocCapacity> wilson_interval_function{
    {"chromatrail_odds.wilson_interval", kSourceName, __LINE__},
    interval,
    "Wilson score interval (low, high), as fractions, for successes out of n sampled runs."};

constinit capi::Function<HorizonArgs, kDocCapacity> session_horizon_function{
    {"chromatrail_odds.session_horizon", kSourceName, __LINE__},
    session_horizon,
    "The session in time, exactly: within a budget of spins, or of seconds at seconds_per_spin\n"
    "a spin (the spins that end within it), the probabilities goal_reached, loss_limit_reached\n"
    "and still_playing, the same per spin from 0 to the budget (the lists *_by_spin), and the\n"
    "session length's median, 90th and 99th percentiles in spins and, with a pace, in seconds\n"
    "(None when not reached within spins_followed spins: spin_limit, or as far as the work\n"
    "limit allows). states x spins operations; ValueError beyond the limit."};

constinit capi::Function<ReliabilityArgs, kDocCapacity> search_reliability_function{
    {"chromatrail_odds.search_reliability", kSourceName, __LINE__},
    reliability,
    "How far to trust the plug-in's sampled search: each admissible candidate's estimate is a\n"
    "binomial count of runs runs with its exact goal probability, and the search returns the\n"
    "first of the highest percentages (one not admissible holds 0.0). Per candidate the exact\n"
    "probability that it is returned; best_picked and best_missed, that the pick has or has\n"
    "not the highest exact goal probability; expected_shortfall_points, the expected points\n"
    "by which the pick's goal probability falls short of the best one's."};

// clang-format off
PyMethodDef methods[] = {
    capi::method_def<goal_probability_function>(),
    capi::method_def<expected_spins_function>(),
    capi::method_def<expected_staked_function>(),
    capi::method_def<expected_loss_function>(),
    capi::method_def<optimal_base_unit_function>(),
    capi::method_def<session_plan_function>(),
    capi::method_def<wilson_interval_function>(),
    capi::method_def<session_horizon_function>(),
    capi::method_def<search_reliability_function>(),
    {},
};
// clang-format on

// CHROMATRAIL_VERSION is the package's version, given by the build.
int exec_module(PyObject* module) noexcept {
    return PyModule_AddStringConstant(module, "__version__", CHROMATRAIL_VERSION);
}

PyModuleDef_Slot slots[] = {
    {.slot = Py_mod_exec, .value = reinterpret_cast<void*>(exec_module)},
    {.slot = Py_mod_multiple_interpreters, .value = Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {.slot = 0, .value = nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "chromatrail_odds",
    .m_doc =
        "Exact odds of the Chromatrail money management: goal probability, expected spins, best base unit, "
        "session plan, the session in time and the reliability of the plug-in's sampled search.",
    .m_size = 0,
    .m_methods = methods,
    .m_slots = slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_chromatrail_odds() { return PyModuleDef_Init(&module_def); }
