// The chromatrail_odds module: exact goal probability, expected session length and costs and
// best base unit of the strategy's flat-stake money management, the session plan over candidate
// base units, and the Wilson interval of a sampled estimate.
//
// Money values are rounded and combined exactly as a simulated run does it, by the engine
// (engine/session.hpp), which then solves the chain in whole cents (engine/odds.hpp).

#include "capi/args.hpp"
#include "capi/entry.hpp"
#include "capi/ref.hpp"
#include "engine/money.hpp"
#include "engine/odds.hpp"
#include "engine/session.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <utility>

namespace {

using capi::Ref;
using chromatrail::money::Num;
namespace money = chromatrail::money;
namespace odds = chromatrail::odds;
namespace session = chromatrail::session;

constexpr const char* kSourceName = "odds/odds_module.cpp";

// ---------------------------------------------------------------------------------------
// Money values.

// `value` as a plain int or float: TypeError for anything else, ValueError when not finite.
Ref plain_number(PyObject* value, const char* what) noexcept {
    if (PyFloat_Check(value)) {
        const double x = PyFloat_AS_DOUBLE(value);
        if (!std::isfinite(x)) {
            PyErr_Format(PyExc_ValueError, "%s must be finite, not %R", what, value);
            return {};
        }
        return Ref::steal(PyFloat_FromDouble(x));
    }
    if (PyLong_Check(value)) {
        return Ref::steal(PyNumber_Index(value));  // an exact int, also for bool and other subclasses
    }
    PyErr_Format(PyExc_TypeError, "%s must be an int or a float, not '%.200s'", what, Py_TYPE(value)->tp_name);
    return {};
}

// round(x, 2) of a plain int or float (an exact int or float: plain_number made it), bit for bit
// the built-in's: an int is its own rounding, a float is rounded by the engine.
Ref round2(PyObject* x) noexcept {
    if (PyFloat_CheckExact(x)) {
        return Ref::steal(PyFloat_FromDouble(money::round2(PyFloat_AS_DOUBLE(x))));
    }
    return Ref::new_ref(x);
}

// A plain number whose rounding lies within the money range, as an engine value: an int there
// is its own rounding and fits an int64.
Num as_num(PyObject* plain) noexcept {
    if (PyFloat_CheckExact(plain)) {
        return Num::of_float(PyFloat_AS_DOUBLE(plain));
    }
    return Num::of_int(PyLong_AsLongLong(plain));
}

// The value as a double; ValueError when it is beyond the money range.
bool money_double(PyObject* x, const char* what, double& out) noexcept {
    out = PyFloat_AsDouble(x);
    if (out == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
            return false;
        }
        PyErr_Clear();
        out = HUGE_VAL;
    }
    if (!(std::fabs(out) <= odds::kMoneyLimit)) {
        PyErr_Format(PyExc_ValueError, "%s %R is out of range: money values are limited to 1e12", what, x);
        return false;
    }
    return true;
}

// The starting balance, goal and loss limit as a simulated run normalises them.
using Session = session::Levels;

bool make_session(PyObject* initial_balance, PyObject* goal, PyObject* max_loss, Session& s) noexcept {
    Ref ib = plain_number(initial_balance, "initial_balance");
    if (!ib) return false;
    Ref g = plain_number(goal, "goal");
    if (!g) return false;
    Ref ml = plain_number(max_loss, "max_loss");
    if (!ml) return false;
    // Each rounded value must lie within the money range.
    Ref initial = round2(ib.get());
    if (!initial) return false;
    Ref rounded_goal = round2(g.get());
    if (!rounded_goal) return false;
    Ref rounded_max_loss = round2(ml.get());
    if (!rounded_max_loss) return false;
    double unused = 0.0;
    if (!money_double(initial.get(), "initial_balance", unused) || !money_double(rounded_goal.get(), "goal", unused) ||
        !money_double(rounded_max_loss.get(), "max_loss", unused)) {
        return false;
    }
    s = session::levels_of(as_num(ib.get()), as_num(g.get()), as_num(ml.get()));
    return true;
}

// The stop levels as doubles are exact: a level within the money range is a float, or an int
// well below 2**53.
bool levels_finite(const odds::Chain& chain) noexcept {
    if (!std::isfinite(chain.loss_level) || !std::isfinite(chain.goal_level)) {
        PyErr_SetString(PyExc_ValueError, "the stop levels of the run are not finite");
        return false;
    }
    return true;
}

