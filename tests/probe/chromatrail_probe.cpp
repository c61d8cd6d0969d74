// _chromatrail_probe: a test-only module that exposes the number engine (engine/) and the
// simulated run of Chromatrail (strategy/money_py.hpp, strategy/simulation.hpp) so that tests
// can compare them with the interpreter. Built only with CHROMATRAIL_TEST_PROBES=ON; never
// shipped.
//
//   round2(x: float) -> float            round(x, 2) as the engine computes it
//   is_red(value) -> bool                the membership test of a spin result
//   to_cents(x: float) -> int | None     n with x == of_cents(n) within the whole-cents range
//   cents_level(x: float) -> int         the held smallest n with of_cents(n) >= x
//   CENTS_LIMIT: int                     the whole-cents range, |n| <= CENTS_LIMIT
//   is_red_number(n: int) -> bool        the engine's bit test of a number (int64)
//   RED_NUMBERS, BLACK_NUMBERS: tuple    the engine's red and black numbers, RED_MASK: int
//   session_levels(base_unit, initial_balance, goal, max_loss) -> dict
//       the engine's rounded inputs and levels (engine/session.hpp) of fast-path values
//   simulate(spin, base_unit, initial_balance, goal, max_loss, general)
//       -> (reached, final balance, "fast" | "general")
//       one simulated run with `spin()` as the spin source; general=True forces the
//       general path on the same inputs.
//   la_partage_odds(base_unit, initial_balance, goal, max_loss, method)
//       -> (goal probability, expected spins) of the la partage chain of fast-path values, solved
//       by `method`: "cheapest", "banded", "classes" or "frontier" (engine/odds.hpp); ValueError when the
//       chain is beyond that method's size.
//   frontier_solve(states, s, t, start, kernels) -> (goal probability, expected spins, steady)
//       the frontier solve (engine/frontier.hpp) of a chain given state by state as tuples
//       (up, down, zero, out, wins); kernels=False takes the steps of any stake in place of the
//       kernels of a fixed one (and no steady interior). `steady`: the pivots the right-hand
//       sides took alone. ValueError for what the solve refuses.
//   la_partage_states(base_unit, initial_balance, goal, max_loss, fill) -> [(up, down, zero, out, wins)]
//       the la partage chain's states as its frontier solve takes them (engine/odds.hpp), made by
//       the fill that finds the runs of the stop test once (fill=True) or by each state's own test.
//   arithmetic_floor(count) -> (division ns, multiply-add ns)
//       the latency of one division in a chain of `count` dependent ones, and the time of one
//       multiply-add (row += f * other row) in a kernel of rows that stay in the cache, built
//       as the engine's solves are: the floor of the frontier solve, for the benchmark.
//   bare_calls(function, count) -> None
//       calls function() `count` times, by vectorcall with no arguments as the spin loops
//       call the spin source, and drops each result: what the calls alone cost, for the
//       benchmark of the off-line tools.

#include "capi/args.hpp"
#include "capi/call.hpp"
#include "capi/entry.hpp"
#include "capi/module_guard.hpp"
#include "capi/operators.hpp"
#include "capi/ref.hpp"
#include "engine/frontier.hpp"
#include "engine/money.hpp"
#include "engine/odds.hpp"
#include "engine/roulette.hpp"
#include "engine/session.hpp"
#include "strategy/callables.hpp"
#include "strategy/money_py.hpp"
#include "strategy/simulation.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using capi::Ref;
using capi::require;
using capi::steal_or_throw;
using chromatrail::money::Num;
namespace sim = chromatrail::sim;
namespace money = chromatrail::money;
namespace roulette = chromatrail::roulette;
namespace session = chromatrail::session;

constexpr const char* kModuleName = "_chromatrail_probe";
constexpr const char* kSourceName = "tests/probe/chromatrail_probe.cpp";

// What the simulated run needs of the interpreter: the builtin round at load, the ints 2 and 0
// and the tuple of the red numbers.
struct State {
    Ref round;
    Ref two;
    Ref zero;
    Ref red_numbers;
};

constinit capi::ModuleGuard<State> guard(kModuleName);

sim::Env env(const State& s) noexcept {
    return sim::Env{s.round.get(), s.two.get(), s.zero.get(), PySequence_Fast_ITEMS(s.red_numbers.get()),
                    sim::is_interpreters_round(s.round.get())};
}

// `value` as a double: TypeError unless it is a float.
double float_value(PyObject* value) {
    if (!PyFloat_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "a float is required");
        throw capi::PyError();
    }
    return PyFloat_AS_DOUBLE(value);
}

