// The chromatrail_odds module: exact goal probability, expected session length and costs and
// best base unit of the strategy's flat-stake money management, the session plan over candidate
// base units, and the Wilson interval of a sampled estimate.
//
// Money values go through the interpreter's own arithmetic and round() exactly as a simulated
// run does; the chain itself is then solved in whole cents by odds_math.

#include "capi/args.hpp"
#include "capi/entry.hpp"
#include "capi/ref.hpp"
#include "odds/odds_math.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <utility>

namespace {

using capi::Ref;

constexpr const char* kSourceName = "odds/odds_module.cpp";

// Money beyond this (in the currency's units) would leave whole cents behind in a double.
constexpr double kMoneyLimit = 1e12;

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

// round(x, 2), as the built-in does it for a plain int or float.
Ref round2(PyObject* x) noexcept { return Ref::steal(PyObject_CallMethod(x, "__round__", "i", 2)); }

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
    if (!(std::fabs(out) <= kMoneyLimit)) {
        PyErr_Format(PyExc_ValueError, "%s %R is out of range: money values are limited to 1e12", what, x);
        return false;
    }
    return true;
}

// A 2-decimal value in whole cents.
std::int64_t cents(double rounded) noexcept { return static_cast<std::int64_t>(std::nearbyint(rounded * 100.0)); }

// The starting balance, goal and loss limit as a simulated run normalises them.
struct Session {
    Ref initial;       // round(initial_balance, 2)
    Ref goal;          // round(goal, 2)
    Ref max_loss;      // round(max_loss, 2)
    Ref loss_base;     // initial - max_loss: the loss floor, to which the stop test adds the base unit
    Ref goal_balance;  // initial + goal
    std::int64_t initial_cents = 0;
};

bool make_session(PyObject* initial_balance, PyObject* goal, PyObject* max_loss, Session& s) noexcept {
    Ref ib = plain_number(initial_balance, "initial_balance");
    if (!ib) return false;
    Ref g = plain_number(goal, "goal");
    if (!g) return false;
    Ref ml = plain_number(max_loss, "max_loss");
    if (!ml) return false;
    // In the run's order: the starting balance, the balance (rounded once more), the loss limit, the goal.
    s.initial = round2(ib.get());
    if (!s.initial) return false;
    Ref balance = round2(s.initial.get());
    if (!balance) return false;
    s.max_loss = round2(ml.get());
    if (!s.max_loss) return false;
    s.goal = round2(g.get());
    if (!s.goal) return false;
    double initial = 0.0;
    double unused = 0.0;
    if (!money_double(s.initial.get(), "initial_balance", initial) || !money_double(s.goal.get(), "goal", unused) ||
        !money_double(s.max_loss.get(), "max_loss", unused)) {
        return false;
    }
    s.initial_cents = cents(initial);
    s.loss_base = Ref::steal(PyNumber_Subtract(s.initial.get(), s.max_loss.get()));
    if (!s.loss_base) return false;
    s.goal_balance = Ref::steal(PyNumber_Add(s.initial.get(), s.goal.get()));
    return static_cast<bool>(s.goal_balance);
}

// A stop level as a double: exact, since a level within the money range is a float, or an int
// well below 2**53.
bool level_double(PyObject* level, double& out) noexcept {
    out = PyFloat_AsDouble(level);
    if (out == -1.0 && PyErr_Occurred()) {
        return false;
    }
    if (!std::isfinite(out)) {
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
    odds::Chain chain;
    chain.stake = cents(stake_value);
    chain.la_partage = la_partage;
    if (la_partage) {
        // The live run's refund: round(0.5 * stake, 2).
        Ref half = Ref::steal(PyFloat_FromDouble(0.5));
        if (!half) return std::nullopt;
        Ref product = Ref::steal(PyNumber_Multiply(half.get(), stake.get()));
        if (!product) return std::nullopt;
        Ref refund = round2(product.get());
        if (!refund) return std::nullopt;
        const double refund_value = PyFloat_AsDouble(refund.get());
        if (refund_value == -1.0 && PyErr_Occurred()) return std::nullopt;
        chain.refund = cents(refund_value);
    }
    // The run plays while balance >= initial - max_loss + base_unit and balance < initial + goal.
    Ref loss_level = Ref::steal(PyNumber_Add(s.loss_base.get(), base_unit.get()));
    if (!loss_level) return std::nullopt;
    chain.initial = s.initial_cents;
    if (!level_double(loss_level.get(), chain.loss_level) || !level_double(s.goal_balance.get(), chain.goal_level)) {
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