// Solves the chain with the interpreter's lock released.
std::optional<odds::Odds> solve_without_lock(const odds::Chain& chain) noexcept {
    enum class Failure { none, too_large, no_memory, other };
    Failure failure = Failure::none;
    char message[256] = {};
    odds::Odds result;
    Py_BEGIN_ALLOW_THREADS try { result = odds::solve(chain); } catch (const odds::TooLarge& error) {
        failure = Failure::too_large;
        PyOS_snprintf(message, sizeof message, "%s", error.what());
    } catch (const std::bad_alloc&) {
        failure = Failure::no_memory;
    } catch (const std::exception& error) {
        failure = Failure::other;
        PyOS_snprintf(message, sizeof message, "%s", error.what());
    } catch (...) {
        failure = Failure::other;
        PyOS_snprintf(message, sizeof message, "%s", "unexpected C++ exception");
    }
    Py_END_ALLOW_THREADS switch (failure) {
        case Failure::none:
            return result;
        case Failure::too_large:
            PyErr_SetString(PyExc_ValueError, message);
            break;
        case Failure::no_memory:
            PyErr_NoMemory();
            break;
        case Failure::other:
            PyErr_SetString(PyExc_SystemError, message);
            break;
    }
    return std::nullopt;
}

// The exact odds of one base unit. `what` names the base unit in errors.
std::optional<odds::Odds> session_odds(const Session& s, PyObject* base_unit_arg, bool la_partage,
                                       const char* what) noexcept {
    Ref base_unit = plain_number(base_unit_arg, what);
    if (!base_unit) return std::nullopt;
    Ref stake = round2(base_unit.get());
    if (!stake) return std::nullopt;
    double base = 0.0;
    double stake_value = 0.0;
    if (!money_double(base_unit.get(), what, base) || !money_double(stake.get(), "the stake", stake_value)) {
        return std::nullopt;
    }
    if (!(stake_value > 0.0)) {
        PyErr_Format(PyExc_ValueError, "%s %R rounds to a stake of %R: a run needs a stake above zero", what,
                     base_unit_arg, stake.get());
        return std::nullopt;
    }
    // The stake, the live run's refund round(0.5 * stake, 2), and the levels of the stop test.
    const odds::Chain chain = odds::make_chain(s, session::stake_of(s, as_num(base_unit.get())), la_partage);
    if (!levels_finite(chain)) {
        return std::nullopt;
    }
    return solve_without_lock(chain);
}

// ---------------------------------------------------------------------------------------
// Callables.

// Each callable's parameters, bound by its declaration (below, with the method table).

constexpr capi::Parameter kLaPartage{"la_partage", 'p', "False", true};

struct MoneyArgs {
    PyObject* base_unit = nullptr;
    PyObject* initial_balance = nullptr;
    PyObject* goal = nullptr;
    PyObject* max_loss = nullptr;
    int la_partage = 0;
    static constexpr std::array parameters{capi::Parameter{"base_unit"}, capi::Parameter{"initial_balance"},
                                           capi::Parameter{"goal"}, capi::Parameter{"max_loss"}, kLaPartage};
};

// The exact odds of one base unit with the money values of `args`.
odds::Odds money_odds(const MoneyArgs& args) {
    Session session;
    if (!make_session(args.initial_balance, args.goal, args.max_loss, session)) {
        throw capi::PyError();
    }
    const std::optional<odds::Odds> result = session_odds(session, args.base_unit, args.la_partage != 0, "base_unit");
    if (!result) {
        throw capi::PyError();
    }
    return *result;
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
    PyObject* candidates = nullptr;
    PyObject* initial_balance = nullptr;
    PyObject* goal = nullptr;
    PyObject* max_loss = nullptr;
    int la_partage = 0;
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

// Truth of a comparison as the interpreter's operator gives it (no identity shortcut): 1, 0,
// or -1 with an exception set.
int compare_truth(PyObject* a, PyObject* b, int op) noexcept {
    Ref answer = Ref::steal(PyObject_RichCompare(a, b, op));
    return answer ? PyObject_IsTrue(answer.get()) : -1;
}

// The arguments of a search, with the built-in round and the constants its tests use.
struct Search {
    PyObject* initial_balance = nullptr;  // as given: the tests compare with the unrounded values
    PyObject* goal = nullptr;
    PyObject* max_loss = nullptr;
    bool la_partage = false;
    Session session;
    Ref round;
    Ref two;
    Ref zero;
};

bool make_search(const SearchArgs& args, Search& s) noexcept {
    s.initial_balance = args.initial_balance;
    s.goal = args.goal;
    s.max_loss = args.max_loss;
    s.la_partage = args.la_partage != 0;
    if (!make_session(s.initial_balance, s.goal, s.max_loss, s.session)) {
        return false;
    }
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins) return false;
    s.round = Ref::steal(PyObject_GetAttrString(builtins.get(), "round"));
    if (!s.round) return false;
    s.two = Ref::steal(PyLong_FromLong(2));
    if (!s.two) return false;
    s.zero = Ref::steal(PyLong_FromLong(0));
    return static_cast<bool>(s.zero);
}