Ref bool_of(bool value) noexcept { return Ref::new_ref(value ? Py_True : Py_False); }

struct FloatArgs {
    PyObject* x;
    static constexpr std::array names{"x"};
};

Ref round2(const FloatArgs& args) { return steal_or_throw(PyFloat_FromDouble(money::round2(float_value(args.x)))); }

Ref to_cents(const FloatArgs& args) {
    const std::optional<std::int64_t> cents = money::to_cents(float_value(args.x));
    return cents ? steal_or_throw(PyLong_FromLongLong(*cents)) : Ref::new_ref(Py_None);
}

Ref cents_level(const FloatArgs& args) {
    const double x = float_value(args.x);
    if (std::isnan(x)) {
        PyErr_SetString(PyExc_ValueError, "no cents level of NaN");
        throw capi::PyError();
    }
    return steal_or_throw(PyLong_FromLongLong(money::cents_level(x)));
}

struct ValueArgs {
    PyObject* value;
    static constexpr std::array names{"value"};
};

Ref is_red(const ValueArgs& args) {
    return bool_of(money::is_red(args.value, PySequence_Fast_ITEMS(guard.state().red_numbers.get())));
}

struct NumberArgs {
    PyObject* n;
    static constexpr std::array names{"n"};
};

Ref is_red_number(const NumberArgs& args) {
    const long long n = PyLong_AsLongLong(args.n);
    if (n == -1 && PyErr_Occurred()) {
        throw capi::PyError();
    }
    return bool_of(roulette::is_red(n));
}

// An exact int of the fast range or a float, as the engine reads it; TypeError otherwise.
Num money_input(PyObject* value) {
    const std::optional<Num> out = money::from_object(value);
    if (!out) {
        PyErr_SetString(PyExc_TypeError, "an exact int of the fast range or a float is required");
        throw capi::PyError();
    }
    return *out;
}

// The four money values, as the off-line tools take them.
using chromatrail::MoneyArgs;

Ref session_levels(const MoneyArgs& args) {
    const Num base_unit = money_input(args.base_unit);
    const Num initial_balance = money_input(args.initial_balance);
    const Num goal = money_input(args.goal);
    const Num max_loss = money_input(args.max_loss);
    const session::Levels l = session::levels_of(initial_balance, goal, max_loss);
    const session::Stake s = session::stake_of(l, base_unit);
    const std::pair<const char*, const Num*> fields[] = {
        {"initial", &l.initial},       {"balance", &l.balance},       {"max_loss", &l.max_loss}, {"goal", &l.goal},
        {"loss_floor", &l.loss_floor}, {"goal_level", &l.goal_level}, {"stake", &s.stake},       {"payout", &s.payout},
        {"refund", &s.refund},         {"loss_level", &s.loss_level},
    };
    Ref levels = steal_or_throw(PyDict_New());
    for (const auto& [name, value] : fields) {
        Ref number = money::to_object(*value);
        require(PyDict_SetItemString(levels.get(), name, number.get()));
    }
    return levels;
}

// spin(), the probe's spin source.
Ref call_spin(void* spin) { return capi::call(static_cast<PyObject*>(spin)); }

struct SimulateArgs {
    PyObject* spin;
    PyObject* base_unit;
    PyObject* initial_balance;
    PyObject* goal;
    PyObject* max_loss;
    PyObject* general;
    static constexpr std::array names{"spin", "base_unit", "initial_balance", "goal", "max_loss", "general"};
};

Ref simulate(const SimulateArgs& args) {
    const bool general = capi::truth(args.general);
    const sim::Run run(sim::Inputs{args.base_unit, args.initial_balance, args.goal, args.max_loss}, env(guard.state()),
                       !general);
    const Ref let_others_run = capi::make_let_others_run(kModuleName);
    sim::SignalTicker ticker(let_others_run.get());
    Ref balance;
    const bool reached = run.play(sim::SpinSource{call_spin, args.spin}, ticker, &balance);
    Ref path = capi::text(run.fast() ? "fast" : "general");
    return steal_or_throw(PyTuple_Pack(3, reached ? Py_True : Py_False, balance.get(), path.get()));
}

struct OddsArgs {
    PyObject* base_unit;
    PyObject* initial_balance;
    PyObject* goal;
    PyObject* max_loss;
    PyObject* method;
    static constexpr std::array names{"base_unit", "initial_balance", "goal", "max_loss", "method"};
};

