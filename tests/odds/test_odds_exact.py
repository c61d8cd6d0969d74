"""chromatrail_odds against rational arithmetic.

The reference below walks the balances a simulated run can reach with the interpreter's own
float arithmetic and round(), exactly as the run computes them, and solves the resulting
Markov chain with fractions.Fraction; nothing of it is shared with the module.
"""

import importlib.util
import inspect
import math
import random
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import assume, example, given, settings
from hypothesis import strategies as st

import chromatrail_odds as odds
import model
from horizon_reference import run_rules


def reference_chain(base_unit, initial_balance, goal, max_loss, la_partage=False):
    """Playing balances, their moves with probabilities, and the stop test, as the run does it."""
    start, plays, reached, weighed = run_rules(base_unit, initial_balance, goal, max_loss, la_partage)

    def moves(balance):
        return [(to, Fraction(weight, 37)) for to, weight in weighed(balance)]

    states, queue, seen = [], [start], {start}
    while queue:
        balance = queue.pop()
        if not plays(balance):
            continue
        states.append(balance)
        for nxt, _ in moves(balance):
            if nxt not in seen:
                seen.add(nxt)
                queue.append(nxt)
    return start, states, moves, plays, reached


def solve_fractions(states, moves, plays, stop_values, per_spin):
    """Solves x(b) = per_spin + sum of p * (x(b') if b' plays, else stop_value(b')) for each
    (stop_value, per_spin) pair, by Gaussian elimination over Fractions on sparse rows,
    in the order of the balances."""
    states = sorted(states)
    index = {b: i for i, b in enumerate(states)}
    n = len(states)
    rows, rhs = [], []
    for b in states:
        row = {index[b]: Fraction(1)}
        values = [Fraction(c) for c in per_spin]
        for nxt, p in moves(b):
            if plays(nxt):
                j = index[nxt]
                row[j] = row.get(j, Fraction(0)) - p
            else:
                values = [v + p * f(nxt) for v, f in zip(values, stop_values)]
        rows.append(row)
        rhs.append(values)
    for k in range(n):
        pivot_row = rows[k]
        pivot = pivot_row[k]
        for r in range(k + 1, n):
            f = rows[r].get(k)
            if not f:
                continue
            f /= pivot
            target = rows[r]
            for c, v in pivot_row.items():
                target[c] = target.get(c, Fraction(0)) - f * v
            del target[k]
            rhs[r] = [x - f * y for x, y in zip(rhs[r], rhs[k])]
    solution = [None] * n
    for k in range(n - 1, -1, -1):
        values = rhs[k]
        for c, v in rows[k].items():
            if c > k:
                values = [x - v * y for x, y in zip(values, solution[c])]
        solution[k] = [x / rows[k][k] for x in values]
    return {b: solution[index[b]] for b in states}


def cents(balance):
    """A balance of the run in whole cents: every balance is a 2-decimal value, held as the
    nearest double (or, right after a la partage refund, as the sum of two such doubles)."""
    return round(Fraction(balance) * 100)


def exact_reference(base_unit, initial_balance, goal, max_loss, la_partage=False):
    """(goal probability, expected spins, expected total staked, expected loss) as Fractions.

    The loss is the start less the final balance in whole cents, solved on the chain itself:
    it checks the house edge times the expected total staked (optional stopping) on its own."""
    start, states, moves, plays, reached = reference_chain(base_unit, initial_balance, goal, max_loss, la_partage)
    if not plays(start):
        return Fraction(int(reached(start))), Fraction(0), Fraction(0), Fraction(0)
    stake = Fraction(cents(round(base_unit, 2)), 100)
    stop_values = [lambda b: int(reached(b)), lambda b: 0, lambda b: 0,
                   lambda b: Fraction(cents(start) - cents(b), 100)]
    return tuple(solve_fractions(states, moves, plays, stop_values, [0, 1, stake, 0])[start])


def check_against_reference(case, la_partage=False):
    """All four exact values of the module against the rational chain."""
    probability, spins, staked, loss = exact_reference(*case, la_partage=la_partage)
    assert close(odds.goal_probability(*case, la_partage=la_partage), probability)
    assert close(odds.expected_spins(*case, la_partage=la_partage), spins)
    assert close(odds.expected_staked(*case, la_partage=la_partage), staked)
    assert close(odds.expected_loss(*case, la_partage=la_partage), loss)
    return probability, spins, staked, loss


def close(value, exact, tol=1e-12):
    return abs(value - float(exact)) <= tol * max(1.0, abs(float(exact)))


# (base_unit, initial_balance, goal, max_loss): what each case shows.
FLAT_CASES = [
    pytest.param((5, 100, 50, 100), id="ints"),
    pytest.param((5.0, 100.0, 50.0, 100.0), id="same-as-floats"),
    pytest.param((2.004, 10, 6, 4), id="unrounded-base-unit-in-loss-test"),
    pytest.param((2.0, 10, 6, 4), id="rounded-base-unit-plays-one-more"),
    pytest.param((1.25, 20.005, 3.333, 4.999), id="inputs-rounded-to-cents"),
    pytest.param((5, 100, 50, 5), id="loss-limit-equal-to-base-unit"),
    pytest.param((5, 100, 5, 50), id="goal-equal-to-base-unit"),
    pytest.param((3, 100, 10, 10), id="goal-not-a-multiple"),
    pytest.param((0.1, 1, 0.3, 0.3), id="tenth-of-a-unit"),
    pytest.param((1, -5, 3, 4), id="negative-balance"),
    pytest.param((7, 100, 0, 50), id="goal-zero"),
    pytest.param((7, 100, -3, 50), id="goal-negative"),
    pytest.param((7, 100, 50, 6.99), id="loss-limit-below-base-unit"),
    pytest.param((5, 100, 50, -10), id="loss-limit-negative"),
    # Whole cents up to the money limit (1e12), whose levels reach twice that.
    pytest.param((1e11, 1e12, 2e11, 3e11), id="amounts-near-the-money-limit"),
    pytest.param((99999999999.99, 999999999999.99, 999999999999.98, 299999999999.97), id="cents-near-the-money-limit"),
]


