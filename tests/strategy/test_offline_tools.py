"""The off-line tools: simulated run, goal probability estimate and optimal base unit search."""

import builtins
import itertools
import math
import re
import random
import subprocess
import sys
import textwrap
import traceback
import types
import weakref
from decimal import Decimal
from fractions import Fraction

import pytest

from children import OWN_SIGNALS
from fakehost import HOST_MODULES, ScriptExhausted

# The behaviour tests run on the module and on its plain-Python model (tests/support/model.py).
both = pytest.mark.parametrize("chromatrail", ["Chromatrail", "model"], indirect=True)
PROBABILITY_LINE = "Please wait while calculating the probability ...\n"
SEARCH_LINE = "Please wait while calculating the optimal base unit ...\n"


def spins(host):
    return len(host.calls_to("Percentages.spin_wheel"))


def entry_names(error):
    return [frame.name for frame in traceback.extract_tb(error.__traceback__)]


@pytest.fixture
def wheel(chromatrail, monkeypatch):
    """A seeded, unrecorded spin source bound as Percentages, for long runs."""

    def bind(seed=0, source=None):
        rng = random.Random(seed)
        spin = source if source is not None else (lambda: rng.randint(0, 36))
        namespace = types.SimpleNamespace(spin_wheel=spin)
        monkeypatch.setattr(chromatrail, "Percentages", namespace)
        return namespace

    return bind


# ---------------------------------------------------------------------------------------
# Simulated run


@both
@pytest.mark.parametrize(
    "inputs, answers, expected",
    [
        ((1, 100, 0, 100), (), "yes"),  # goal of zero: no spin
        ((1, 100, -5, 100), (), "yes"),
        ((2, 100, 50, 1), (), "no"),  # loss limit below the base unit
        ((1, 100, 50, 1), (2,), "no"),  # loss limit equal to the base unit: one spin
        ((1, 100, 50, 1), (0,), "no"),  # zero loses the stake
        ((1, 100, 1, 1), (1,), "yes"),  # a win that reaches the goal exactly
        ((1, 100, 2, 1), (1, 2, 2), "no"),
        ((2.004, 10, 100, 4), (2,), "no"),  # the stake is 2.0 but the loss side adds 2.004
        ((2.004, 10, 100, 4), (1, 2, 2), "no"),
        ((2.004, 10, 4, 4.01), (1, 2, 1, 1), "yes"),
        ((2.5, 100, 2.5, 2.5), (1,), "yes"),
        ((0.1, 0.3, 0.2, 0.3), (1, 2, 1, 1), "yes"),  # 0.3 - 0.1 + 0.2 ... on the 2-decimal grid
        ((1, 100, 3, 10), (1.0, 36.0, 3.0), "yes"),  # floats equal to red numbers win
        ((1, 100, 3, 3), ("1", 1.5, 37), "no"),  # a text or a non-integer never wins
        ((1, 100, 1, 1), (True,), "yes"),  # True == 1
        ((1, 100, float("inf"), 3), (2, 2, 2), "no"),  # no goal: the loss side ends the run
    ],
)
def test_simulated_run(chromatrail, host, inputs, answers, expected):
    host.op("Percentages.spin_wheel").answers(*answers)
    assert chromatrail.Chromatrail_Simulator(*inputs) == expected
    assert spins(host) == len(answers)
    assert all(c.args == () and c.kwargs == {} for c in host.calls)
    assert host.names() == ["Percentages.spin_wheel"] * len(answers)


@both
def test_keywords_run_like_positions(chromatrail, host):
    host.op("Percentages.spin_wheel").answers(1, 2, 1, 1, 1)
    by_keyword = chromatrail.Chromatrail_Simulator(max_loss=3, goal=2, initial_balance=100, base_unit=1)
    host.op("Percentages.spin_wheel").answers(1, 2, 1, 1, 1)
    assert chromatrail.Chromatrail_Simulator(1, 100, 2, 3) == by_keyword == "yes"
    assert spins(host) == 8  # 101, 100, 101, 102 each time


class Tricky:
    """A spin result with its own equality: equal to 5 only, counting the comparisons."""

    def __init__(self):
        self.compared = []

    def __eq__(self, other):
        self.compared.append(other)
        return other == 5

    __hash__ = object.__hash__


@both
def test_spin_results_compare_as_the_interpreter_compares(chromatrail, host):
    tricky = Tricky()
    host.op("Percentages.spin_wheel").answers(tricky)
    assert chromatrail.Chromatrail_Simulator(1, 100, 1, 1) == "yes"
    assert tricky.compared == [1, 3, 5]  # element by element up to the first equal one


def test_spin_result_whose_comparison_raises(chromatrail, host):
    class Broken:
        def __eq__(self, other):
            raise ArithmeticError("cannot compare")

        __hash__ = object.__hash__

    host.op("Percentages.spin_wheel").answers(Broken())
    with pytest.raises(ArithmeticError, match="cannot compare") as info:
        chromatrail.Chromatrail_Simulator(1, 100, 1, 1)
    assert "Chromatrail.Chromatrail_Simulator" in entry_names(info.value)


