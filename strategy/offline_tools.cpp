// The off-line tools: the simulated run, the goal probability estimate (1000 runs) and the
// optimal base unit search (one quiet estimate per admissible candidate).

#include "capi/call.hpp"
#include "capi/traceback.hpp"
#include "strategy/callables.hpp"
#include "strategy/host.hpp"
#include "strategy/loaded.hpp"
#include "strategy/py.hpp"
#include "strategy/simulation.hpp"

#include <optional>

namespace chromatrail {

namespace {

using capi::Ref;

constexpr long kRepetition = 1000;

// Percentages.spin_wheel(), looked up anew at every spin.
const sim::SpinSource host_spin{[](void*) { return host::spin_wheel(); }, nullptr};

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

    // One run; true when it reached the goal.
    bool play(sim::SignalTicker& ticker) {
        try {
            if (!run_) {
                run_.emplace(in_, env());  // the way is decided once: the fast values are plain numbers
            }
            return run_->play(host_spin, ticker);
        } catch (const capi::PyError&) {
            capi::add_traceback("Chromatrail.Chromatrail_Simulator", "strategy/offline_tools.cpp", __LINE__,
                                loaded().globals);
            throw;
        }
    }

private:
    sim::Inputs in_;
    std::optional<sim::Run> run_;
};

// The estimate: 1000 runs of whatever Chromatrail_Simulator is at each run.
Ref estimate(const MoneyArgs& args, sim::SignalTicker& ticker) {
    const Loaded& l = loaded();
    DirectRuns direct(args);
    long result = 0;
    for (long run = 0; run < kRepetition; ++run) {
        Ref simulator = host::lookup_global(l.names.Chromatrail_Simulator);
        if (simulator.get() == l.own_simulator) {
            result += direct.play(ticker) ? 1 : 0;
            continue;
        }
        Ref answer = capi::call(simulator, args.base_unit, args.initial_balance, args.goal, args.max_loss);
        if (PyUnicode_Check(answer.get()) && PyUnicode_Compare(answer.get(), l.yes) == 0) {
            ++result;
        }
    }
    // round(result * 100 / repetition, 2)
    Ref count = capi::steal_or_throw(PyLong_FromLong(result));
    Ref scaled = py::mul(count, l.hundred);
    Ref share = py::true_div(scaled, l.thousand);
    return py::round2(share);
}

// A candidate is estimated when it is at most the goal, the starting balance and the loss
// limit (in this order, the first failing test decides), and its stake is more than 0.
bool admissible(PyObject* candidate, const SearchArgs& a) {
    for (PyObject* limit : {a.goal, a.initial_balance, a.max_loss}) {
        if (!py::le(candidate, limit)) {
            return false;
        }
    }
    Ref stake = py::round2(candidate);
    return py::gt(stake, loaded().zero);
}

}  // namespace

Ref simulated_run(const MoneyArgs& args) {
    sim::SignalTicker ticker;
    const sim::Run run(inputs(args), env());
    return Ref::new_ref(run.play(host_spin, ticker) ? loaded().yes : loaded().no);
}

Ref goal_probability(const MoneyArgs& args) {
    host::print(loaded().probability_notice);
    sim::SignalTicker ticker;
    return estimate(args, ticker);
}

Ref optimal_base_unit(const SearchArgs& args) {
    const Loaded& l = loaded();
    host::print(l.search_notice);
    Ref percentages = capi::steal_or_throw(PyList_New(0));
    Ref base_units = host::get_base_units(args.casino, args.table, args.currency);
    Ref candidates = capi::steal_or_throw(PyObject_GetIter(base_units.get()));
    sim::SignalTicker ticker;
    while (Ref candidate = capi::next(candidates.get())) {
        Ref percentage;
        if (admissible(candidate.get(), args)) {
            percentage = estimate(MoneyArgs{candidate.get(), args.initial_balance, args.goal, args.max_loss}, ticker);
        } else {
            percentage = Ref::new_ref(l.float_zero);
        }
        capi::require(PyList_Append(percentages.get(), percentage.get()));
    }
    Ref best = capi::call(l.max, percentages);
    const Py_ssize_t index = PySequence_Index(percentages.get(), best.get());
    if (index < 0) {
        throw capi::PyError();
    }
    Ref position = capi::steal_or_throw(PyLong_FromSsize_t(index));
    Ref element = capi::steal_or_throw(PyObject_GetItem(base_units.get(), position.get()));
    return capi::steal_or_throw(PyTuple_Pack(2, element.get(), best.get()));
}

}  // namespace chromatrail