// A candidate is admissible when it is at most the goal, the starting balance and the loss
// limit (in this order; the first failing test decides, equality admits) and round(candidate, 2)
// is more than 0: the plug-in's search estimates exactly these. Sets `refusal`, and `stake` to
// round(candidate, 2) once that is computed; false with an exception set on error.
bool admissible(const Search& s, PyObject* candidate, Refusal& refusal, Ref& stake) noexcept {
    const std::pair<PyObject*, Refusal> limits[] = {
        {s.goal, Refusal::goal}, {s.initial_balance, Refusal::initial_balance}, {s.max_loss, Refusal::max_loss}};
    for (const auto& [limit, failed] : limits) {
        const int ok = compare_truth(candidate, limit, Py_LE);
        if (ok < 0) return false;
        if (ok == 0) {
            refusal = failed;
            return true;
        }
    }
    PyObject* round_args[2] = {candidate, s.two.get()};
    stake = Ref::steal(PyObject_Vectorcall(s.round.get(), round_args, 2, nullptr));
    if (!stake) return false;
    const int positive = compare_truth(stake.get(), s.zero.get(), Py_GT);
    if (positive < 0) return false;
    refusal = positive ? Refusal::none : Refusal::stake;
    return true;
}

// Walks the candidates once, in order: visit(candidate, refusal, stake, odds) for each, with the
// exact odds of an admissible one (nullptr otherwise). Picks the best as the plug-in's search
// does: the first of the highest goal probabilities, a candidate that is not admissible counting
// as 0.0. False with an exception set on error, also for no candidates at all.
template <class Visit>
bool walk_candidates(PyObject* candidates, const Search& s, const char* function_name, Visit&& visit, Ref& best,
                     double& best_probability, Py_ssize_t& best_index) noexcept {
    Ref iterator = Ref::steal(PyObject_GetIter(candidates));
    if (!iterator) return false;
    best_probability = 0.0;
    best_index = -1;
    for (Py_ssize_t index = 0;; ++index) {
        Ref candidate = Ref::steal(PyIter_Next(iterator.get()));
        if (!candidate) {
            if (PyErr_Occurred()) return false;
            break;
        }
        Refusal refusal = Refusal::none;
        Ref stake;
        if (!admissible(s, candidate.get(), refusal, stake)) return false;
        std::optional<odds::Odds> result;
        if (refusal == Refusal::none) {
            result = session_odds(s.session, candidate.get(), s.la_partage, "candidate");
            if (!result) return false;
        }
        const double probability = result ? result->goal_probability : 0.0;
        if (!visit(candidate.get(), refusal, stake.get(), result ? &*result : nullptr)) return false;
        // The first of equal probabilities stays.
        if (!best || probability > best_probability) {
            best = std::move(candidate);
            best_probability = probability;
            best_index = index;
        }
    }
    if (!best) {
        PyErr_Format(PyExc_ValueError, "%s() candidates is an empty sequence", function_name);
        return false;
    }
    return true;
}

Ref search(const SearchArgs& args) noexcept {
    Search s;
    if (!make_search(args, s)) {
        return {};
    }
    Ref best;
    double best_probability = 0.0;
    Py_ssize_t best_index = -1;
    auto ignore = [](PyObject*, Refusal, PyObject*, const odds::Odds*) noexcept { return true; };
    if (!walk_candidates(args.candidates, s, "optimal_base_unit", ignore, best, best_probability, best_index)) {
        return {};
    }
    Ref probability = Ref::steal(PyFloat_FromDouble(best_probability));
    if (!probability) return {};
    return Ref::steal(PyTuple_Pack(2, best.get(), probability.get()));
}

