// _chromatrail_probe: a test-only module that exposes the money engine of Chromatrail
// (strategy/money.hpp, strategy/simulation.hpp) so that tests can compare its fast path
// with the interpreter. Built only with CHROMATRAIL_TEST_PROBES=ON; never shipped.
//
//   round2(x: float) -> float            round(x, 2) as the fast path computes it
//   round2_is_direct(x: float) -> bool   whether that needs no call of the interpreter
//   is_red(value) -> bool                the membership test of a spin result
//   simulate(spin, base_unit, initial_balance, goal, max_loss, general)
//       -> (reached, final balance, "fast" | "general")
//       one simulated run with `spin()` as the spin source; general=True forces the
//       general path on the same inputs.

#include "capi/call.hpp"
#include "capi/ref.hpp"
#include "strategy/money.hpp"
#include "strategy/simulation.hpp"

#include <array>

namespace {

using capi::Ref;
namespace sim = chromatrail::sim;
namespace money = chromatrail::money;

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
    double r = 0.0;
    if (!as_double(value, x) || !money::round2(x, probe.round, probe.two, r)) {
        return nullptr;
    }
    return PyFloat_FromDouble(r);
}

PyObject* round2_is_direct(PyObject*, PyObject* value) noexcept {
    double x = 0.0;
    if (!as_double(value, x)) {
        return nullptr;
    }
    return PyBool_FromLong(money::round2_is_direct(x) ? 1 : 0);
}

PyObject* is_red(PyObject*, PyObject* value) noexcept {
    const int red = money::is_red(value, probe.red.data(), 18);
    return red < 0 ? nullptr : PyBool_FromLong(red);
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
        sim::SignalTicker ticker;
        Ref balance;
        const bool reached = run.play(sim::SpinSource{call_spin, args[0]}, ticker, &balance);
        return Py_BuildValue("(OOs)", reached ? Py_True : Py_False, balance.get(), run.fast() ? "fast" : "general");
    } catch (const capi::PyError&) {
        return nullptr;
    }
}

PyMethodDef probe_methods[] = {
    {"round2", round2, METH_O, nullptr},
    {"round2_is_direct", round2_is_direct, METH_O, nullptr},
    {"is_red", is_red, METH_O, nullptr},
    {"simulate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(simulate)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_def = {
    PyModuleDef_HEAD_INIT, "_chromatrail_probe", nullptr, -1, probe_methods, nullptr, nullptr, nullptr, nullptr,
};

constexpr std::array<long, 18> kRed{1, 3, 5, 7, 9, 12, 14, 16, 18, 19, 21, 23, 25, 27, 30, 32, 34, 36};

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
    for (std::size_t i = 0; i < kRed.size(); ++i) {
        if ((probe.red[i] = PyLong_FromLong(kRed[i])) == nullptr) {
            return nullptr;
        }
    }
    return PyModule_Create(&probe_def);
}
