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
//   arithmetic_floor(count) -> (division ns, multiply-add ns)
//       the latency of one division in a chain of `count` dependent ones, and the time of one
//       multiply-add (row += f * other row) in a kernel of rows that stay in the cache, built
//       as the engine's solves are: the floor of the frontier solve, for the benchmark.
//   bare_calls(function, count) -> None
//       calls function() `count` times, by vectorcall with no arguments as the spin loops
//       call the spin source, and drops each result: what the calls alone cost, for the
//       benchmark of the off-line tools.

#include "capi/call.hpp"
#include "capi/ref.hpp"
#include "engine/money.hpp"
#include "engine/odds.hpp"
#include "engine/roulette.hpp"
#include "engine/session.hpp"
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
#include <utility>

namespace {

using capi::Ref;
using chromatrail::money::Num;
namespace sim = chromatrail::sim;
namespace money = chromatrail::money;
namespace roulette = chromatrail::roulette;
namespace session = chromatrail::session;

struct ProbeState {
    PyObject* round = nullptr;
    PyObject* two = nullptr;
    PyObject* zero = nullptr;
    std::array<PyObject*, 18> red{};
} probe;

sim::Env env() noexcept {
    return sim::Env{probe.round, probe.two, probe.zero, probe.red.data(), sim::is_interpreters_round(probe.round)};
}

bool as_double(PyObject* value, double& out) noexcept {
    if (!PyFloat_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "a float is required");
        return false;
    }
    out = PyFloat_AS_DOUBLE(value);
    return true;
}

PyObject* round2(PyObject*, PyObject* value) noexcept {
    double x = 0.0;
    if (!as_double(value, x)) {
        return nullptr;
    }
    return PyFloat_FromDouble(money::round2(x));
}

PyObject* to_cents(PyObject*, PyObject* value) noexcept {
    double x = 0.0;
    if (!as_double(value, x)) {
        return nullptr;
    }
    std::int64_t n = 0;
    if (!money::to_cents(x, n)) {
        Py_RETURN_NONE;
    }
    return PyLong_FromLongLong(n);
}

PyObject* cents_level(PyObject*, PyObject* value) noexcept {
    double x = 0.0;
    if (!as_double(value, x)) {
        return nullptr;
    }
    if (std::isnan(x)) {
        PyErr_SetString(PyExc_ValueError, "no cents level of NaN");
        return nullptr;
    }
    return PyLong_FromLongLong(money::cents_level(x));
}

PyObject* is_red(PyObject*, PyObject* value) noexcept {
    const int red = money::is_red(value, probe.red.data(), 18);
    return red < 0 ? nullptr : PyBool_FromLong(red);
}

PyObject* is_red_number(PyObject*, PyObject* value) noexcept {
    const long long n = PyLong_AsLongLong(value);
    if (n == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    return PyBool_FromLong(roulette::is_red(n) ? 1 : 0);
}

// The four money values of args[0..3]: false with TypeError when one is not an exact int of
// the fast range or a float.
bool money_inputs(PyObject* const* args, Num (&in)[4]) noexcept {
    for (std::size_t k = 0; k < 4; ++k) {
        if (!money::from_object(args[k], in[k])) {
            PyErr_SetString(PyExc_TypeError, "an exact int of the fast range or a float is required");
            return false;
        }
    }
    return true;
}

PyObject* session_levels(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 4) {
        PyErr_SetString(PyExc_TypeError, "session_levels(base_unit, initial_balance, goal, max_loss)");
        return nullptr;
    }
    Num in[4];
    if (!money_inputs(args, in)) {
        return nullptr;
    }
    const session::Levels l = session::levels_of(in[1], in[2], in[3]);
    const session::Stake s = session::stake_of(l, in[0]);
    const std::pair<const char*, const Num*> fields[] = {
        {"initial", &l.initial},       {"balance", &l.balance},       {"max_loss", &l.max_loss}, {"goal", &l.goal},
        {"loss_floor", &l.loss_floor}, {"goal_level", &l.goal_level}, {"stake", &s.stake},       {"payout", &s.payout},
        {"refund", &s.refund},         {"loss_level", &s.loss_level},
    };
    Ref levels = Ref::steal(PyDict_New());
    if (!levels) {
        return nullptr;
    }
    for (const auto& [name, value] : fields) {
        Ref number = Ref::steal(money::to_object(*value));
        if (!number || PyDict_SetItemString(levels.get(), name, number.get()) != 0) {
            return nullptr;
        }
    }
    return levels.release();
}

Ref number_tuple(const std::array<int, 18>& numbers) noexcept {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(numbers.size())));
    for (std::size_t k = 0; tuple && k < numbers.size(); ++k) {
        PyObject* n = PyLong_FromLong(numbers[k]);
        if (n == nullptr) {
            return {};
        }
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), n);
    }
    return tuple;
}

// spin(), the probe's spin source.
Ref call_spin(void* spin) { return capi::call(static_cast<PyObject*>(spin)); }