@pytest.mark.parametrize("case", FLAT_CASES)
def test_flat_stake_matches_fractions(case):
    check_against_reference(case)


LA_PARTAGE_CASES = [
    pytest.param((5, 100, 20, 30), id="refund-2.5"),
    pytest.param((0.05, 1, 0.15, 0.2), id="refund-0.025-stored-above-rounds-to-0.03"),
    pytest.param((0.15, 2, 0.3, 0.3), id="refund-0.075-stored-below-rounds-to-0.07"),
    pytest.param((0.25, 2, 0.25, 0.5), id="refund-0.125-a-tie-rounds-to-even-0.12"),
    pytest.param((0.35, 5, 0.35, 0.7), id="refund-0.175-stored-below-rounds-to-0.17"),
    pytest.param((0.45, 3, 0.45, 0.9), id="refund-0.225-stored-above-rounds-to-0.23"),
    pytest.param((0.01, 1, 0.05, 0.04), id="refund-equal-to-the-stake"),
    pytest.param((2.004, 10, 6, 4), id="unrounded-base-unit-in-loss-test"),
    pytest.param((5, 100, 50, 4), id="no-spin"),
    pytest.param((1e11, 1e12, 2e11, 3e11), id="amounts-near-the-money-limit"),
    pytest.param((99999999999.98, 999999999999.99, 199999999999.96, 299999999999.94), id="cents-near-the-money-limit"),
]


@pytest.mark.parametrize("case", LA_PARTAGE_CASES)
def test_la_partage_matches_markov_chain_in_fractions(case):
    check_against_reference(case, la_partage=True)


@pytest.mark.parametrize(
    "case, la_partage, loss_per_stake",
    [
        pytest.param((5, 100, 50, 100), False, Fraction(1, 37), id="a-37th"),
        pytest.param((2.004, 10, 6, 4), False, Fraction(1, 37), id="of-the-rounded-stake"),
        pytest.param((5, 100, 20, 30), True, Fraction(1, 74), id="even-cents-a-74th"),
        pytest.param((0.25, 2, 0.25, 0.5), True, Fraction(13, 25 * 37), id="refund-0.12-of-0.25"),
        pytest.param((0.45, 3, 0.45, 0.9), True, Fraction(22, 45 * 37), id="refund-0.23-of-0.45"),
        pytest.param((0.01, 1, 0.05, 0.04), True, Fraction(0), id="refund-equal-to-the-stake-no-edge"),
    ],
)
def test_expected_loss_is_the_edge_of_the_rounded_refund_times_the_staked(case, la_partage, loss_per_stake):
    # The reference's loss is the final balance solved on the chain; the edge per unit staked is
    # (stake - round(0.5 * stake, 2)) / 37 / stake, not 1/74, when the half stake is not whole cents.
    _, spins, staked, loss = check_against_reference(case, la_partage)
    assert spins > 0
    assert loss == loss_per_stake * staked


def value_iteration(states, moves, plays, stop_value, per_spin, limit=100_000):
    """The same equations by repeated substitution in floats, until nothing changes."""
    x = {b: 0.0 for b in states}
    for _ in range(limit):
        change = 0.0
        for b in states:
            v = per_spin
            for nxt, p in moves(b):
                v += float(p) * (x[nxt] if plays(nxt) else stop_value(nxt))
            change = max(change, abs(v - x[b]))
            x[b] = v
        if change <= 1e-17 * max(1.0, max(x.values())):
            return x
    raise AssertionError("value iteration did not settle")


@pytest.mark.parametrize("case", [(1.25, 10, 2.5, 2.5), (1.25, 10, 1.25, 3.75), (0.99, 20, 2.97, 1.98)])
def test_la_partage_wide_band_matches_value_iteration(case):
    # Odd cents: balances one cent apart and a band of a whole stake (125 cents) each side.
    start, states, moves, plays, reached = reference_chain(*case, la_partage=True)
    assert len(states) > 100
    probability = value_iteration(states, moves, plays, lambda b: float(reached(b)), 0.0)[start]
    spins = value_iteration(states, moves, plays, lambda b: 0.0, 1.0)[start]
    assert odds.goal_probability(*case, la_partage=True) == pytest.approx(probability, rel=1e-12)
    assert odds.expected_spins(*case, la_partage=True) == pytest.approx(spins, rel=1e-12)


def test_stop_test_after_a_refund_sees_the_unrounded_sum():
    # The loss level is 0.01 - 0.06 + 0.03 = -0.019999999999999997. After a zero from 0.0 the
    # balance is -0.03 + 0.01, the same double, and plays on; -0.02 in whole cents would not.
    case = (0.03, 0.01, 0.03, 0.06)
    _, states, _, plays, _ = reference_chain(*case, la_partage=True)
    assert -0.03 + 0.01 in states and not plays(-0.02)
    check_against_reference(case, la_partage=True)


def test_la_partage_gives_better_odds_than_losing_the_zero():
    flat = odds.goal_probability(5, 100, 50, 100)
    assert odds.goal_probability(5, 100, 50, 100, la_partage=True) > flat


@settings(max_examples=40, deadline=None)
@given(
    stake=st.one_of(st.integers(1, 40), st.integers(1, 200).map(lambda k: 2 * k)),
    goal_steps=st.integers(-1, 4),
    loss_steps=st.integers(0, 4),
    extra=st.sampled_from([0, 1, 3, -1]),
    start=st.integers(0, 10_000),
    la_partage=st.booleans(),
)
def test_random_small_runs_match_fractions(stake, goal_steps, loss_steps, extra, start, la_partage):
    base_unit = stake / 100
    goal = (goal_steps * stake + extra) / 100
    max_loss = (loss_steps * stake + extra) / 100
    initial = start / 100
    assume(len(reference_chain(base_unit, initial, goal, max_loss, la_partage)[1]) <= 60)
    check_against_reference((base_unit, initial, goal, max_loss), la_partage)


def gamblers_ruin(k, n):
    """P(reach n before 0 from k) and E[steps], steps +1 with 18/37 and -1 with 19/37."""
    r = Fraction(19, 18)
    p = (r**k - 1) / (r**n - 1)
    return p, 37 * (k - n * p)