Ref la_partage_odds(const OddsArgs& args) {
    namespace odds = chromatrail::odds;
    if (!PyUnicode_Check(args.method)) {
        PyErr_SetString(PyExc_TypeError, "la_partage_odds(base_unit, initial_balance, goal, max_loss, method)");
        throw capi::PyError();
    }
    const Num base_unit = money_input(args.base_unit);
    const Num initial_balance = money_input(args.initial_balance);
    const Num goal = money_input(args.goal);
    const Num max_loss = money_input(args.max_loss);
    const char* name = PyUnicode_AsUTF8(args.method);
    if (name == nullptr) {
        throw capi::PyError();
    }
    odds::Method method = odds::Method::cheapest;
    if (std::strcmp(name, "banded") == 0) {
        method = odds::Method::banded;
    } else if (std::strcmp(name, "classes") == 0) {
        method = odds::Method::classes;
    } else if (std::strcmp(name, "frontier") == 0) {
        method = odds::Method::frontier;
    } else if (std::strcmp(name, "cheapest") != 0) {
        PyErr_SetString(PyExc_ValueError, "method is 'cheapest', 'banded', 'classes' or 'frontier'");
        throw capi::PyError();
    }
    const session::Levels l = session::levels_of(initial_balance, goal, max_loss);
    odds::Odds result;
    try {
        result = odds::solve(odds::make_chain(l, session::stake_of(l, base_unit), true), {}, method);
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
        throw capi::PyError();
    }
    Ref probability = steal_or_throw(PyFloat_FromDouble(result.goal_probability));
    Ref spins = steal_or_throw(PyFloat_FromDouble(result.expected_spins));
    return steal_or_throw(PyTuple_Pack(2, probability.get(), spins.get()));
}

struct FrontierArgs {
    PyObject* states;
    PyObject* s;
    PyObject* t;
    PyObject* start;
    PyObject* kernels;
    static constexpr std::array names{"states", "s", "t", "start", "kernels"};
};

std::int64_t int64_of(PyObject* value) {
    const long long n = PyLong_AsLongLong(value);
    if (n == -1 && PyErr_Occurred()) {
        throw capi::PyError();
    }
    return n;
}

bool truth_of(PyObject* value) {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) {
        throw capi::PyError();
    }
    return truth != 0;
}

double double_of(PyObject* value) {
    const double x = PyFloat_AsDouble(value);
    if (x == -1.0 && PyErr_Occurred()) {
        throw capi::PyError();
    }
    return x;
}

Ref frontier_solve(const FrontierArgs& args) {
    namespace frontier = chromatrail::odds::frontier;
    Ref all = steal_or_throw(PySequence_Tuple(args.states));  // owned: no user code changes it
    std::vector<frontier::State> chain;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(all.get()); ++i) {
        Ref row = steal_or_throw(PySequence_Tuple(PyTuple_GET_ITEM(all.get(), i)));
        if (PyTuple_GET_SIZE(row.get()) != 5) {
            PyErr_SetString(PyExc_ValueError, "a state is (up, down, zero, out, wins)");
            throw capi::PyError();
        }
        frontier::State st;
        st.up = truth_of(PyTuple_GET_ITEM(row.get(), 0));
        st.down = truth_of(PyTuple_GET_ITEM(row.get(), 1));
        st.zero = truth_of(PyTuple_GET_ITEM(row.get(), 2));
        st.out = double_of(PyTuple_GET_ITEM(row.get(), 3));
        st.wins = double_of(PyTuple_GET_ITEM(row.get(), 4));
        chain.push_back(st);
    }
    const frontier::Shape shape{static_cast<std::int64_t>(chain.size()), int64_of(args.s), int64_of(args.t),
                                int64_of(args.start)};
    if (shape.states <= 0 || shape.s <= 0 || shape.t < 0 || shape.t >= shape.s || shape.start < 0 ||
        shape.start >= shape.states) {
        PyErr_SetString(PyExc_ValueError, "frontier_solve: 0 <= t < s, 0 <= start < len(states)");
        throw capi::PyError();
    }
    const bool kernels = truth_of(args.kernels);
    const frontier::States states = [&chain](std::int64_t first, std::int64_t count, frontier::State* out) {
        std::copy_n(chain.begin() + first, count, out);
    };
    frontier::Values v;
    try {
        v = kernels ? frontier::solve(shape, states, {}) : frontier::solve_any_stake(shape, states, {});
    } catch (const std::runtime_error& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
        throw capi::PyError();
    }
    Ref probability = steal_or_throw(PyFloat_FromDouble(v.goal_probability));
    Ref spins = steal_or_throw(PyFloat_FromDouble(v.expected_spins));
    Ref steady = steal_or_throw(PyLong_FromLongLong(v.steady_states));
    return steal_or_throw(PyTuple_Pack(3, probability.get(), spins.get(), steady.get()));
}

