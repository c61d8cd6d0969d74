// The off-line tools: the simulated run, the goal probability estimate (kRepetition runs) and the
// optimal base unit search (one quiet estimate per admissible candidate).

#include "capi/call.hpp"
#include "capi/entry.hpp"
#include "strategy/callables.hpp"
#include "strategy/host.hpp"
#include "strategy/py.hpp"
#include "strategy/simulation.hpp"
#include "strategy/state.hpp"

#include <optional>

namespace chromatrail {

namespace {

using capi::Ref;

using session::kRepetition;  // the estimate's runs

sim::Env env(const State& s) noexcept {
    return sim::Env{s.round.get(), s.two.get(), s.zero.get(), PySequence_Fast_ITEMS(s.red_numbers.get()),
                    s.round_is_builtin};
}

sim::Inputs inputs(const MoneyArgs& a) noexcept {
    return sim::Inputs{a.base_unit, a.initial_balance, a.goal, a.max_loss};
}

// The module's own Chromatrail_Simulator run without a Python call. Its failures get the
// traceback entry that the call would have added.
class DirectRuns {
public:
    DirectRuns(const State& s, const MoneyArgs& args) noexcept : state_(s), in_(inputs(args)) {}

    // One run; true when it reached the goal.
    bool play(sim::SignalTicker& ticker) {
        return capi::run_as_call(simulator_entry, state_.globals.get(), [&] {
            if (!run_) {
                run_.emplace(in_, env(state_));  // the way is decided once: the fast values are plain numbers
            }
            return run_->play(host::spin_source(state_), ticker);
        });
    }

private:
    const State& state_;
    sim::Inputs in_;
    std::optional<sim::Run> run_;
};

// The estimate: kRepetition runs of whatever Chromatrail_Simulator is at each run.
Ref estimate(const MoneyArgs& args, sim::SignalTicker& ticker) {
    const State& s = state();
    DirectRuns direct(s, args);
    long result = 0;
    for (long run = 0; run < kRepetition; ++run) {
        Ref simulator = host::lookup_global(s.names.Chromatrail_Simulator.get());
        if (simulator.get() == s.own_simulator.get()) {
            result += direct.play(ticker) ? 1 : 0;
            continue;
        }
        Ref answer = capi::call(simulator, args.base_unit, args.initial_balance, args.goal, args.max_loss);
        if (PyUnicode_Check(answer.get()) && PyUnicode_Compare(answer.get(), s.yes.get()) == 0) {
            ++result;
        }
    }
    // round(result * 100 / repetition, 2)
    Ref count = capi::steal_or_throw(PyLong_FromLong(result));
    Ref scaled = py::mul(count, s.hundred);
    Ref share = py::true_div(scaled, s.repetition);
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
    return py::gt(stake, state().zero);
}

}  // namespace

Ref simulated_run(const MoneyArgs& args) {
    const State& s = state();
    sim::SignalTicker ticker(s.let_others_run.get());
    const sim::Run run(inputs(args), env(s));
    return Ref::new_ref(run.play(host::spin_source(s), ticker) ? s.yes.get() : s.no.get());
}

Ref goal_probability(const MoneyArgs& args) {
    const State& s = state();
    host::print(s.probability_notice);
    sim::SignalTicker ticker(s.let_others_run.get());
    return estimate(args, ticker);
}

Ref optimal_base_unit(const SearchArgs& args) {
    const State& s = state();
    host::print(s.search_notice);
    Ref percentages = capi::steal_or_throw(PyList_New(0));
    Ref base_units = host::get_base_units(args.casino, args.table, args.currency);
    Ref candidates = capi::steal_or_throw(PyObject_GetIter(base_units.get()));
    sim::SignalTicker ticker(s.let_others_run.get());
    while (Ref candidate = capi::next(candidates.get())) {
        Ref percentage;
        if (admissible(candidate.get(), args)) {
            percentage = estimate(MoneyArgs{candidate.get(), args.initial_balance, args.goal, args.max_loss}, ticker);
        } else {
            percentage = Ref::new_ref(s.float_zero.get());
        }
        capi::require(PyList_Append(percentages.get(), percentage.get()));
    }
    Ref best = capi::call(s.max, percentages);
    const Py_ssize_t index = PySequence_Index(percentages.get(), best.get());
    if (index < 0) {
        throw capi::PyError();
    }
    Ref position = capi::steal_or_throw(PyLong_FromSsize_t(index));
    Ref element = capi::steal_or_throw(PyObject_GetItem(base_units.get(), position.get()));
    return capi::steal_or_throw(PyTuple_Pack(2, element.get(), best.get()));
}

}  // namespace chromatrail