@pytest.mark.parametrize(
    "initial, goal, max_loss",
    [
        (1000, 40, 29_960),  # 30,000 steps between the stop levels
        (10_000, 200, 9_800),
        (50_000, 39_000, 1_000),  # the start far from the goal: a small probability
        (100, 3, 17),
    ],
)
def test_many_steps_match_the_closed_form(initial, goal, max_loss):
    # Whole units, stake 1: the run plays from initial - max_loss + 1 to initial + goal - 1.
    k = max_loss
    n = max_loss + goal
    probability, spins = gamblers_ruin(k, n)
    got = odds.goal_probability(1, initial, goal, max_loss)
    assert got == pytest.approx(float(probability), rel=1e-12, abs=1e-300)
    assert odds.expected_spins(1, initial, goal, max_loss) == pytest.approx(float(spins), rel=1e-12)


def test_probability_underflows_to_zero_without_overflow():
    assert odds.goal_probability(1, 100_000, 100_000, 100_000) < 1e-300
    assert math.isfinite(odds.expected_spins(1, 100_000, 100_000, 100_000))


@pytest.mark.parametrize("case", [(5, 100, 50, 100), (1, 1000, 200, 300), (2.5, 60, 12.5, 37.5)])
def test_house_edge_of_a_flat_stake_is_a_37th(case):
    # Stop levels on the stake's lattice: the run ends exactly at the goal or the loss floor.
    base_unit, _, goal, max_loss = case
    p = odds.goal_probability(*case)
    spins = odds.expected_spins(*case)
    expected_change = p * goal - (1 - p) * max_loss
    assert -expected_change / (base_unit * spins) == pytest.approx(1 / 37, rel=1e-10)


@pytest.mark.parametrize("case", [(5, 100, 20, 30), (2, 50, 10, 8), (0.5, 5, 1.5, 2)])
def test_house_edge_with_la_partage_is_a_74th(case):
    # Even stakes in cents: the refund is exactly half the stake. The expected final balance
    # comes from the rational chain; the expected spins from the module.
    base_unit = case[0]
    _, _, _, loss = exact_reference(*case, la_partage=True)
    spins = odds.expected_spins(*case, la_partage=True)
    assert float(loss) / (base_unit * spins) == pytest.approx(1 / 74, rel=1e-10)


def test_large_la_partage_chain():
    # 29,876 balance states one cent apart, band of 125 cents each side.
    p = odds.goal_probability(1.25, 500, 150, 150, la_partage=True)
    flat = odds.goal_probability(1.25, 500, 150, 150)
    assert 0.0 < flat < p < 1.0
    assert odds.expected_spins(1.25, 500, 150, 150, la_partage=True) > 0


# ---------------------------------------------------------------------------------------
# The search.


def reference_search(candidates, initial_balance, goal, max_loss, la_partage=False):
    """The plug-in's choice (tests/support/model.py) over the exact probabilities."""

    def exact(*money):
        return odds.goal_probability(*money, la_partage=la_partage)

    return model.best_base_unit(candidates, initial_balance, goal, max_loss, exact)


@pytest.mark.parametrize("la_partage", [False, True])
def test_search_picks_the_first_best(la_partage):
    candidates = [0.5, 1, 2, 5, 10, 20, 25, 50, 100, 250]
    result = odds.optimal_base_unit(candidates, 100, 50, 100, la_partage=la_partage)
    assert result == reference_search(candidates, 100, 50, 100, la_partage)
    assert type(result) is tuple


def test_search_returns_the_callers_element_unchanged():
    first, second = 5.004, 5.0
    candidates = [1, first, second]
    best, _ = odds.optimal_base_unit(candidates, 100, 50, 100)
    assert best is first or best is second
    tie = [5.0, 5]  # the same run: the first one stays
    best, probability = odds.optimal_base_unit(tie, 100, 50, 100)
    assert best is tie[0] and type(best) is float
    assert probability == odds.goal_probability(5, 100, 50, 100)


@pytest.mark.parametrize(
    "candidates, expected",
    [
        ([60, 150, 101], (60, 0.0)),  # above the goal, the balance, the loss limit
        ([50, 500], (50, odds.goal_probability(50, 100, 50, 100))),  # equal to the goal admits
        ([200, 100], (200, 0.0)),  # equal to the balance and the loss limit, above the goal
    ],
)
def test_search_admissibility(candidates, expected):
    assert odds.optimal_base_unit(candidates, 100, 50, 100) == expected


def test_search_admits_equality_with_each_limit():
    assert odds.optimal_base_unit([100], 100, 100, 100)[1] == odds.goal_probability(100, 100, 100, 100) > 0


def test_search_with_a_goal_of_zero_returns_the_first_candidate():
    assert odds.optimal_base_unit([5, 1, 2], 100, 0, 100) == (5, 0.0)


def test_search_walks_any_iterable_once():
    assert odds.optimal_base_unit(iter([1, 5, 10]), 100, 50, 100) == reference_search([1, 5, 10], 100, 50, 100)


def test_search_refusals():
    with pytest.raises(ValueError, match="empty"):
        odds.optimal_base_unit([], 100, 50, 100)
    with pytest.raises(TypeError):
        odds.optimal_base_unit(["5"], 100, 50, 100)
    with pytest.raises(TypeError):
        odds.optimal_base_unit(5, 100, 50, 100)
    with pytest.raises(ValueError):
        odds.optimal_base_unit([5], 100, 50, math.inf)
    with pytest.raises(TypeError, match="candidate must be an int or a float, not 'Fraction'"):
        odds.optimal_base_unit([Fraction(5)], 100, 50, 100)  # admissible, but no exact chain for it


# Candidates the plug-in's search skips: a stake that rounds to 0 or less, or a comparison that
# is false (nan, inf).
SKIPPED = [0.001, 0.004, 0, -0.0, -1, -math.inf, math.nan, math.inf, 0.0049]