// Sets d[key] = value, taking over the new reference `value` (nullptr: an error already set).
bool set_item(PyObject* d, const char* key, PyObject* value) noexcept {
    Ref owned = Ref::steal(value);
    return owned && PyDict_SetItemString(d, key, owned.get()) == 0;
}

PyObject* float_or_none(const odds::Odds* result, double odds::Odds::*field) noexcept {
    return result ? PyFloat_FromDouble(result->*field) : Py_NewRef(Py_None);
}

// One row of the plan: the candidate unchanged, whether and why not it is admissible, its
// stake, and its exact values (the goal probability 0.0 and no other values when not admissible).
Ref plan_row(PyObject* candidate, Refusal refusal, PyObject* stake, const odds::Odds* result) noexcept {
    Ref row = Ref::steal(PyDict_New());
    if (!row) return {};
    PyObject* d = row.get();
    const char* refused_by = refusal_name(refusal);
    const bool ok = set_item(d, "base_unit", Py_NewRef(candidate)) &&
                    set_item(d, "admissible", PyBool_FromLong(refusal == Refusal::none)) &&
                    set_item(d, "refused_by", refused_by ? PyUnicode_FromString(refused_by) : Py_NewRef(Py_None)) &&
                    set_item(d, "best", Py_NewRef(Py_False)) &&
                    set_item(d, "stake", Py_NewRef(stake ? stake : Py_None)) &&
                    set_item(d, "goal_probability", PyFloat_FromDouble(result ? result->goal_probability : 0.0)) &&
                    set_item(d, "expected_spins", float_or_none(result, &odds::Odds::expected_spins)) &&
                    set_item(d, "expected_staked", float_or_none(result, &odds::Odds::expected_staked)) &&
                    set_item(d, "expected_loss", float_or_none(result, &odds::Odds::expected_loss));
    return ok ? std::move(row) : Ref();
}

Ref plan(const SearchArgs& args) noexcept {
    Search s;
    if (!make_search(args, s)) {
        return {};
    }
    Ref rows = Ref::steal(PyList_New(0));
    if (!rows) return {};
    auto add_row = [&rows](PyObject* candidate, Refusal refusal, PyObject* stake, const odds::Odds* result) noexcept {
        Ref row = plan_row(candidate, refusal, stake, result);
        return row && PyList_Append(rows.get(), row.get()) == 0;
    };
    Ref best;
    double best_probability = 0.0;
    Py_ssize_t best_index = -1;
    if (!walk_candidates(args.candidates, s, "session_plan", add_row, best, best_probability, best_index)) {
        return {};
    }
    // Only this function has seen the list: it holds one row per candidate.
    if (PyDict_SetItemString(PyList_GET_ITEM(rows.get(), best_index), "best", Py_True) != 0) {
        return {};
    }
    return rows;
}

struct WilsonArgs {
    PyObject* successes = nullptr;
    PyObject* n = nullptr;
    PyObject* z = nullptr;
    static constexpr std::array parameters{capi::Parameter{"successes"}, capi::Parameter{"n"},
                                           capi::Parameter{"z", 'O', "1.96"}};
};

// A whole count: TypeError for what is not an integer.
bool count(PyObject* value, const char* what, long long& out) noexcept {
    if (!PyIndex_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be an integer, not '%.200s'", what, Py_TYPE(value)->tp_name);
        return false;
    }
    Ref exact = Ref::steal(PyNumber_Index(value));
    if (!exact) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(exact.get(), &overflow);
    if (out == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || out < 0 || out > (std::int64_t{1} << 53)) {
        PyErr_Format(PyExc_ValueError, "%s must be from 0 to 2**53, not %R", what, value);
        return false;
    }
    return true;
}