struct StatesArgs {
    PyObject* base_unit;
    PyObject* initial_balance;
    PyObject* goal;
    PyObject* max_loss;
    PyObject* fill;
    static constexpr std::array names{"base_unit", "initial_balance", "goal", "max_loss", "fill"};
};

Ref la_partage_states(const StatesArgs& args) {
    namespace odds = chromatrail::odds;
    const Num base_unit = money_input(args.base_unit);
    const Num initial_balance = money_input(args.initial_balance);
    const Num goal = money_input(args.goal);
    const Num max_loss = money_input(args.max_loss);
    const bool fill = truth_of(args.fill);
    const session::Levels l = session::levels_of(initial_balance, goal, max_loss);
    std::vector<odds::ChainState> states;
    try {
        states = odds::la_partage_states(odds::make_chain(l, session::stake_of(l, base_unit), true), fill);
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
        throw capi::PyError();
    }
    Ref list = steal_or_throw(PyList_New(0));
    for (const odds::ChainState& st : states) {
        Ref row = steal_or_throw(Py_BuildValue("(OOOdd)", st.up ? Py_True : Py_False, st.down ? Py_True : Py_False,
                                               st.zero ? Py_True : Py_False, st.out, st.wins));
        require(PyList_Append(list.get(), row.get()));
    }
    return list;
}

// x = 1 / (x + 1), `count` times: each division waits for the one before.
double division_chain(std::int64_t count, double x) noexcept {
    for (std::int64_t k = 0; k < count; ++k) {
        x = 1.0 / (x + 1.0);
    }
    return x;
}

// 32 rows of 32 doubles, each row += f * the next, `rounds` times over: 1024 multiply-adds a round.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__GLIBC__)
__attribute__((target_clones("avx2", "default")))
#endif
void multiply_adds(double* __restrict rows, const double* __restrict pivot, std::int64_t rounds) noexcept {
    constexpr std::size_t kRows = 32;
    constexpr std::size_t kWidth = 32;
    for (std::int64_t r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < kRows; ++i) {
            const double f = pivot[(i + static_cast<std::size_t>(r)) % kWidth] * 1e-3;
            double* row = rows + i * kWidth;
            for (std::size_t o = 0; o < kWidth; ++o) {
                row[o] += f * pivot[o];
            }
        }
    }
}

struct CountArgs {
    PyObject* count;
    static constexpr std::array names{"count"};
};

// (ns of one division, ns of one multiply-add), each measured over about `count` of them in cache.
Ref arithmetic_floor(const CountArgs& args) {
    const long long count = PyLong_AsLongLong(args.count);
    if (count == -1 && PyErr_Occurred()) {
        throw capi::PyError();
    }
    if (count <= 0) {
        PyErr_SetString(PyExc_ValueError, "arithmetic_floor(count): count must be positive");
        throw capi::PyError();
    }
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    volatile double sink = division_chain(count, 0.5);
    const double division =
        std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(count);
    alignas(64) static double rows[32 * 32];
    alignas(64) static double pivot[32];
    std::fill(std::begin(rows), std::end(rows), 1.0);
    std::fill(std::begin(pivot), std::end(pivot), 0.5);
    const std::int64_t rounds = std::max<std::int64_t>(1, count / 1024);
    start = Clock::now();
    multiply_adds(rows, pivot, rounds);
    const double madd =
        std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (static_cast<double>(rounds) * 1024.0);
    sink = sink + rows[7];
    Ref per_division = steal_or_throw(PyFloat_FromDouble(division));
    Ref per_madd = steal_or_throw(PyFloat_FromDouble(madd));
    return steal_or_throw(PyTuple_Pack(2, per_division.get(), per_madd.get()));
}

struct BareCallsArgs {
    PyObject* function;
    PyObject* count;
    static constexpr std::array names{"function", "count"};
};

Ref bare_calls(const BareCallsArgs& args) {
    const Py_ssize_t count = PyLong_AsSsize_t(args.count);
    if (count == -1 && PyErr_Occurred()) {
        throw capi::PyError();
    }
    for (Py_ssize_t k = 0; k < count; ++k) {
        const Ref result = capi::call(args.function);
    }
    return Ref::new_ref(Py_None);
}

