"""Odd answers from the host and odd arguments: every call ends, with a result or a Python exception."""

import math
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import scenarios
from fakehost import FakeHost, bind
from test_bad_input import call_and_check, odd_objects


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
    record = fake.record

    def bounded(name, args, kwargs):
        if len(fake.calls) >= limit:
            raise Budget(name)
        record(name, args, kwargs)

    fake.record = bounded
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