@pytest.mark.parametrize("skipped", SKIPPED)
@pytest.mark.parametrize("la_partage", [False, True])
def test_search_skips_candidates_whose_stake_is_not_above_zero(skipped, la_partage):
    expected = (1, odds.goal_probability(1, 100, 10, 50, la_partage=la_partage))
    assert odds.optimal_base_unit([skipped, 1], 100, 10, 50, la_partage=la_partage) == expected
    best, probability = odds.optimal_base_unit([skipped, 60], 100, 10, 50, la_partage=la_partage)
    assert best is skipped and probability == 0.0  # nothing admissible: the first candidate


class RoundsToZero(float):
    def __round__(self, ndigits=None):
        return 0.0


@pytest.mark.parametrize(
    "candidate, stake, refused_by",
    [
        (Decimal("0.004"), Decimal("0.00"), "stake"),
        (Fraction(1, 1000), Fraction(0), "stake"),
        (RoundsToZero(2.5), 0.0, "stake"),  # its own __round__ decides, as in the plug-in's search
        (True, 1, None),
    ],
)
def test_search_rounds_other_number_types_by_their_own_round(candidate, stake, refused_by):
    row = odds.session_plan([candidate], 100, 10, 50)[0]
    assert (row["stake"], type(row["stake"]), row["refused_by"]) == (stake, type(stake), refused_by)


def test_search_refuses_an_admissible_candidate_of_another_type():
    with pytest.raises(TypeError, match="^candidate must be an int or a float, not 'decimal.Decimal'$"):
        odds.optimal_base_unit([Decimal("2.5")], 100, 10, 50)


# ---------------------------------------------------------------------------------------
# Number types. Every money value is rounded as the plug-in rounds it, round(x, 2) through the
# interpreter and so by the value's own type (numpy rounds 0.905 to 0.9, where the exact value
# rounds to 0.91): that one rounding is the stake and the levels that are checked, reported and
# solved. The reference chain rounds the same way, by whatever the values are.


class CeilingCents(float):
    """A float whose own round goes up to whole cents."""

    def __round__(self, ndigits=None):
        return math.ceil(float(self) * 100) / 100


class HalfLess(int):
    """An int whose own round takes half a unit off."""

    def __round__(self, ndigits=None):
        return int(self) - 0.5


class PlainFloat(float):
    pass


class PlainInt(int):
    pass


f64 = np.float64

# (base_unit, initial_balance, goal, max_loss), with la partage or not: each case rounds a value
# by its own type to another amount than round() of its exact value would give.
NUMBER_TYPE_CASES = [
    pytest.param((f64(0.905), 3, 1, 2), False, id="numpy-float64-stake"),
    pytest.param((f64(0.45), 1, 0.45, 0.9), True, id="numpy-float64-la-partage-refund"),
    pytest.param((0.01, f64(2.675), f64(1.115), f64(0.905)), False, id="numpy-float64-money"),
    pytest.param((0.01, f64(2.675), f64(1.115), f64(0.905)), True, id="numpy-float64-money-la-partage"),
    pytest.param((CeilingCents(0.301), 1, 0.5, 0.9), True, id="own-round-stake"),
    pytest.param((0.5, CeilingCents(2.991), CeilingCents(0.991), CeilingCents(1.991)), False, id="own-round-money"),
    pytest.param((HalfLess(2), 5, 3, 4), False, id="int-with-own-round"),
    pytest.param((True, 3, True, 2), True, id="bool"),
    pytest.param((PlainFloat(0.45), PlainFloat(1), PlainFloat(0.5), PlainInt(1)), True, id="plain-subclasses"),
]


def as_plain(value):
    """The value as an exact int or float of the same value."""
    return float(value) if isinstance(value, float) else int(value)


@pytest.mark.parametrize("case, la_partage", NUMBER_TYPE_CASES)
def test_number_types_are_rounded_by_their_own_round(case, la_partage):
    plain = tuple(as_plain(v) for v in case)
    if not any(type(v) in (bool, PlainFloat, PlainInt) for v in case):
        # The case is one where the type's own round decides.
        assert exact_reference(*case, la_partage=la_partage) != exact_reference(*plain, la_partage=la_partage)
    probability, _, _, _ = check_against_reference(case, la_partage=la_partage)
    base_unit, money = case[0], case[1:]
    row = odds.session_plan([base_unit], *money, la_partage=la_partage)[0]
    stake = round(base_unit, 2)
    assert (row["stake"], type(row["stake"]), row["admissible"]) == (stake, type(stake), True)
    assert close(row["goal_probability"], probability)
    assert row["goal_probability"] == odds.goal_probability(*case, la_partage=la_partage)
    assert odds.optimal_base_unit([base_unit], *money, la_partage=la_partage)[0] is base_unit


class RoundsTo(float):
    """A float whose own round gives `rounded`."""

    rounded = None

    def __round__(self, ndigits=None):
        return self.rounded


def rounds_to(value, rounded):
    return type("RoundsTo", (RoundsTo,), {"rounded": rounded})(value)


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((np.float32(0.5), 3, 1, 2), TypeError, "^base_unit must be an int or a float, not 'numpy.float32'$"),
        ((np.int64(1), 3, 1, 2), TypeError, "^base_unit must be an int or a float, not 'numpy.int64'$"),
        ((Decimal("0.5"), 3, 1, 2), TypeError, "^base_unit must be an int or a float, not 'decimal.Decimal'$"),
        ((Fraction(1, 2), 3, 1, 2), TypeError, "^base_unit must be an int or a float, not 'Fraction'$"),
        ((0.5, np.float32(3), 1, 2), TypeError, "^initial_balance must be an int or a float, not 'numpy.float32'$"),
        ((0.5, 3, Decimal(1), 2), TypeError, "^goal must be an int or a float, not 'decimal.Decimal'$"),
        ((0.5, 3, 1, Fraction(2)), TypeError, "^max_loss must be an int or a float, not 'Fraction'$"),
        # The plug-in's stake of numpy's 0.005 is 0.0: no run, where the exact value would stake 0.01.
        ((f64(0.005), 3, 1, 2), ValueError,
         r"^base_unit np.float64\(0.005\) rounds to a stake of np.float64\(0.0\): a run needs a stake above zero$"),
        ((rounds_to(0.5, "0.5"), 3, 1, 2), TypeError, "^round\\(base_unit, 2\\) must be an int or a float, not 'str'$"),
        ((rounds_to(0.5, 0.215), 3, 1, 2), ValueError,
         r"^round\(base_unit, 2\) gives 0.215, which is no amount in whole cents$"),
        ((0.5, 3, rounds_to(1, 1.005), 2), ValueError, r"^round\(goal, 2\) gives 1.005, which is no amount in whole cents$"),
        ((0.5, 3, 1, rounds_to(2, 1e13)), ValueError, r"^max_loss 10000000000000.0 is out of range"),
    ],
)
def test_number_types_refused(args, error, message):
    for la_partage in (False, True):
        with pytest.raises(error, match=message):
            odds.goal_probability(*args, la_partage=la_partage)