constinit capi::Function<FloatArgs> round2_function{
    guard, {"_chromatrail_probe.round2", kSourceName, __LINE__}, round2};
constinit capi::Function<FloatArgs> to_cents_function{
    guard, {"_chromatrail_probe.to_cents", kSourceName, __LINE__}, to_cents};
constinit capi::Function<FloatArgs> cents_level_function{
    guard, {"_chromatrail_probe.cents_level", kSourceName, __LINE__}, cents_level};
constinit capi::Function<ValueArgs> is_red_function{
    guard, {"_chromatrail_probe.is_red", kSourceName, __LINE__}, is_red};
constinit capi::Function<NumberArgs> is_red_number_function{
    guard, {"_chromatrail_probe.is_red_number", kSourceName, __LINE__}, is_red_number};
constinit capi::Function<MoneyArgs> session_levels_function{
    guard, {"_chromatrail_probe.session_levels", kSourceName, __LINE__}, session_levels};
constinit capi::Function<SimulateArgs> simulate_function{
    guard, {"_chromatrail_probe.simulate", kSourceName, __LINE__}, simulate};
constinit capi::Function<OddsArgs> la_partage_odds_function{
    guard, {"_chromatrail_probe.la_partage_odds", kSourceName, __LINE__}, la_partage_odds};
constinit capi::Function<BareCallsArgs> bare_calls_function{
    guard, {"_chromatrail_probe.bare_calls", kSourceName, __LINE__}, bare_calls};
constinit capi::Function<FrontierArgs> frontier_solve_function{
    guard, {"_chromatrail_probe.frontier_solve", kSourceName, __LINE__}, frontier_solve};
constinit capi::Function<StatesArgs> la_partage_states_function{
    guard, {"_chromatrail_probe.la_partage_states", kSourceName, __LINE__}, la_partage_states};
constinit capi::Function<CountArgs> arithmetic_floor_function{
    guard, {"_chromatrail_probe.arithmetic_floor", kSourceName, __LINE__}, arithmetic_floor};

PyMethodDef probe_defs[] = {
    capi::method_def<round2_function>(),         capi::method_def<to_cents_function>(),
    capi::method_def<cents_level_function>(),    capi::method_def<is_red_function>(),
    capi::method_def<is_red_number_function>(),  capi::method_def<session_levels_function>(),
    capi::method_def<simulate_function>(),       capi::method_def<la_partage_odds_function>(),
    capi::method_def<bare_calls_function>(),     capi::method_def<arithmetic_floor_function>(),
    capi::method_def<frontier_solve_function>(), capi::method_def<la_partage_states_function>(),
};

State build_state(PyObject* /*module*/) {
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    if (builtins == nullptr) {
        PyErr_SetString(PyExc_ImportError, "builtin round not found");
        throw capi::PyError();
    }
    State s;
    s.round = capi::builtin(builtins, "round");
    s.two = steal_or_throw(PyLong_FromLong(2));
    s.zero = steal_or_throw(PyLong_FromLong(0));
    s.red_numbers = capi::int_tuple(roulette::kRedNumbers);
    round2_function.intern();
    to_cents_function.intern();
    cents_level_function.intern();
    is_red_function.intern();
    is_red_number_function.intern();
    session_levels_function.intern();
    simulate_function.intern();
    la_partage_odds_function.intern();
    bare_calls_function.intern();
    arithmetic_floor_function.intern();
    frontier_solve_function.intern();
    la_partage_states_function.intern();
    return s;
}

void run_body(const State& s, PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    Ref module_name = capi::text(kModuleName);
    capi::bind_functions(globals, module_name.get(), probe_defs);
    Ref black = capi::int_tuple(roulette::kBlackNumbers);
    Ref mask = steal_or_throw(PyLong_FromUnsignedLongLong(roulette::kRedMask));
    Ref limit = steal_or_throw(PyLong_FromLongLong(money::kCentsLimit));
    require(PyDict_SetItemString(globals, "RED_NUMBERS", s.red_numbers.get()));
    require(PyDict_SetItemString(globals, "BLACK_NUMBERS", black.get()));
    require(PyDict_SetItemString(globals, "RED_MASK", mask.get()));
    require(PyDict_SetItemString(globals, "CENTS_LIMIT", limit.get()));
}

using ModuleDef = capi::SingleModuleDef<guard, build_state, run_body>;

}  // namespace

PyMODINIT_FUNC
PyInit__chromatrail_probe() {  // NOLINT(bugprone-reserved-identifier): the module is named _chromatrail_probe
    return PyModuleDef_Init(&ModuleDef::def);
}