@both
def test_spin_wheel_is_looked_up_at_every_spin(chromatrail, host, monkeypatch):
    calls = []

    def second():
        calls.append("second")
        return 1

    def first():
        calls.append("first")
        host.Percentages.spin_wheel = second
        return 2

    host.Percentages.spin_wheel = first
    # lose (99), then the new source wins up to the goal (101)
    assert chromatrail.Chromatrail_Simulator(1, 100, 1, 5) == "yes"
    assert calls == ["first", "second", "second"]

    # The module attribute Percentages itself is looked up at every spin too.
    calls.clear()
    other = types.SimpleNamespace(spin_wheel=second)

    def rebinding():
        calls.append("rebinding")
        monkeypatch.setattr(chromatrail, "Percentages", other)
        return 2

    host.Percentages.spin_wheel = rebinding
    assert chromatrail.Chromatrail_Simulator(1, 100, 1, 5) == "yes"
    assert calls == ["rebinding", "second", "second"]


def test_spin_error_passes_through_unchanged(chromatrail, host):
    error = RuntimeError("wheel jammed")
    host.op("Percentages.spin_wheel").answers(2, 2, 2).raises(error, at=3)
    with pytest.raises(RuntimeError) as info:
        chromatrail.Chromatrail_Simulator(1, 100, 50, 100)
    assert info.value is error
    assert spins(host) == 3
    assert entry_names(info.value)[1] == "Chromatrail.Chromatrail_Simulator"


def test_missing_percentages_is_a_name_error(chromatrail, host, monkeypatch):
    monkeypatch.delattr(chromatrail, "Percentages")
    with pytest.raises(NameError, match="name 'Percentages' is not defined") as info:
        chromatrail.Chromatrail_Simulator(1, 100, 50, 100)
    assert entry_names(info.value)[-1] == "Chromatrail.Chromatrail_Simulator"
    # With no spin needed, nothing is looked up.
    assert chromatrail.Chromatrail_Simulator(1, 100, 0, 100) == "yes"


@pytest.mark.parametrize("bad", ["ten", None, [1], 1j])
@pytest.mark.parametrize("position", range(4))
def test_inputs_that_are_not_numbers_raise_the_interpreters_error(chromatrail, host, bad, position):
    inputs = [1, 100, 50, 100]
    inputs[position] = bad
    with pytest.raises(TypeError) as info:
        chromatrail.Chromatrail_Simulator(*inputs)
    assert entry_names(info.value)[-1] == "Chromatrail.Chromatrail_Simulator"
    assert host.calls == []


@both
@pytest.mark.parametrize(
    "inputs, expected",
    [
        ((float("nan"), 100, 5, 10), "no"),
        ((1, float("nan"), 5, 10), "no"),
        ((1, 100, float("nan"), 10), "no"),
        ((1, 100, 5, float("nan")), "no"),
        ((1, 100, -1, float("nan")), "yes"),
        ((1, 100, 5, float("-inf")), "no"),
        ((float("inf"), 100, 5, 10), "no"),
        ((1, float("inf"), 5, 10), "yes"),  # inf >= inf + 5
        ((1, float("-inf"), 5, 10), "yes"),
        ((Decimal("NaN"), 100, 5, 10), None),  # Decimal refuses to order a NaN
    ],
)
def test_nan_and_infinite_inputs_end_at_once(chromatrail, host, inputs, expected):
    if expected is None:
        with pytest.raises(ArithmeticError):
            chromatrail.Chromatrail_Simulator(*inputs)
    else:
        assert chromatrail.Chromatrail_Simulator(*inputs) == expected
    assert spins(host) == 0


@pytest.mark.parametrize(
    "base_unit, shown",
    [(0, "0"), (0.004, "0.004"), (-0.0, "-0.0"), (-1, "-1"), (float("-inf"), "-inf"), (0.0049999, "0.0049999"),
     (Fraction(1, 1000), "Fraction(1, 1000)"), (Decimal("0.001"), "Decimal('0.001')"), (False, "False")],
)
@pytest.mark.parametrize("goal", [50, 0])
def test_base_unit_that_rounds_to_nothing_is_refused_before_any_spin(chromatrail, host, base_unit, shown, goal):
    pattern = rf"^base_unit {re.escape(shown)} rounds to .*: the stake must be more than 0$"
    with pytest.raises(ValueError, match=pattern) as info:
        chromatrail.Chromatrail_Simulator(base_unit, 100, goal, 100)
    assert host.calls == []
    assert entry_names(info.value)[-1] == "Chromatrail.Chromatrail_Simulator"


class InfiniteFloat(float):
    pass


@pytest.mark.parametrize("max_loss", [float("inf"), InfiniteFloat("inf"), 1e309])
def test_infinite_loss_limit_is_refused(chromatrail, host, max_loss):
    with pytest.raises(ValueError, match=r"^max_loss inf leaves no loss limit: it must be finite$"):
        chromatrail.Chromatrail_Simulator(1, 100, 50, max_loss)
    assert host.calls == []


STUCK = r"^the stake .+ leaves the balance .+ unchanged: the balance is too large for 2-decimal steps$"