def test_a_candidate_whose_own_round_gives_no_stake_is_refused_by_the_stake():
    tiny = f64(0.005)
    rows = odds.session_plan([tiny, 1], 3, 1, 2)
    assert (rows[0]["refused_by"], rows[0]["stake"], type(rows[0]["stake"])) == ("stake", 0.0, f64)
    assert odds.optimal_base_unit([tiny, 1], 3, 1, 2) == (1, odds.goal_probability(1, 3, 1, 2))


# ---------------------------------------------------------------------------------------
# The session plan.

PLAN_KEYS = ["base_unit", "admissible", "refused_by", "best", "stake", "not_solved", "goal_probability",
             "expected_spins", "expected_staked", "expected_loss"]


@pytest.mark.parametrize("la_partage", [False, True])
def test_session_plan_rows_match_fractions(la_partage):
    session = (3, 0.5, 0.9)
    candidates = [0.1, 0.25, 0.35, 0.454, 0.5, 0.9, 0.001]  # the last two above the goal, a stake of 0.0
    rows = odds.session_plan(candidates, *session, la_partage=la_partage)
    assert [list(row) for row in rows] == [PLAN_KEYS] * len(candidates)
    assert [row["base_unit"] for row in rows] == candidates
    assert all(row["base_unit"] is c for row, c in zip(rows, candidates))
    for row in rows[:-2]:
        assert row["admissible"] is True and row["refused_by"] is None
        assert row["stake"] == round(row["base_unit"], 2) and type(row["stake"]) is type(row["base_unit"])
        probability, spins, staked, loss = exact_reference(row["base_unit"], *session, la_partage=la_partage)
        assert close(row["goal_probability"], probability)
        assert close(row["expected_spins"], spins)
        assert close(row["expected_staked"], staked)
        assert close(row["expected_loss"], loss)
    best, best_probability = odds.optimal_base_unit(candidates, *session, la_partage=la_partage)
    assert [row["best"] for row in rows] == [c is best for c in candidates]
    assert max(row["goal_probability"] for row in rows) == best_probability


@pytest.mark.parametrize(
    "candidate, refused_by, stake",
    [
        (60, "goal", None),
        (50.01, "goal", None),
        (math.nan, "goal", None),
        (math.inf, "goal", None),
        (150, "goal", None),
        (45, "max_loss", None),
        (0.004, "stake", 0.0),
        (-1, "stake", -1),
        (-math.inf, "stake", -math.inf),
    ],
)
def test_session_plan_says_why_a_candidate_is_not_admissible(candidate, refused_by, stake):
    rows = odds.session_plan([candidate], 100, 50, 40)
    assert rows == [{"base_unit": candidate, "admissible": False, "refused_by": refused_by, "best": True,
                     "stake": stake, "not_solved": None, "goal_probability": 0.0, "expected_spins": None, "expected_staked": None,
                     "expected_loss": None}]


def test_session_plan_names_the_first_failing_test():
    assert [row["refused_by"] for row in odds.session_plan([20, 10], 10, 30, 40)] == ["initial_balance", None]
    assert [row["refused_by"] for row in odds.session_plan([35], 40, 50, 30)] == ["max_loss"]


def test_session_plan_marks_the_first_best_and_walks_once():
    rows = odds.session_plan(iter([60, 5.0, 5, 0.001]), 100, 50, 100)
    assert [row["best"] for row in rows] == [False, True, False, False]
    rows = odds.session_plan([60, 0.001], 100, 50, 100)
    assert [row["best"] for row in rows] == [True, False]  # nothing admissible: the first
    with pytest.raises(ValueError, match=r"session_plan\(\) candidates is an empty sequence"):
        odds.session_plan([], 100, 50, 100)
    with pytest.raises(TypeError):
        odds.session_plan([5], 100, 50, 100, True)


# ---------------------------------------------------------------------------------------
# Refusals and the interval.


@pytest.mark.parametrize(
    "args, error",
    [
        ((0.004, 100, 50, 100), ValueError),  # stake rounds to 0.0
        ((0, 100, 50, 100), ValueError),
        ((-5, 100, 50, 100), ValueError),
        ((5, 100, 50, math.inf), ValueError),  # no loss limit
        ((5, 100, math.nan, 100), ValueError),
        ((math.inf, 100, 50, 100), ValueError),
        ((5, 1e13, 50, 100), ValueError),  # beyond whole cents in a double
        ((5, 10**30, 50, 100), ValueError),
        (("5", 100, 50, 100), TypeError),
        ((5, None, 50, 100), TypeError),
        ((5, 100, Fraction(50), 100), TypeError),
        ((0.01, 0, 10**9, 10**9), ValueError),  # more balance states than the la partage solve takes
    ],
)
def test_refusals(args, error):
    with pytest.raises(error):
        odds.goal_probability(*args, la_partage=True)
    with pytest.raises(error):
        odds.expected_spins(*args, la_partage=True)


def test_refusal_names_the_value():
    with pytest.raises(ValueError, match=r"base_unit 0\.004 rounds to a stake of 0\.0"):
        odds.goal_probability(0.004, 100, 50, 100)
    with pytest.raises(TypeError, match="goal must be an int or a float, not 'str'"):
        odds.goal_probability(1, 100, "50", 100)


