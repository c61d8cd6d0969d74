// The off-line tools: the simulated run, the goal probability estimate (1000 runs) and the
// optimal base unit search (one quiet estimate per admissible candidate).

#include "capi/traceback.hpp"
#include "strategy/callables.hpp"
#include "strategy/host.hpp"
#include "strategy/loaded.hpp"
#include "strategy/simulation.hpp"

#include <optional>

namespace chromatrail {

namespace {

using capi::Ref;

constexpr int kRepetition = 1000;

// A host call on the way to the error convention of the rest: a null Ref with the
// exception set when it raises.
template <class Call>
Ref or_null(Call&& call) noexcept {
    try {
        return call();
    } catch (const capi::PyError&) {
        return {};
    }
}

// Percentages.spin_wheel(), looked up anew at every spin.
struct HostSpin {
    PyObject* operator()() const noexcept {
        return or_null([] { return host::spin_wheel(); }).release();
    }
};

sim::Env env() noexcept {
    const Loaded& l = loaded();
    return sim::Env{l.round, l.two, l.zero, l.red.data(), l.round_is_builtin};
}

sim::Inputs inputs(const MoneyArgs& a) noexcept {
    return sim::Inputs{a.base_unit, a.initial_balance, a.goal, a.max_loss};
}

// The module's own Chromatrail_Simulator run without a Python call. Its failures get the
// traceback entry that the call would have added.
class DirectRuns {
public:
    explicit DirectRuns(const MoneyArgs& args) noexcept : in_(inputs(args)) {}

    bool run(sim::SignalTicker& ticker, bool& reached) noexcept {
        const sim::Env e = env();
        HostSpin spin;
        bool ok = false;
        if (!kind_) {
            kind_ = sim::make_fast_plan(in_, e, plan_);
        }
        switch (*kind_) {
            case sim::PlanKind::fast:
                ok = sim::run_fast(plan_, e, spin, ticker, reached);
                break;
            case sim::PlanKind::general:
                ok = sim::run_general(in_, e, spin, ticker, reached);
                break;
            case sim::PlanKind::failed:
                kind_.reset();  // the refusal is made again, as a call would make it
                break;
        }
        if (!ok) {
            capi::add_traceback("Chromatrail.Chromatrail_Simulator", "strategy/offline_tools.cpp", __LINE__,
                                loaded().globals);
        }
        return ok;
    }

private:
    sim::Inputs in_;
    std::optional<sim::PlanKind> kind_;  // normalised once: the fast values are plain numbers
    sim::FastPlan plan_{};
};

// The estimate: 1000 runs of whatever Chromatrail_Simulator is at each run.
Ref estimate(const MoneyArgs& args, sim::SignalTicker& ticker) noexcept {
    const Loaded& l = loaded();
    DirectRuns direct(args);
    long result = 0;
    for (int run = 0; run < kRepetition; ++run) {
        Ref simulator = or_null([&] { return host::lookup_global(l.names.Chromatrail_Simulator); });
        if (!simulator) {
            return {};
        }
        if (simulator.get() == l.own_simulator) {
            bool reached = false;
            if (!direct.run(ticker, reached)) {
                return {};
            }
            result += reached ? 1 : 0;
            continue;
        }
        PyObject* call[5] = {nullptr, args.base_unit, args.initial_balance, args.goal, args.max_loss};
        Ref answer =
            Ref::steal(PyObject_Vectorcall(simulator.get(), call + 1, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!answer) {
            return {};
        }
        if (PyUnicode_Check(answer.get()) && PyUnicode_Compare(answer.get(), l.yes) == 0) {
            ++result;
        }
    }
    // round(result * 100 / repetition, 2)
    Ref count = Ref::steal(PyLong_FromLong(result));
    if (!count) {
        return {};
    }
    Ref scaled = Ref::steal(PyNumber_Multiply(count.get(), l.hundred));
    if (!scaled) {
        return {};
    }
    Ref share = Ref::steal(PyNumber_TrueDivide(scaled.get(), l.thousand));
    if (!share) {
        return {};
    }
    PyObject* round_args[2] = {share.get(), l.two};
    return Ref::steal(PyObject_Vectorcall(l.round, round_args, 2, nullptr));
}

// candidate <= limit, as the interpreter decides it: 1, 0, -1 with an exception set.
int at_most(PyObject* candidate, PyObject* limit) noexcept { return sim::compare_truth(candidate, limit, Py_LE); }

// A candidate is estimated when it is at most the goal, the starting balance and the loss
// limit (in this order, the first failing test decides), and its stake is more than 0.
int admissible(PyObject* candidate, const SearchArgs& a) noexcept {
    for (PyObject* limit : {a.goal, a.initial_balance, a.max_loss}) {
        const int ok = at_most(candidate, limit);
        if (ok <= 0) {
            return ok;
        }
    }
    PyObject* round_args[2] = {candidate, loaded().two};
    Ref stake = Ref::steal(PyObject_Vectorcall(loaded().round, round_args, 2, nullptr));
    if (!stake) {
        return -1;
    }
    const int positive = sim::compare_truth(stake.get(), loaded().zero, Py_GT);
    return positive;
}

}  // namespace

Ref simulated_run(const MoneyArgs& args) noexcept {
    sim::SignalTicker ticker;
    HostSpin spin;
    bool reached = false;
    if (!sim::simulate(inputs(args), env(), spin, ticker, reached)) {
        return {};
    }
    return Ref::new_ref(reached ? loaded().yes : loaded().no);
}

Ref goal_probability(const MoneyArgs& args) noexcept {
    if (!or_null([] { return host::print(loaded().probability_notice); })) {
        return {};
    }
    sim::SignalTicker ticker;
    return estimate(args, ticker);
}

Ref optimal_base_unit(const SearchArgs& args) noexcept {
    const Loaded& l = loaded();
    if (!or_null([&] { return host::print(l.search_notice); })) {
        return {};
    }
    Ref percentages = Ref::steal(PyList_New(0));
    if (!percentages) {
        return {};
    }
    Ref base_units = or_null([&] { return host::get_base_units(args.casino, args.table, args.currency); });
    if (!base_units) {
        return {};
    }
    Ref candidates = Ref::steal(PyObject_GetIter(base_units.get()));
    if (!candidates) {
        return {};
    }
    sim::SignalTicker ticker;
    while (Ref candidate = Ref::steal(PyIter_Next(candidates.get()))) {
        const int ok = admissible(candidate.get(), args);
        if (ok < 0) {
            return {};
        }
        Ref percentage;
        if (ok != 0) {
            percentage = estimate(MoneyArgs{candidate.get(), args.initial_balance, args.goal, args.max_loss}, ticker);
            if (!percentage) {
                return {};
            }
        } else {
            percentage = Ref::new_ref(l.float_zero);
        }
        if (PyList_Append(percentages.get(), percentage.get()) != 0) {
            return {};
        }
    }
    if (PyErr_Occurred()) {
        return {};
    }
    Ref best = Ref::steal(PyObject_CallOneArg(l.max, percentages.get()));
    if (!best) {
        return {};
    }
    const Py_ssize_t index = PySequence_Index(percentages.get(), best.get());
    if (index < 0) {
        return {};
    }
    Ref position = Ref::steal(PyLong_FromSsize_t(index));
    if (!position) {
        return {};
    }
    Ref element = Ref::steal(PyObject_GetItem(base_units.get(), position.get()));
    if (!element) {
        return {};
    }
    return Ref::steal(PyTuple_Pack(2, element.get(), best.get()));
}

}  // namespace chromatrail