@pytest.mark.parametrize(
    "inputs, spins_before",
    [
        ((1.0, 1e17, 100.0, 10.0), 0),
        ((1, 1e17, 100, 10), 0),
        ((0.01, 1e17, 100, 10), 0),
        ((0.01, 1e15, 1, 1), 0),
        ((1.0, 10**17, 100, 10), 0),  # an int balance that the float stake turns into a float
        ((1, InfiniteFloat(1e17), 100, 10), 0),  # general path from here on
        ((1.0, 10**18, 100, 10), 0),
        ((0.01, 1e17, Fraction(100), 10), 0),
        # The first stake takes 2**53 + 6 to 2**53 + 4, which the next one would leave as it is.
        ((1.0, 2.0**53 + 6, 100.0, 100.0), 1),
        ((1, 2.0**53 + 6, Fraction(100), 100), 1),
        # A stake of another number type rounds and subtracts by its own code, after the spin.
        ((Fraction(1, 100), 1e17, 100, 10), 1),
    ],
)
def test_a_stake_that_would_leave_the_balance_unchanged_is_refused_before_its_spin(chromatrail, host, inputs,
                                                                                    spins_before):
    host.op("Percentages.spin_wheel").answers(2, 2)
    with pytest.raises(ValueError, match=STUCK) as info:
        chromatrail.Chromatrail_Simulator(*inputs)
    assert spins(host) == spins_before
    assert entry_names(info.value)[-1] == "Chromatrail.Chromatrail_Simulator"


def test_stuck_stake_in_an_estimate_spins_nothing(chromatrail, host, capsys):
    with pytest.raises(ValueError, match=r"^the stake 0\.01 leaves the balance 1e\+17 unchanged") as info:
        chromatrail.Chromatrail_Percentage(0.01, 1e17, 100, 10)
    assert host.calls == []
    assert entry_names(info.value)[1:] == ["Chromatrail.Chromatrail_Percentage", "Chromatrail.Chromatrail_Simulator"]
    assert capsys.readouterr().out == PROBABILITY_LINE


@both
def test_decimal_too_large_for_two_decimals_raises_its_own_error(chromatrail, host):
    import decimal

    host.op("Percentages.spin_wheel").answers(2, 2)
    with pytest.raises(decimal.InvalidOperation):
        chromatrail.Chromatrail_Simulator(Decimal(1), Decimal("1e30"), Decimal(5), Decimal(10))


class PlainFloat(float):
    pass


class PlainInt(int):
    pass


def plain_subclass(x):
    return PlainFloat(x) if isinstance(x, float) else PlainInt(x)


# Float subclasses compute exactly what floats compute. Fraction and Decimal are exact, so
# they play the same runs only where the floats are exact too: binary fractions and ints
# (with 0.1 the float loss bound 0.1000000000000000055... is above the exact balance 1/10).
@pytest.mark.parametrize(
    "inputs, convert",
    [
        *[(inputs, plain_subclass) for inputs in [(1, 100, 50, 100), (2.5, 100.0, 50.0, 100.0),
                                                  (0.1, 10.0, 5.0, 10.0), (2.675, 20, 10.005, 10)]],
        *[(inputs, convert) for inputs in [(1, 100, 50, 100), (2.5, 100.0, 50.0, 100.0), (0.25, 10, 5.5, 7.75)]
          for convert in (Fraction, Decimal)],
    ],
)
def test_general_and_fast_runs_agree_through_the_module(chromatrail, wheel, inputs, convert):
    # Same spins, plain numbers (fast path) and other number types (general path).
    for seed in range(20):
        counted = []
        for values in (inputs, tuple(map(convert, inputs))):
            rng = random.Random(seed)
            count = [0]

            def spin():
                count[0] += 1
                return rng.randint(0, 36)

            wheel(source=spin)
            counted.append((chromatrail.Chromatrail_Simulator(*values), count[0]))
        assert counted[0] == counted[1]


# ---------------------------------------------------------------------------------------
# Goal probability estimate


@both
@pytest.mark.parametrize("inputs, expected", [((1, 100, 0, 100), 100.0), ((1, 100, -3, 100), 100.0),
                                              ((5, 100, 50, 4), 0.0), ((5.0, 100.0, 50.0, 4.99), 0.0)])
def test_estimate_without_spins(chromatrail, host, capsys, inputs, expected):
    result = chromatrail.Chromatrail_Percentage(*inputs)
    assert type(result) is float and result == expected
    assert host.calls == []
    assert capsys.readouterr().out == PROBABILITY_LINE


@both
@pytest.mark.parametrize("wins, expected", [(487, 48.7), (0, 0.0), (1000, 100.0), (1, 0.1), (333, 33.3)])
def test_estimate_counts_every_one_of_1000_runs(chromatrail, host, capsys, wins, expected):
    # One spin per run: the run wins on red and loses otherwise.
    answers = iter([1] * wins + [2] * (1000 - wins))
    host.op("Percentages.spin_wheel").calls(lambda: next(answers))
    result = chromatrail.Chromatrail_Percentage(1, 100, 1, 1)
    assert result == expected and type(result) is float
    assert spins(host) == 1000
    assert capsys.readouterr().out == PROBABILITY_LINE


