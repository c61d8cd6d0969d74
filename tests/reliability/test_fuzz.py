"""Odd arguments and odd answers from the host: no call may crash the interpreter or hang;
every call ends, with a result of the callable's kind or a Python exception."""

import decimal
import fractions
import math
import os
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import scenarios
from fakehost import FakeHost, bind


# ---------------------------------------------------------------------------------------
# Odd arguments

odd_objects = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.integers(min_value=2**63 - 2, max_value=2**200),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([math.nan, math.inf, -math.inf, -0.0, 2.0**53, 2.675, 0.125]),
    st.text(max_size=5),
    st.binary(max_size=5),
    st.lists(st.integers(), max_size=3),
    st.dictionaries(st.integers(), st.integers(), max_size=2),
    st.builds(decimal.Decimal, st.integers()),
    st.builds(fractions.Fraction, st.integers(), st.integers(min_value=1)),
    st.just(object()),
)

# Each host operation answers from a small budget, then raises: every call must end.
BUDGET = 200


def bounded_host(chromatrail, monkeypatch, answers):
    fake = FakeHost()
    draw = iter(answers * BUDGET)
    for name in ("can_I_bet", "bet_time_closed", "is_light", "result_check"):
        fake.op(f"Spinward.{name}").calls(lambda *a, **k: next(draw))
    fake.op("Percentages.spin_wheel").calls(lambda: next(draw))
    fake.op("random.randint").calls(lambda a, b: next(draw))
    return bind(chromatrail, fake, monkeypatch)


CALLABLE_ARITY = {
    "Chromatrail_Strategy": 11,
    "Chromatrail_Simulator": 4,
    "Chromatrail_Percentage": 4,
    "Chromatrail_Optimal_Base_Unit": 6,
}


# What a call that returns may return.
RESULT_CHECKS = {
    "Chromatrail_Strategy": lambda r: r is None,
    "Chromatrail_Simulator": lambda r: r in ("yes", "no") and type(r) is str,
    "Chromatrail_Percentage": lambda r: type(r) is float and 0.0 <= r <= 100.0,
    "Chromatrail_Optimal_Base_Unit": lambda r: type(r) is tuple and len(r) == 2,
}


def call_and_check(chromatrail, name, args):
    """Calls the callable: a Python exception is fine, a result must be of the callable's kind."""
    try:
        result = getattr(chromatrail, name)(*args)
    except Exception:
        return
    assert RESULT_CHECKS[name](result), result


@pytest.mark.parametrize("name", CALLABLE_ARITY)
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_arbitrary_arguments_never_crash(chromatrail, monkeypatch, capsys, name, data):
    args = data.draw(st.lists(odd_objects, min_size=CALLABLE_ARITY[name], max_size=CALLABLE_ARITY[name]))
    answers = data.draw(st.lists(odd_objects, min_size=1, max_size=5))
    with monkeypatch.context() as patch:
        bounded_host(chromatrail, patch, answers)
        call_and_check(chromatrail, name, args)
    capsys.readouterr()


# ---------------------------------------------------------------------------------------
# Odd answers from the host


class Budget(Exception):
    """The host refuses to answer any more: bounds every call."""


class OddDunders:
    """A value whose comparisons and rounding misbehave."""

    def __init__(self, mode):
        self.mode = mode

    def _odd(self, *args):
        if self.mode == "raise":
            raise ArithmeticError("odd value")
        return self.mode

    __eq__ = __lt__ = __le__ = __gt__ = __ge__ = __round__ = _odd
    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = _odd
    __hash__ = object.__hash__

    def __bool__(self):
        if self.mode == "raise":
            raise ArithmeticError("odd truth")
        return bool(self.mode)

    def __repr__(self):
        return f"OddDunders({self.mode!r})"