def test_la_partage_is_keyword_only_and_arguments_bind_by_name():
    with pytest.raises(TypeError):
        odds.goal_probability(5, 100, 50, 100, True)
    assert odds.goal_probability(max_loss=100, goal=50, initial_balance=100, base_unit=5) == odds.goal_probability(
        5, 100, 50, 100
    )
    assert odds.goal_probability(True, 100, 50, 100) == odds.goal_probability(1, 100, 50, 100)


MONEY_SIGNATURE = "(base_unit, initial_balance, goal, max_loss, *, la_partage=False)"
SEARCH_SIGNATURE = "(candidates, initial_balance, goal, max_loss, *, la_partage=False)"


@pytest.mark.parametrize(
    "name, signature, summary",
    [
        ("goal_probability", MONEY_SIGNATURE, "Exact probability, from 0 to 1,"),
        ("expected_spins", MONEY_SIGNATURE, "Exact expected number of spins"),
        ("expected_staked", MONEY_SIGNATURE, "Exact expected total staked"),
        ("expected_loss", MONEY_SIGNATURE, "Exact expected loss"),
        ("optimal_base_unit", SEARCH_SIGNATURE, "The candidate base unit"),
        ("session_plan", SEARCH_SIGNATURE, "One dict per candidate"),
        ("wilson_interval", "(successes, n, z=1.96)", "Wilson score interval"),
    ],
)
def test_signatures_and_summaries(name, signature, summary):
    function = getattr(odds, name)
    assert (function.__name__, function.__module__, function.__self__) == (name, "chromatrail_odds", odds)
    assert str(inspect.signature(function)) == signature
    assert function.__doc__.startswith(summary)


def wilson_reference(k, n, z):
    p = k / n
    centre = (p + z * z / (2 * n)) / (1 + z * z / n)
    half = z / (1 + z * z / n) * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n))
    return max(0.0, centre - half), min(1.0, centre + half)


@pytest.mark.parametrize("k, n", [(473, 1000), (487, 1000), (1, 1000), (999, 1000), (5, 7), (1, 1), (3, 10**6)])
def test_wilson_interval(k, n):
    low, high = odds.wilson_interval(k, n)
    ref_low, ref_high = wilson_reference(k, n, 1.96)
    assert low == pytest.approx(ref_low, rel=1e-9, abs=1e-15)
    assert high == pytest.approx(ref_high, rel=1e-12)
    assert 0.0 <= low <= k / n <= high <= 1.0


def test_wilson_interval_of_the_demo_line():
    low, high = odds.wilson_interval(473, 1000)
    assert (f"{low * 100:.1f}", f"{high * 100:.1f}") == ("44.2", "50.4")


def test_wilson_interval_ends():
    assert odds.wilson_interval(0, 1000)[0] == 0.0
    assert odds.wilson_interval(1000, 1000)[1] == 1.0
    assert odds.wilson_interval(0, 1000)[1] == pytest.approx(wilson_reference(0, 1000, 1.96)[1], rel=1e-12)
    assert odds.wilson_interval(3, 10, z=0) == pytest.approx((0.3, 0.3), rel=1e-15)
    wide = odds.wilson_interval(500, 1000, z=3)
    assert wide[0] < odds.wilson_interval(500, 1000)[0]


@pytest.mark.parametrize(
    "args, error",
    [
        ((1, 0), ValueError),
        ((11, 10), ValueError),
        ((-1, 10), ValueError),
        ((1.0, 10), TypeError),
        ((1, "10"), TypeError),
        ((1, 10, -1), ValueError),
        ((1, 10, math.nan), ValueError),
        ((1, 10, "2"), TypeError),
    ],
)
def test_wilson_refusals(args, error):
    with pytest.raises(error):
        odds.wilson_interval(*args)


# The la partage chain has three exact solves, by the band of the balances, by the classes of
# the balances modulo the stake, and from both ends toward the start with a frontier of one
# stake; the module takes the cheapest. Each is checked on its own,
# through the test-only probe module (the `probe` fixture: these tests alone are skipped without it).
METHODS = ["banded", "classes", "frontier"]

ODD_CENT_CASES = [
    pytest.param((0.51, 3, 1, 1), id="stake-51-refund-26-or-25"),
    pytest.param((0.21, 2, 0.8, 1.1), id="stake-21"),
    pytest.param((0.07, 1, 0.3, 0.4), id="stake-7"),
    pytest.param((0.03, 0.01, 0.03, 0.06), id="edge-state-entered-by-a-zero"),
    pytest.param((1.01, 1.5, 0.5, 1.2), id="fewer-balances-than-the-stake"),
    # The frontier of the wider stakes, 4 pivots a block: each of its fixed row strides (16 to 40
    # doubles, stakes of 9 to 33 cents) and the stride of any size beyond, on passes whose last
    # block has fewer pivots.
    pytest.param((0.09, 1, 0.43, 0.62), id="stake-9-block-stride-16"),
    pytest.param((0.13, 1, 0.57, 0.71), id="stake-13-block-stride-20"),
    pytest.param((0.17, 1, 0.4, 0.51), id="stake-17-block-stride-24"),
    pytest.param((0.19, 1, 0.45, 0.5), id="stake-19-block-stride-28"),
    pytest.param((0.25, 1.5, 0.5, 0.61), id="stake-25-block-stride-32"),
    pytest.param((0.29, 1.5, 0.55, 0.64), id="stake-29-block-stride-36"),
    pytest.param((0.33, 1.5, 0.6, 0.73), id="stake-33-block-stride-40"),
    pytest.param((0.37, 1.5, 0.7, 0.79), id="stake-37-block-stride-of-any-size"),
]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("case", [c for c in LA_PARTAGE_CASES if c.id != "refund-equal-to-the-stake"] + ODD_CENT_CASES)
def test_each_la_partage_solve_matches_fractions(case, method, probe):
    probability, spins, _, _ = exact_reference(*case, la_partage=True)
    got_probability, got_spins = probe.la_partage_odds(*map(float, case), method)
    assert close(got_probability, probability)
    assert close(got_spins, spins)