@both
def test_estimate_calls_a_rebound_simulator_1000_times(chromatrail, host, capsys, monkeypatch):
    inputs = (object(), object(), object(), object())
    calls = []
    answers = itertools.cycle(["yes", "no", "Yes", "yes ", b"yes", True, "yes", None])

    def simulator(*args, **kwargs):
        calls.append((args, kwargs))
        return next(answers)

    monkeypatch.setattr(chromatrail, "Chromatrail_Simulator", simulator)
    assert chromatrail.Chromatrail_Percentage(*inputs) == 25.0  # 2 of every 8 are exactly "yes"
    assert len(calls) == 1000
    assert all(len(args) == 4 and all(a is b for a, b in zip(args, inputs)) and kw == {} for args, kw in calls)
    assert host.calls == []
    assert capsys.readouterr().out == PROBABILITY_LINE


@both
def test_simulator_is_looked_up_at_every_run(chromatrail, host, monkeypatch):
    own = chromatrail.Chromatrail_Simulator
    rebound_calls = []

    def rebound(*args):
        rebound_calls.append(args)
        if len(rebound_calls) == 10:
            monkeypatch.setattr(chromatrail, "Chromatrail_Simulator", own)  # back to the module's own
        return "yes"

    monkeypatch.setattr(chromatrail, "Chromatrail_Simulator", rebound)
    host.op("Percentages.spin_wheel").returns(2)
    assert chromatrail.Chromatrail_Percentage(1, 100, 1, 1) == 1.0
    assert len(rebound_calls) == 10
    assert spins(host) == 990


# The module's simulator is deleted and a callable saying "no" takes its place, made so that
# it lands at the address the function had: only the function itself is the module's own.
ADDRESS_TAKEN = """
import sys, types
import Chromatrail
Chromatrail.Percentages = types.SimpleNamespace(spin_wheel=lambda: 1)
address = id(Chromatrail.Chromatrail_Simulator)
size = sys.getsizeof(Chromatrail.Chromatrail_Simulator)
calls = []

def answer_no(self, *args):
    calls.append(args)
    return "no"

shapes = [type("Rebound", (), {"__slots__": tuple(f"s{i}" for i in range(n)), "__call__": answer_no})
          for n in range(16)]
Rebound = next((cls for cls in shapes if sys.getsizeof(cls()) == size), shapes[0])
del Chromatrail.Chromatrail_Simulator
made = [Rebound() for _ in range(1000)]
Chromatrail.Chromatrail_Simulator = ([o for o in made if id(o) == address] or made)[0]
print(Chromatrail.Chromatrail_Percentage(1, 100, 0, 100), len(calls), calls[0])
"""


def test_a_simulator_bound_where_the_module_had_its_own_is_called(subprocess_env):
    proc = subprocess.run([sys.executable, "-c", ADDRESS_TAKEN], env=subprocess_env, capture_output=True, text=True,
                          timeout=120)
    assert proc.stdout.splitlines() == [PROBABILITY_LINE.strip(), "0.0 1000 (1, 100, 0, 100)"], proc.stderr


def test_removed_simulator_is_a_name_error_after_the_line(chromatrail, host, capsys, monkeypatch):
    monkeypatch.delattr(chromatrail, "Chromatrail_Simulator")
    with pytest.raises(NameError, match="name 'Chromatrail_Simulator' is not defined") as info:
        chromatrail.Chromatrail_Percentage(1, 100, 50, 100)
    assert entry_names(info.value)[-1] == "Chromatrail.Chromatrail_Percentage"
    assert capsys.readouterr().out == PROBABILITY_LINE


def test_error_in_a_run_ends_the_estimate(chromatrail, host, capsys):
    error = KeyError("spin")
    host.op("Percentages.spin_wheel").returns(2).raises(error, at=700)
    with pytest.raises(KeyError) as info:
        chromatrail.Chromatrail_Percentage(1, 100, 1, 1)
    assert info.value is error
    assert spins(host) == 700
    names = entry_names(info.value)
    assert names[1:3] == ["Chromatrail.Chromatrail_Percentage", "Chromatrail.Chromatrail_Simulator"]
    assert capsys.readouterr().out == PROBABILITY_LINE


def test_refused_base_unit_ends_the_estimate(chromatrail, host, capsys):
    with pytest.raises(ValueError, match="base_unit 0.001 rounds to 0.0"):
        chromatrail.Chromatrail_Percentage(0.001, 100, 50, 100)
    assert host.calls == []
    assert capsys.readouterr().out == PROBABILITY_LINE


def gamblers_ruin(units_to_floor, units_to_goal, p=18 / 37):
    q = 1 - p
    r = q / p
    total = units_to_floor + units_to_goal
    return (1 - r**units_to_floor) / (1 - r**total)


@both
@pytest.mark.parametrize(
    "inputs, floor_units, goal_units",
    [((1, 10, 10, 10), 10, 10), ((1, 20, 5, 20), 20, 5), ((2, 30, 10, 6), 3, 5), ((0.5, 5.0, 5.0, 5.0), 10, 10)],
)
def test_estimate_agrees_with_gamblers_ruin(chromatrail, wheel, capsys, inputs, floor_units, goal_units):
    wheel(seed=20260305)
    p = gamblers_ruin(floor_units, goal_units)
    standard_error = math.sqrt(p * (1 - p) / 1000)
    assert abs(chromatrail.Chromatrail_Percentage(*inputs) / 100 - p) <= 4 * standard_error