PyObject* simulate(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 6) {
        PyErr_SetString(PyExc_TypeError, "simulate(spin, base_unit, initial_balance, goal, max_loss, general)");
        return nullptr;
    }
    try {
        const bool general = capi::require_truth(PyObject_IsTrue(args[5]));
        const sim::Run run(sim::Inputs{args[1], args[2], args[3], args[4]}, env(), !general);
        const Ref let_others_run = capi::make_let_others_run("_chromatrail_probe");
        sim::SignalTicker ticker(let_others_run.get());
        Ref balance;
        const bool reached = run.play(sim::SpinSource{call_spin, args[0]}, ticker, &balance);
        return Py_BuildValue("(OOs)", reached ? Py_True : Py_False, balance.get(), run.fast() ? "fast" : "general");
    } catch (const capi::PyError&) {
        return nullptr;
    }
}

PyObject* la_partage_odds(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    namespace odds = chromatrail::odds;
    if (nargs != 5 || !PyUnicode_Check(args[4])) {
        PyErr_SetString(PyExc_TypeError, "la_partage_odds(base_unit, initial_balance, goal, max_loss, method)");
        return nullptr;
    }
    Num in[4];
    if (!money_inputs(args, in)) {
        return nullptr;
    }
    const char* name = PyUnicode_AsUTF8(args[4]);
    if (name == nullptr) {
        return nullptr;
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
        return nullptr;
    }
    const session::Levels l = session::levels_of(in[1], in[2], in[3]);
    try {
        const odds::Odds result = odds::solve(odds::make_chain(l, session::stake_of(l, in[0]), true), {}, method);
        return Py_BuildValue("(dd)", result.goal_probability, result.expected_spins);
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
        return nullptr;
    }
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

PyObject* arithmetic_floor(PyObject*, PyObject* arg) noexcept {
    const long long count = PyLong_AsLongLong(arg);
    if (count == -1 && PyErr_Occurred()) {
        return nullptr;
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
    return Py_BuildValue("(dd)", division, madd);
}

PyObject* bare_calls(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "bare_calls(function, count)");
        return nullptr;
    }
    const Py_ssize_t count = PyLong_AsSsize_t(args[1]);
    if (count == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    try {
        for (Py_ssize_t k = 0; k < count; ++k) {
            const Ref result = capi::call(args[0]);
        }
    } catch (const capi::PyError&) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef probe_methods[] = {
    {"round2", round2, METH_O, nullptr},
    {"to_cents", to_cents, METH_O, nullptr},
    {"cents_level", cents_level, METH_O, nullptr},
    {"is_red", is_red, METH_O, nullptr},
    {"is_red_number", is_red_number, METH_O, nullptr},
    {"session_levels", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(session_levels)), METH_FASTCALL,
     nullptr},
    {"simulate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(simulate)), METH_FASTCALL, nullptr},
    {"la_partage_odds", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(la_partage_odds)), METH_FASTCALL,
     nullptr},
    {"bare_calls", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bare_calls)), METH_FASTCALL, nullptr},
    {"arithmetic_floor", arithmetic_floor, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_def = {
    PyModuleDef_HEAD_INIT, "_chromatrail_probe", nullptr, -1, probe_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC
PyInit__chromatrail_probe() {  // NOLINT(bugprone-reserved-identifier): the module is named _chromatrail_probe
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    probe.round = builtins == nullptr ? nullptr : PyDict_GetItemString(builtins, "round");
    if (probe.round == nullptr) {
        PyErr_SetString(PyExc_ImportError, "builtin round not found");
        return nullptr;
    }
    Py_INCREF(probe.round);
    probe.two = PyLong_FromLong(2);
    probe.zero = PyLong_FromLong(0);
    if (probe.two == nullptr || probe.zero == nullptr) {
        return nullptr;
    }
    for (std::size_t i = 0; i < roulette::kRedNumbers.size(); ++i) {
        if ((probe.red[i] = PyLong_FromLong(roulette::kRedNumbers[i])) == nullptr) {
            return nullptr;
        }
    }
    Ref module = Ref::steal(PyModule_Create(&probe_def));
    Ref red = number_tuple(roulette::kRedNumbers);
    Ref black = number_tuple(roulette::kBlackNumbers);
    Ref mask = Ref::steal(PyLong_FromUnsignedLongLong(roulette::kRedMask));
    if (!module || !red || !black || !mask || PyModule_AddObjectRef(module.get(), "RED_NUMBERS", red.get()) != 0 ||
        PyModule_AddObjectRef(module.get(), "BLACK_NUMBERS", black.get()) != 0 ||
        PyModule_AddObjectRef(module.get(), "RED_MASK", mask.get()) != 0 ||
        PyModule_AddIntConstant(module.get(), "CENTS_LIMIT", money::kCentsLimit) != 0) {
        return nullptr;
    }
    return module.release();
}