def test_classes_need_a_refund_below_the_stake(probe):
    # A stake of 0.01 gets 0.01 back: a zero leaves the balance as it was, and only the band solves it.
    probability, spins, _, _ = exact_reference(0.01, 1, 0.05, 0.04, la_partage=True)
    assert close(probe.la_partage_odds(0.01, 1.0, 0.05, 0.04, "banded")[0], probability)
    assert close(probe.la_partage_odds(0.01, 1.0, 0.05, 0.04, "cheapest")[1], spins)
    with pytest.raises(ValueError, match="no classes to solve by"):
        probe.la_partage_odds(0.01, 1.0, 0.05, 0.04, "classes")


@settings(max_examples=30, deadline=None)
@given(
    stake=st.integers(1, 150).map(lambda k: 2 * k + 1),
    goal=st.integers(0, 50),
    loss_beyond_stake=st.integers(0, 50),
    start=st.integers(0, 5_000),
)
def test_random_small_odd_cent_runs_match_fractions_by_both_solves(stake, goal, loss_beyond_stake, start, probe):
    # At most about 100 balances one cent apart, with a stake of up to 3.01: from many classes of
    # one balance to a few of many.
    case = (stake / 100, start / 100, goal / 100, (stake + loss_beyond_stake) / 100)
    probability, spins, _, _ = exact_reference(*case, la_partage=True)
    for method in METHODS:
        got_probability, got_spins = probe.la_partage_odds(*case, method)
        assert close(got_probability, probability), method
        assert close(got_spins, spins), method


def agree(a, b, tol=1e-12):
    return abs(a - b) <= tol * max(abs(a), abs(b)) or a == b


@settings(max_examples=25, deadline=None)
@given(
    stake=st.integers(1, 150).map(lambda k: 2 * k + 1),
    balance=st.integers(5, 60),
    goal=st.integers(1, 60),
    max_loss=st.integers(1, 60),
)
def test_all_solves_agree_on_larger_chains(stake, balance, goal, max_loss, probe):
    # Thousands of balances one cent apart: the band is a whole stake wide, the classes many
    # balances long, the frontier's passes of very different lengths, and the start anywhere in them.
    case = (stake / 100, float(balance), float(goal), float(max_loss))
    solved = {method: probe.la_partage_odds(*case, method) for method in METHODS}
    banded = solved["banded"]
    for method in ("classes", "frontier"):
        assert agree(banded[0], solved[method][0]) and agree(banded[1], solved[method][1]), solved
    assert probe.la_partage_odds(*case, "cheapest") in solved.values()


@settings(max_examples=150, deadline=None)
@given(
    stake=st.integers(1, 2501),
    balance=st.integers(0, 20_000),
    goal=st.integers(1, 20_000),
    loss=st.integers(0, 20_000),
)
@example(stake=3, balance=7, goal=20, loss=7)  # the refund's double sum lands on both levels
@example(stake=101, balance=30_000, goal=1, loss=0)  # a few states, a zero's refund from each edge
def test_the_frontiers_states_are_each_states_own_stop_test(stake, balance, goal, loss, probe):
    # The frontier solve takes the chain's states from a fill that finds where the stop test
    # after a zero changes once; each state's own test (the other solves' rows) must agree. The
    # balance and the loss limit (cents beyond the stake) cover the stake, so that the start
    # plays, but for a loss level that the sum of doubles puts a hair above the balance.
    case = (stake / 100, (stake + balance) / 100, goal / 100, (stake + loss) / 100)
    assert probe.la_partage_states(*case, True) == probe.la_partage_states(*case, False)


@pytest.mark.parametrize("case", [(0.03, 0.1, 0.2, 0.1), (1.01, 300.0, 0.01, 1.01), (2.24, 20.84, 0.01, 2.24)])
def test_the_frontiers_states_of_a_start_that_plays_or_not(case, probe):
    # A chain of 30 states whose zeros reach both levels, one of only its 3 edge states, and one
    # whose loss level lies a hair above its balance (no spin: no states).
    filled = probe.la_partage_states(*case, True)
    assert filled == probe.la_partage_states(*case, False)
    assert len(filled) == {0.03: 30, 1.01: 3, 2.24: 0}[case[0]]
    assert (odds.goal_probability(*case, la_partage=True) > 0) == (len(filled) > 0)


def random_frontier_chain(n, s, t, seed, knock_out):
    # States 0 .. n - 1 with +s, -s and a zero's -t that play on where they stay in the chain,
    # each knocked out (a stop, at the goal or not) with probability knock_out.
    rng = random.Random(seed)
    states = []
    for j in range(n):
        up = j + s < n and rng.random() >= knock_out
        down = j - s >= 0 and rng.random() >= knock_out
        zero = j - t >= 0 and rng.random() >= knock_out
        wins = (0 if up else 18 * rng.randint(0, 1)) + (0 if zero else rng.randint(0, 1))
        states.append((up, down, zero, 18.0 * (not up) + 18.0 * (not down) + (not zero), float(wins)))
    return states


@settings(max_examples=80, deadline=None)
@given(
    s=st.one_of(st.integers(1, 8), st.integers(9, 41)),
    t_part=st.floats(0, 1, exclude_max=True),
    n=st.integers(1, 400),
    start_part=st.floats(0, 1, exclude_max=True),
    seed=st.integers(0, 2**32),
    knock_out=st.sampled_from([0.0, 0.02, 0.3]),
)
def test_frontier_kernels_of_a_fixed_stake_agree_with_the_steps_of_any_stake(
    s, t_part, n, start_part, seed, knock_out, probe
):
    # Stakes of 1 to 8 states take kernels of their own over the pivots whose entering state lies
    # below the window (one pass alone or both in turn, from any slot), wider ones blocks of
    # pivots (rows of a fixed stride up to 40 doubles, then of any); both make the next pivot from
    # sums taken before the division, so the roundings differ from the steps of any stake: a few
    # units of the last place, relative.
    t = int(t_part * s)
    start = int(start_part * n)
    states = random_frontier_chain(n, s, t, seed, knock_out)
    kernels = probe.frontier_solve(states, s, t, start, True)
    steps = probe.frontier_solve(states, s, t, start, False)
    assert agree(kernels[0], steps[0]) and agree(kernels[1], steps[1]), (kernels, steps)