def test_estimate_stops_on_a_signal():
    # A C-level spin source that makes the run endless (+1, -1, +1, ...): only the estimate's
    # own signal checks can stop it.
    script = OWN_SIGNALS + textwrap.dedent(
        """
        import itertools, signal, sys, types
        sys.path.insert(0, sys.argv[1])
        import Chromatrail
        Chromatrail.Percentages = types.SimpleNamespace(spin_wheel=itertools.cycle([1, 2]).__next__)
        def stop(*_):
            raise KeyboardInterrupt
        signal.signal(signal.SIGALRM, stop)
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.3)
            Chromatrail.Chromatrail_Percentage(1, 100, 50, 100)
        except KeyboardInterrupt:
            print("interrupted")
        """
    )
    if not hasattr(__import__("signal"), "setitimer"):
        pytest.skip("needs setitimer")
    proc = subprocess.run([sys.executable, "-c", script, HOST_MODULES], capture_output=True, text=True, timeout=60)
    assert proc.stdout.splitlines()[-1] == "interrupted", proc.stderr


# ---------------------------------------------------------------------------------------
# Optimal base unit search


@pytest.fixture
def estimates(chromatrail, monkeypatch):
    """A rebound Chromatrail_Simulator: a candidate's runs say "yes" `wins[candidate]` times in 1000."""
    state = {"wins": {}, "calls": []}
    seen = {}

    def simulator(base_unit, initial_balance, goal, max_loss):
        state["calls"].append(base_unit)
        seen[id(base_unit)] = seen.get(id(base_unit), 0) + 1
        return "yes" if seen[id(base_unit)] <= state["wins"].get(base_unit, 0) else "no"

    monkeypatch.setattr(chromatrail, "Chromatrail_Simulator", simulator)
    return state


def estimated(state):
    return list(dict.fromkeys(state["calls"]))


@both
def test_search_estimates_admissible_candidates(chromatrail, host, capsys, estimates):
    estimates["wins"] = {1: 480, 2: 512, 5: 300}
    host.op("Spinward.get_base_units").returns([1, 2, 5])
    casino, table, currency = object(), "Table", object()
    result = chromatrail.Chromatrail_Optimal_Base_Unit(casino, table, currency, 100, 50, 100)
    assert result == (2, 51.2) and type(result) is tuple
    assert estimated(estimates) == [1, 2, 5]
    assert len(estimates["calls"]) == 3000
    (call,) = host.calls
    assert call.name == "Spinward.get_base_units"
    assert call.args[0] is casino and call.args[1] is table and call.args[2] is currency and call.kwargs == {}
    assert capsys.readouterr().out == SEARCH_LINE


@both
@pytest.mark.parametrize(
    "candidates, initial_balance, goal, max_loss, estimated_ones",
    [
        ([60, 200, 150], 100, 50, 100, []),  # each above the goal
        ([5, 10], 100, 0, 100, []),  # goal of zero
        ([5, 10], 100, -5, 100, []),
        ([50, 51], 100, 50, 100, [50]),  # equal to the goal
        ([100, 101], 100, 200, 300, [100]),  # equal to the starting balance
        ([30, 31], 100, 200, 30, [30]),  # equal to the loss limit
        ([0, 0.004, -1, float("nan"), 3], 100, 50, 100, [3]),  # stakes of nothing are not admissible
    ],
)
def test_search_admissibility(chromatrail, host, capsys, estimates, candidates, initial_balance, goal, max_loss,
                              estimated_ones):
    host.op("Spinward.get_base_units").returns(candidates)
    best, percentage = chromatrail.Chromatrail_Optimal_Base_Unit("c", "t", "u", initial_balance, goal, max_loss)
    assert estimated(estimates) == estimated_ones
    # Every estimate is 0.0 here: the first candidate of the host's list wins.
    assert best is candidates[0] and percentage == 0.0 and type(percentage) is float
    assert capsys.readouterr().out == SEARCH_LINE


class Candidate:
    """A candidate that records the limits it is compared with."""

    def __init__(self, fits):
        self.fits = fits
        self.compared = []

    def __le__(self, other):
        self.compared.append(other)
        return other in self.fits

    def __round__(self, digits):
        return 1


@both
@pytest.mark.parametrize(
    "fits, compared",
    [
        ((), ["goal"]),
        (("goal",), ["goal", "balance"]),
        (("goal", "balance"), ["goal", "balance", "loss"]),
        (("goal", "balance", "loss"), ["goal", "balance", "loss"]),
    ],
)
def test_admissibility_tests_in_order_and_first_failure_decides(chromatrail, host, estimates, fits, compared):
    candidate = Candidate(fits)
    host.op("Spinward.get_base_units").returns([candidate])
    assert chromatrail.Chromatrail_Optimal_Base_Unit("c", "t", "u", "balance", "goal", "loss") == (candidate, 0.0)
    assert candidate.compared == compared
    assert len(estimates["calls"]) == (1000 if len(fits) == 3 else 0)


