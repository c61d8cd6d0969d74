"""No argument object may crash the interpreter: every call returns or raises a Python exception."""

import decimal
import fractions
import math

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from fakehost import FakeHost, bind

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