Ref interval(const WilsonArgs& args) noexcept {
    long long successes = 0;
    long long n = 0;
    if (!count(args.successes, "successes", successes) || !count(args.n, "n", n)) {
        return {};
    }
    if (n == 0) {
        PyErr_SetString(PyExc_ValueError, "n must be at least 1: an interval needs at least one run");
        return {};
    }
    if (successes > n) {
        PyErr_Format(PyExc_ValueError, "successes (%lld) cannot exceed n (%lld)", successes, n);
        return {};
    }
    double z = 1.96;
    if (PyObject* z_arg = args.z; z_arg != nullptr) {
        if (!PyFloat_Check(z_arg) && !PyLong_Check(z_arg)) {
            PyErr_Format(PyExc_TypeError, "z must be an int or a float, not '%.200s'", Py_TYPE(z_arg)->tp_name);
            return {};
        }
        z = PyFloat_AsDouble(z_arg);
        if (z == -1.0 && PyErr_Occurred()) return {};
        if (!(std::isfinite(z) && z >= 0.0)) {
            PyErr_Format(PyExc_ValueError, "z must be finite and not negative, not %R", z_arg);
            return {};
        }
    }
    const odds::Interval result = odds::wilson(successes, n, z);
    return Ref::steal(Py_BuildValue("(dd)", result.low, result.high));
}

// The callables, each declared once: its name, its parameters and its body, from which its
// method table entry, text signature and argument binding follow.

constinit capi::ParsedFunction<MoneyArgs> goal_probability_function{
    {"chromatrail_odds.goal_probability", kSourceName, __LINE__},
    goal_probability,
    "Exact probability, from 0 to 1, that a simulated run with these money values reaches the goal.\n"
    "With la_partage, a zero gives half the stake back as the live run rounds it."};

constinit capi::ParsedFunction<MoneyArgs> expected_spins_function{
    {"chromatrail_odds.expected_spins", kSourceName, __LINE__},
    expected_spins,
    "Exact expected number of spins until such a run stops."};

constinit capi::ParsedFunction<MoneyArgs> expected_staked_function{
    {"chromatrail_odds.expected_staked", kSourceName, __LINE__},
    expected_staked,
    "Exact expected total staked until such a run stops: its stake, round(base_unit, 2), times\n"
    "the expected spins."};

constinit capi::ParsedFunction<MoneyArgs> expected_loss_function{
    {"chromatrail_odds.expected_loss", kSourceName, __LINE__},
    expected_loss,
    "Exact expected loss of such a run: the house edge times the expected total staked, that is\n"
    "1/37 of every stake, or with la_partage (stake - refund) / 37 with the refund\n"
    "round(0.5 * stake, 2) as the live run pays it (1/74 of a stake of whole even cents)."};

constinit capi::ParsedFunction<SearchArgs> optimal_base_unit_function{
    {"chromatrail_odds.optimal_base_unit", kSourceName, __LINE__},
    search,
    "The candidate base unit with the highest exact goal probability, and that probability.\n"
    "A candidate above the goal, the starting balance or the loss limit, or whose stake\n"
    "round(candidate, 2) is not above 0, counts as 0.0; among equal probabilities the first\n"
    "candidate wins."};

constinit capi::ParsedFunction<SearchArgs> session_plan_function{
    {"chromatrail_odds.session_plan", kSourceName, __LINE__},
    plan,
    "One dict per candidate, in order, with the keys base_unit (the candidate unchanged),\n"
    "admissible, refused_by (None, or the test that refused it: 'goal', 'initial_balance' or\n"
    "'max_loss' when it is above that value, 'stake' when round(candidate, 2) is not above 0),\n"
    "best (the candidate optimal_base_unit returns), stake (round(candidate, 2) once computed),\n"
    "goal_probability (0.0 when not admissible, as the search counts it), and expected_spins,\n"
    "expected_staked and expected_loss (None when not admissible). The expected loss is the\n"
    "expected loss of one spin, the stake less its la partage refund over 37, times the\n"
    "expected spins."};

constinit capi::ParsedFunction<WilsonArgs> wilson_interval_function{
    {"chromatrail_odds.wilson_interval", kSourceName, __LINE__},
    interval,
    "Wilson score interval (low, high), as fractions, for successes out of n sampled runs."};

// clang-format off
PyMethodDef methods[] = {
    capi::method_def<goal_probability_function>(),
    capi::method_def<expected_spins_function>(),
    capi::method_def<expected_staked_function>(),
    capi::method_def<expected_loss_function>(),
    capi::method_def<optimal_base_unit_function>(),
    capi::method_def<session_plan_function>(),
    capi::method_def<wilson_interval_function>(),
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
        "session plan.",
    .m_size = 0,
    .m_methods = methods,
    .m_slots = slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_chromatrail_odds() { return PyModuleDef_Init(&module_def); }