@both
def test_tie_goes_to_the_first_candidate(chromatrail, host, estimates):
    first, second = 2.0, 2  # equal values, distinct objects of the host's
    estimates["wins"] = {1: 100, 2.0: 600, 3: 599}
    host.op("Spinward.get_base_units").returns([1, first, 3, second])
    best, percentage = chromatrail.Chromatrail_Optimal_Base_Unit("c", "t", "u", 100, 50, 100)
    assert best is first and type(best) is float and percentage == 60.0


class HostSequence:
    """A sequence of the host's that records how it is used."""

    def __init__(self, values, handed_out):
        self.values = values
        self.handed_out = handed_out
        self.log = []

    def __iter__(self):
        self.log.append("iter")
        return iter(self.values)

    def __getitem__(self, index):
        self.log.append(("getitem", index))
        return self.handed_out


@both
def test_element_comes_from_the_hosts_sequence(chromatrail, host, estimates):
    estimates["wins"] = {2.004: 700}
    marker = object()
    sequence = HostSequence([1, 2.004, 3], marker)
    host.op("Spinward.get_base_units").returns(sequence)
    assert chromatrail.Chromatrail_Optimal_Base_Unit("c", "t", "u", 100, 50, 100) == (marker, 70.0)
    assert sequence.log == ["iter", ("getitem", 1)]


@both
def test_returned_base_unit_is_not_rounded(chromatrail, host, wheel):
    wheel(seed=3)
    unit = 2.004
    host.op("Spinward.get_base_units").returns([unit])
    best, percentage = chromatrail.Chromatrail_Optimal_Base_Unit("c", "t", "u", 20, 10, 20)
    assert best is unit
    assert 0.0 < percentage < 100.0 and round(percentage, 1) == percentage


def test_empty_candidate_list_is_the_builtin_max_error(chromatrail, host, capsys):
    host.op("Spinward.get_base_units").returns([])
    with pytest.raises(ValueError) as builtin_error:
        max([])
    with pytest.raises(ValueError) as info:
        chromatrail.Chromatrail_Optimal_Base_Unit("c", "t", "u", 100, 50, 100)
    assert str(info.value) == str(builtin_error.value)
    assert entry_names(info.value)[-1] == "Chromatrail.Chromatrail_Optimal_Base_Unit"
    assert capsys.readouterr().out == SEARCH_LINE


def test_search_errors_pass_through(chromatrail, host, capsys, monkeypatch):
    error = ConnectionError("no table")
    host.op("Spinward.get_base_units").raises(error)
    with pytest.raises(ConnectionError) as info:
        chromatrail.Chromatrail_Optimal_Base_Unit("c", "t", "u", 100, 50, 100)
    assert info.value is error
    assert "Chromatrail.Chromatrail_Optimal_Base_Unit" in entry_names(info.value)

    host.op("Spinward.get_base_units").returns([1, 1.0])
    spin_error = OSError("wheel")
    host.op("Percentages.spin_wheel").returns(2).raises(spin_error, at=1500)
    with pytest.raises(OSError) as info:
        chromatrail.Chromatrail_Optimal_Base_Unit("c", "t", "u", 100, 1, 1)
    assert info.value is spin_error
    assert spins(host) == 1500

    monkeypatch.delattr(chromatrail, "Spinward")
    with pytest.raises(NameError, match="name 'Spinward' is not defined"):
        chromatrail.Chromatrail_Optimal_Base_Unit("c", "t", "u", 100, 50, 100)
    assert capsys.readouterr().out == SEARCH_LINE * 3


@both
def test_search_with_the_modules_own_estimates(chromatrail, host, capsys):
    # One spin per run: red for the first 1300 spins, black afterwards.
    answers = iter([1] * 1300 + [2] * 10**4)
    host.op("Percentages.spin_wheel").calls(lambda: next(answers))
    host.op("Spinward.get_base_units").returns([1.0, 200, 1])
    best, percentage = chromatrail.Chromatrail_Optimal_Base_Unit("c", "t", "u", 100, 1, 1)
    assert (best, type(best), percentage) == (1.0, float, 100.0)
    assert spins(host) == 2000
    assert capsys.readouterr().out == SEARCH_LINE  # the estimates print nothing


# ---------------------------------------------------------------------------------------
# Spin lookups with module objects (the host's real kind of Percentages)


@pytest.fixture
def module_wheel(chromatrail, monkeypatch):
    """Binds a real module object as Percentages; `spin_wheel` plays the given results."""

    def bind(name="Percentages"):
        module = types.ModuleType(name)
        monkeypatch.setattr(chromatrail, "Percentages", module)
        return module

    return bind


def scripted(results, log, label):
    answers = iter(results)

    def spin():
        log.append(label)
        return next(answers)

    return spin


@both
def test_rebinding_the_modules_spin_wheel_mid_run(chromatrail, module_wheel):
    module = module_wheel()
    log = []
    later = scripted([1, 1], log, "later")

    def first():
        log.append("first")
        module.spin_wheel = later
        return 2

    module.spin_wheel = first
    assert chromatrail.Chromatrail_Simulator(1, 100, 1, 5) == "yes"
    assert log == ["first", "later", "later"]


