"""The module against its plain-Python model (tests/support/model.py) on any session: the same
answer, or the same error with the same message, after the same spins."""

import contextlib
import io
import math
import random
import types
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import Chromatrail
import model


class Wheel:
    """A seeded wheel of at most `limit` spins; one more raises, the same for both."""

    def __init__(self, seed, limit):
        self.rng = random.Random(seed)
        self.limit = limit
        self.spins = 0

    def spin_wheel(self):
        if self.spins == self.limit:
            raise LookupError("spins exhausted")
        self.spins += 1
        return self.rng.randint(0, 36)


def outcome(module, call, seed, limit, candidates):
    """What `call(module)` gives with a seeded wheel: its result or its error, the spins played
    and the text printed."""
    wheel = Wheel(seed, limit)
    with pytest.MonkeyPatch.context() as patch, contextlib.redirect_stdout(io.StringIO()) as out:
        patch.setattr(module, "Percentages", wheel)
        patch.setattr(module, "Spinward", types.SimpleNamespace(get_base_units=lambda *a: list(candidates)))
        try:
            result = call(module)
            answer = (type(result), repr(result))
        except Exception as error:  # compared below, type and message
            answer = (type(error), str(error))
    return answer, wheel.spins, out.getvalue()


def agree(call, seed, limit, candidates=()):
    assert outcome(Chromatrail, call, seed, limit, candidates) == outcome(model, call, seed, limit, candidates)


def three_decimals(x):
    return round(x, 3)


# Mostly sessions that play, now and then a value at an edge or of another type.
EDGES = st.sampled_from([-5, -0.5, -0.0, 0.004, math.inf, -math.inf, math.nan, None, "10", Decimal("20.5"),
                         Fraction(41, 2), True, 10**30, 1e17, np.float32(2.5), np.float32(0.01), np.float32(1e6),
                         np.float32(math.inf), np.float64(20.5), np.float64(math.inf)])
stakes = st.one_of(st.sampled_from([1, 2, 5, 0.5, 2.5, 1.25, 2.675, 2.004, 0.01, 0.005]),
                   st.floats(0.01, 10).map(three_decimals))
balances = st.one_of(st.integers(1, 60), st.floats(0, 60).map(three_decimals), st.sampled_from([0.3, 10.005]))
amounts = st.one_of(st.integers(0, 30), st.floats(0, 30).map(three_decimals), st.sampled_from([0.3, 2.675]))


def mostly(values):
    return st.one_of(values, values, values, EDGES)


@settings(max_examples=400, deadline=None)
@given(mostly(stakes), mostly(balances), mostly(amounts), mostly(amounts), st.integers(0, 2**32))
def test_simulated_runs_agree(base_unit, initial_balance, goal, max_loss, seed):
    agree(lambda m: m.Chromatrail_Simulator(base_unit, initial_balance, goal, max_loss), seed, limit=5000)


small_stakes = st.sampled_from([1, 2, 2.5, 5, 0.5, 1.25, 2.675])
goals = st.one_of(st.integers(1, 8), st.floats(0.5, 8).map(three_decimals), st.sampled_from([0, -1]))
loss_limits = st.one_of(st.integers(5, 12), st.floats(5, 12).map(three_decimals), st.sampled_from([0, 4.99]))


@settings(max_examples=30, deadline=None)
@given(mostly(small_stakes), st.integers(10, 30), goals, loss_limits, st.integers(0, 2**32))
def test_estimates_agree(base_unit, initial_balance, goal, max_loss, seed):
    agree(lambda m: m.Chromatrail_Percentage(base_unit, initial_balance, goal, max_loss), seed, limit=10**6)


@settings(max_examples=20, deadline=None)
@given(st.lists(st.one_of(small_stakes, st.sampled_from([0.004, -1, 40, math.nan, True, None])), min_size=1,
                max_size=4),
       st.integers(10, 30), goals, loss_limits, st.integers(0, 2**32))
def test_searches_agree(candidates, initial_balance, goal, max_loss, seed):
    agree(lambda m: m.Chromatrail_Optimal_Base_Unit("C", "T", "EUR", initial_balance, goal, max_loss), seed,
          limit=10**7, candidates=candidates)