money = st.one_of(
    st.integers(-5, 200),
    st.floats(-5, 200),
    st.sampled_from([math.nan, math.inf, -math.inf, 2.675, 0.005, 10**40, Decimal("2.5"), Fraction(5, 2), True]),
    st.builds(OddDunders, st.sampled_from(["raise", None, 0, 1, NotImplemented, "text"])),
    odd_objects,
)
numbers = st.one_of(st.integers(-2, 40), st.sampled_from([17.0, 0.0, "17", None, True]), st.builds(OddDunders, st.sampled_from(["raise", 1, 0])), odd_objects)
combinations = st.one_of(
    st.dictionaries(st.integers(0, 10), st.integers(-2, 3), max_size=3),
    st.dictionaries(st.integers(0, 10), st.sampled_from([2.0, "1", None, 10**20]), max_size=2),
    st.lists(st.tuples(st.integers(), st.integers()), max_size=2),
    st.lists(st.integers(), max_size=3),
    odd_objects,
)
max_bets_answers = st.one_of(
    st.lists(money, min_size=0, max_size=8),
    st.tuples(st.integers(), st.integers(), st.integers()),
    odd_objects,
)
truth = st.one_of(st.booleans(), st.builds(OddDunders, st.sampled_from(["raise", 0, 1])), odd_objects)


def odd_host(data, limit=300):
    fake = FakeHost()
    s = fake.Spinward
    s.find_best_combination.returns(data.draw(combinations))
    s.max_bets.returns(data.draw(max_bets_answers))
    s.la_partage_tables.returns(data.draw(st.one_of(st.just(["T"]), odd_objects)))
    s.get_base_units.returns(data.draw(st.one_of(st.lists(money, max_size=4), odd_objects)))
    s.format_time.returns(data.draw(odd_objects))
    for name in ("is_light", "can_I_bet", "bet_time_closed"):
        getattr(s, name).calls(scenarios.cycling(data.draw(st.lists(truth, min_size=1, max_size=4))))
    s.result_check.calls(scenarios.cycling(data.draw(st.lists(numbers, min_size=1, max_size=4))))
    fake.Percentages.spin_wheel.calls(scenarios.cycling(data.draw(st.lists(numbers, min_size=1, max_size=4))))
    fake.random.randint.calls(scenarios.cycling(data.draw(st.lists(numbers, min_size=1, max_size=3))))
    fake.limit_calls(limit, Budget)
    return fake


SHAPES = {
    "Chromatrail_Strategy": lambda d: ["C", d.draw(st.sampled_from(["T", "Instant Roulette"])), "EUR",
                                       d.draw(money), d.draw(money), d.draw(money), d.draw(money), None, "u",
                                       "v", d.draw(truth)],
    "Chromatrail_Simulator": lambda d: [d.draw(money) for _ in range(4)],
    "Chromatrail_Percentage": lambda d: [d.draw(money) for _ in range(4)],
    "Chromatrail_Optimal_Base_Unit": lambda d: ["C", "T", "EUR", d.draw(money), d.draw(money), d.draw(money)],
}


@pytest.mark.timeout(600)
@pytest.mark.parametrize("name", SHAPES)
@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_odd_host_answers_never_crash_or_hang(chromatrail, monkeypatch, capsys, name, data):
    args = SHAPES[name](data)
    with monkeypatch.context() as patch:
        bind(chromatrail, odd_host(data), patch)
        call_and_check(chromatrail, name, args)
    capsys.readouterr()


# ---------------------------------------------------------------------------------------
# The odds module: what it walks changed from inside the call


SUPPORT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support")
ODDS_CASES = 600


@pytest.mark.timeout(600)
def test_odds_containers_changed_from_inside_the_call(subprocess_env):
    """Numbers whose comparisons, rounding, truth and repr, and candidate iterators that between
    their items, empty and refill the call's keyword dict, its candidates, the plan's rows and
    what else of the module's the collector finds (support/mutating_odds.py): in a child
    interpreter, so that a crash fails the test."""
    proc = subprocess.run([sys.executable, os.path.join(SUPPORT, "mutating_odds.py"), str(ODDS_CASES)],
                          env=subprocess_env, capture_output=True, text=True, timeout=550)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.splitlines()[-1] == f"{ODDS_CASES} cases"