@pytest.mark.parametrize("s", [1, 2, 3, 5, 8, 9, 13, 37])
@pytest.mark.parametrize("start", [2, 117])  # the state met by the bottom pass or the top one
def test_frontier_kernels_keep_the_lost_pivot_refusal(s, start, probe):
    # State 60 of 120 never moves and never stops: its pivot is 0, met among the steady pivots
    # (of a fixed stake) or in a block (of a wide one).
    states = random_frontier_chain(120, s, s // 2, 7, 0.0)
    states[60] = (False, False, False, 0.0, 0.0)
    for kernels in (True, False):
        with pytest.raises(ValueError, match="lost its pivot"):
            probe.frontier_solve(states, s, s // 2, start, kernels)


# Chains of 11,000 states a state of stake: each pass of a start in the middle has thousands of
# states a state of stake after its frontier has settled. A stake, a zero's move and where the
# start lies (a part of the chain).
STEADY_CHAINS = [(2, 1, 0.5), (3, 2, 0.5), (5, 2, 0.1), (8, 4, 0.5), (8, 7, 0.9), (9, 4, 0.5), (13, 6, 0.3),
                 (25, 12, 0.5)]


@pytest.mark.parametrize("s, t, part", STEADY_CHAINS)
def test_the_steady_interior_agrees_with_the_elimination(s, t, part, probe):
    # Deep inside the chain the passes take their pivots by the right-hand sides alone, with
    # the factors of the elimination's fixed point; the steps of any stake make every pivot.
    # Both stray from the exact values by rounding alone, so they agree to far better than the
    # fixed point of the doubles would give (about 1e-10 on chains as long).
    n = 11_000 * s
    states = random_frontier_chain(n, s, t, 5, 0.0)
    start = int(part * n)
    steady = probe.frontier_solve(states, s, t, start, True)
    steps = probe.frontier_solve(states, s, t, start, False)
    assert steady[2] > n // 2 and steps[2] == 0
    assert agree(steady[0], steps[0], 1e-11) and agree(steady[1], steps[1], 1e-11), (steady, steps)


@pytest.mark.parametrize("knocked", [
    (True, False, True, 18.0, 0.0),  # a stop on its -s move
    (True, True, False, 1.0, 1.0),  # a zero that stops, at the goal
    (True, True, True, 0.0, 0.0),  # no change: the run goes on through it
])
def test_the_steady_interior_ends_at_a_state_that_stops(knocked, probe):
    # A state a quarter up the chain that stops on one move ends the bottom pass's run by the
    # right-hand sides there; the elimination takes it, and the run does not start again.
    s, t = 9, 4
    n = 11_000 * s
    states = random_frontier_chain(n, s, t, 11, 0.0)
    plain = probe.frontier_solve(states, s, t, n // 2, True)
    states[n // 4] = knocked
    steady = probe.frontier_solve(states, s, t, n // 2, True)
    steps = probe.frontier_solve(states, s, t, n // 2, False)
    assert agree(steady[0], steps[0], 1e-11) and agree(steady[1], steps[1], 1e-11), (steady, steps)
    assert (steady[2] < plain[2]) == (knocked != (True, True, True, 0.0, 0.0)), (steady, plain)
    # A state that never moves and never stops there: its pivot is refused as everywhere.
    states[n // 4] = (False, False, False, 0.0, 0.0)
    with pytest.raises(ValueError, match="lost its pivot"):
        probe.frontier_solve(states, s, t, n // 2, True)


def test_a_walk_without_drift_stays_with_the_elimination(probe):
    # A zero that keeps the balance (t = 0) leaves the walk without drift: its frontier closes in
    # on its fixed point too slowly to be taken up, and every pivot is eliminated.
    s = 4
    states = random_frontier_chain(11_000 * s, s, 0, 5, 0.0)
    steady = probe.frontier_solve(states, s, 0, len(states) // 2, True)
    steps = probe.frontier_solve(states, s, 0, len(states) // 2, False)
    assert steady[2] == 0
    assert agree(steady[0], steps[0]) and agree(steady[1], steps[1]), (steady, steps)


@pytest.mark.parametrize(
    "case, la_partage",
    [
        ((1, 10, 13_100, 10), False),  # the closed form underflows to a subnormal 1.04e-308
        ((1, 10, 13_400, 10), False),  # 9.4e-316
        ((1, 10, 40_000, 10), True),  # about 1e-480, the elimination stops at a subnormal 2e-323
        ((0.5, 10, 20_000, 10), True),  # 4e-323
    ],
)
def test_probabilities_below_the_normal_range_are_zero(case, la_partage):
    assert odds.goal_probability(*case, la_partage=la_partage) == 0.0
    assert odds.session_plan([case[0]], *case[1:], la_partage=la_partage)[0]["goal_probability"] == 0.0


def test_a_tiny_normal_probability_keeps_its_digits():
    # 2.3e-306, just above the normal range, to 12 digits of the closed form.
    probability, _ = gamblers_ruin(10, 13_010)
    assert odds.goal_probability(1, 10, 13_000, 10) == pytest.approx(float(probability), rel=1e-12, abs=0)


@pytest.fixture(scope="module")
def small_probability_chain():
    # 1,250 balances with a stake of 3 cents (three classes of about 420), about 1e-7 to reach the
    # goal: the digits far below 1e-12 count too.
    case = (0.03, 1.0, 12.0, 0.5)
    return case, exact_reference(*case, la_partage=True)[:2]


@pytest.mark.parametrize("method", METHODS)
def test_small_la_partage_probabilities_keep_their_relative_accuracy(small_probability_chain, method, probe):
    case, (probability, spins) = small_probability_chain
    assert 1e-9 < probability < 1e-6
    got_probability, got_spins = probe.la_partage_odds(*case, method)
    assert got_probability == pytest.approx(float(probability), rel=1e-12, abs=0)
    assert got_spins == pytest.approx(float(spins), rel=1e-12)