@both
def test_rebinding_percentages_mid_run(chromatrail, module_wheel, monkeypatch):
    module = module_wheel()
    other = types.ModuleType("Other")
    log = []
    other.spin_wheel = scripted([1, 1], log, "other")

    def first():
        log.append("first")
        monkeypatch.setattr(chromatrail, "Percentages", other)
        return 2

    module.spin_wheel = first
    assert chromatrail.Chromatrail_Simulator(1, 100, 1, 5) == "yes"
    assert log == ["first", "other", "other"]


@both
def test_removing_names_mid_run(chromatrail, module_wheel, monkeypatch):
    module = module_wheel("HostWheel")
    calls = []

    def vanish():
        calls.append(1)
        if len(calls) == 3:
            del module.spin_wheel
        return 2

    module.spin_wheel = vanish
    with pytest.raises(AttributeError, match="module 'HostWheel' has no attribute 'spin_wheel'"):
        chromatrail.Chromatrail_Simulator(1, 100, 50, 100)
    assert len(calls) == 3

    calls.clear()

    def leave():
        calls.append(1)
        if len(calls) == 2:
            monkeypatch.delattr(chromatrail, "Percentages")
        return 2

    module.spin_wheel = leave
    with pytest.raises(NameError, match="name 'Percentages' is not defined"):
        chromatrail.Chromatrail_Simulator(1, 100, 50, 100)
    assert len(calls) == 2


@both
def test_module_getattr_is_asked_at_every_spin(chromatrail, module_wheel):
    module = module_wheel()
    asked = []

    def __getattr__(name):
        asked.append(name)
        return lambda: 2

    module.__getattr__ = __getattr__
    assert chromatrail.Chromatrail_Simulator(1, 100, 50, 4) == "no"
    assert asked == ["spin_wheel"] * 4


@both
def test_spin_source_that_writes_its_own_module(chromatrail, module_wheel):
    module = module_wheel()
    module.count = 0

    def spin():
        module.count += 1
        return 1 if module.count % 2 else 2

    module.spin_wheel = spin
    assert chromatrail.Chromatrail_Percentage(1, 100, 1, 1) == 50.0
    assert module.count == 1000


@both
def test_percentages_from_the_builtins(chromatrail, monkeypatch):
    import builtins

    first, second = types.ModuleType("First"), types.ModuleType("Second")
    log = []
    second.spin_wheel = scripted([1, 1], log, "second")

    def spin():
        log.append("first")
        monkeypatch.setattr(builtins, "Percentages", second, raising=False)
        return 2

    first.spin_wheel = spin
    monkeypatch.delattr(chromatrail, "Percentages")
    monkeypatch.setattr(builtins, "Percentages", first, raising=False)
    assert chromatrail.Chromatrail_Simulator(1, 100, 1, 5) == "yes"
    assert log == ["first", "second", "second"]


# ---------------------------------------------------------------------------------------
# The spin source called at every spin is the one a fresh lookup of Percentages.spin_wheel
# gives, whatever changed since the last spin and however it changed.


class Source:
    """A losing spin source that logs its label, makes the change planned for this spin
    (counted over the whole call), then notes what a fresh lookup gives for the next one."""

    def __init__(self, play, label):
        self.play = play
        self.label = label

    def __call__(self):
        play = self.play
        play.called.append(self.label)
        change = play.changes.get(len(play.called))
        if change is not None:
            change(play)
        namespace = vars(play.chromatrail)
        percentages = namespace["Percentages"] if "Percentages" in namespace else builtins.Percentages
        play.looked_up.append(getattr(percentages, "spin_wheel").label)
        while play.after_lookup:
            play.after_lookup.pop()()
        return 2


class Play:
    def __init__(self, chromatrail, monkeypatch, changes):
        self.chromatrail = chromatrail
        self.monkeypatch = monkeypatch
        self.changes = changes
        self.called, self.looked_up = [], []
        self.after_lookup = []  # run once this spin's fresh lookup is made
        self.module = types.ModuleType("Percentages")
        self.module.spin_wheel = self.source("a")
        monkeypatch.setattr(chromatrail, "Percentages", self.module)

    def source(self, label):
        return Source(self, label)

    def other_module(self, label):
        other = types.ModuleType("Other")
        other.spin_wheel = self.source(label)
        return other


def module_class(**attributes):
    return type("HostModule", (types.ModuleType,), attributes)


def with_property(play, label):
    source = play.source(label)
    play.module.__class__ = module_class(spin_wheel=property(lambda module: source))


def with_getattribute(play, label):
    source = play.source(label)

    def __getattribute__(module, name):
        return source if name == "spin_wheel" else types.ModuleType.__getattribute__(module, name)

    play.module.__class__ = module_class(__getattribute__=__getattribute__)


def module_getattr(play, label):
    del play.module.spin_wheel
    source = play.source(label)
    play.module.__getattr__ = lambda name: source


class Collider:
    """A namespace key that compares with "spin_wheel" (same hash); once armed, its next
    comparison runs `action`."""

    def __init__(self, action):
        self.action, self.armed = action, False

    def __hash__(self):
        return hash("spin_wheel")

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            self.action()
        return False

    def arm(self):
        self.armed = True


def rebind_during_the_lookup(play):
    # The key goes in before spin_wheel, so that every lookup of spin_wheel compares with it;
    # it is armed after this spin's fresh lookup, so that it acts in the module's next one.
    namespace = vars(play.module)
    source = namespace.pop("spin_wheel")
    other = play.other_module("b")
    collider = Collider(lambda: play.monkeypatch.setattr(play.chromatrail, "Percentages", other))
    namespace[collider] = 0
    namespace["spin_wheel"] = source
    play.after_lookup.append(collider.arm)


def from_builtins(play):
    play.monkeypatch.delattr(play.chromatrail, "Percentages")
    play.monkeypatch.setattr(builtins, "Percentages", play.other_module("b"), raising=False)


def refill_namespace(play):
    namespace = vars(play.module)
    saved = dict(namespace, spin_wheel=play.source("b"))
    namespace.clear()
    namespace.update(saved)


class Fickle(str):
    """A namespace key equal to the text it holds until stop(): what a lookup of that name
    finds changes with no change of the namespace."""

    matching = True

    def __eq__(self, other):
        return self.matching and str.__eq__(self, other)

    __hash__ = str.__hash__

    def stop(self):
        self.matching = False


def spin_wheel_under_a_fickle_key(play):
    # Once the key stops matching, the name is missing and the module's __getattr__ answers.
    namespace = vars(play.module)
    del namespace["spin_wheel"]
    play.fickle = Fickle("spin_wheel")
    namespace[play.fickle] = play.source("b")
    namespace["__getattr__"] = lambda name: play.source("c")


def percentages_under_a_fickle_key(play):
    # Once the key stops matching, Percentages comes from the builtins.
    play.monkeypatch.delattr(play.chromatrail, "Percentages")
    play.fickle = Fickle("Percentages")
    play.monkeypatch.setitem(vars(play.chromatrail), play.fickle, play.other_module("b"))
    play.monkeypatch.setattr(builtins, "Percentages", play.other_module("c"), raising=False)


SPIN_LOOKUP_CHANGES = {
    "attribute rebound": {1: lambda p: setattr(p.module, "spin_wheel", p.source("b"))},
    "namespace refilled": {1: refill_namespace},
    "class with a property": {1: lambda p: with_property(p, "b")},
    "class with a property and back": {1: lambda p: with_property(p, "b"), 3: lambda p: setattr(
        p.module, "__class__", types.ModuleType)},
    "class with __getattribute__": {2: lambda p: with_getattribute(p, "b")},
    "subclass, then the attribute rebound": {1: lambda p: setattr(p.module, "__class__", module_class()),
                                             3: lambda p: setattr(p.module, "spin_wheel", p.source("b"))},
    "module __getattr__": {1: lambda p: module_getattr(p, "b")},
    "Percentages rebound": {2: lambda p: p.monkeypatch.setattr(p.chromatrail, "Percentages", p.other_module("b"))},
    "Percentages from the builtins": {1: from_builtins},
    "Percentages rebound during the lookup": {1: rebind_during_the_lookup},
    "spin_wheel under a str subclass key that stops matching": {1: spin_wheel_under_a_fickle_key,
                                                               3: lambda p: p.fickle.stop()},
    "Percentages under a str subclass key that stops matching": {1: percentages_under_a_fickle_key,
                                                                4: lambda p: p.fickle.stop()},
}


@pytest.mark.parametrize("changes", SPIN_LOOKUP_CHANGES.values(), ids=SPIN_LOOKUP_CHANGES)
@pytest.mark.parametrize(
    "call, count",
    [(lambda m: m.Chromatrail_Simulator(1, 100, 50, 6), 6), (lambda m: m.Chromatrail_Percentage(1, 100, 50, 1), 1000)],
    ids=["simulator", "estimate"],
)
def test_each_spin_calls_what_a_fresh_lookup_gives(chromatrail, monkeypatch, capsys, changes, call, count):
    play = Play(chromatrail, monkeypatch, changes)
    call(chromatrail)
    assert len(play.called) == count
    assert play.called[0] == "a" and "b" in play.called
    assert play.called[1:] == play.looked_up[:-1]
    capsys.readouterr()


def settle():
    """A Python-level call: the interpreter runs its pending calls on the way in."""


def test_a_spin_source_unbound_from_a_module_is_not_kept_alive(chromatrail, module_wheel):
    module = module_wheel()
    module.spin_wheel = scripted([2] * 4, [], "first")
    assert chromatrail.Chromatrail_Simulator(1, 100, 50, 4) == "no"
    first = weakref.ref(module.spin_wheel)
    module.spin_wheel = scripted([2] * 4, [], "second")
    settle()
    assert first() is None
    second = weakref.ref(module.spin_wheel)
    assert chromatrail.Chromatrail_Simulator(1, 100, 50, 4) == "no"
    del module.spin_wheel
    settle()
    assert second() is None
