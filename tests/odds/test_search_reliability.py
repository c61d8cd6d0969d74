"""chromatrail_odds.search_reliability: the distribution of the plug-in's sampled pick.

With a few runs in place of the estimate's 1000, every combination of the candidates' counts is
enumerated (tests/support/horizon_reference.py) and the plug-in's own rule applied to it.
"""

import inspect
import math
from fractions import Fraction

import pytest

import chromatrail_odds as odds
import model
from horizon_reference import search_picks

MONEY = (100, 25, 50)  # the demo's starting balance, goal and loss limit


def check_against_enumeration(candidates, money, runs, la_partage=False):
    r = odds.search_reliability(candidates, *money, runs=runs, la_partage=la_partage)
    rows = r["candidates"]
    assert [row["base_unit"] for row in rows] == list(candidates)
    plan = odds.session_plan(candidates, *money, la_partage=la_partage)
    assert [row["goal_probability"] for row in rows] == [row["goal_probability"] for row in plan]
    assert [row["admissible"] for row in rows] == [row["admissible"] for row in plan]
    probabilities = [row["goal_probability"] for row in rows]
    exact = search_picks(probabilities, [row["admissible"] for row in rows], runs)
    assert sum(exact) == 1
    for row, e in zip(rows, exact):
        assert abs(row["pick_probability"] - float(e)) <= 1e-12
    top = max(probabilities)
    best = [p == top for p in probabilities]
    assert [row["exact_best"] for row in rows] == best
    picked = sum(e for e, b in zip(exact, best) if b)
    assert abs(r["best_picked"] - float(picked)) <= 1e-12
    assert abs(r["best_missed"] - float(1 - picked)) <= 1e-12
    shortfall = sum(e * (Fraction(top) - Fraction(p)) for e, p in zip(exact, probabilities)) * 100
    assert abs(r["expected_shortfall_points"] - float(shortfall)) <= 1e-10
    return r, exact


@pytest.mark.parametrize(
    "candidates, runs",
    [
        pytest.param([2, 5, 7, 10], 5, id="near-tie-of-5-and-10"),
        pytest.param([10, 5, 7], 6, id="host-order-reversed"),
        pytest.param([5, 5.0, 5.001], 4, id="equal-estimates-first-wins"),
        pytest.param([30, 5, 0.001, 7], 5, id="not-admissible-first-holds-0.0"),
        pytest.param([1, 25, 3], 3, id="best-with-certainty-of-none"),
        pytest.param([0.5, 1.5, 2.5, 3.5], 3, id="three-runs"),
    ],
)
def test_pick_matches_enumeration_of_the_counts(candidates, runs):
    check_against_enumeration(candidates, MONEY, runs)


def test_pick_matches_enumeration_with_la_partage():
    check_against_enumeration([2, 5, 7, 10], MONEY, 4, la_partage=True)


def test_a_candidate_not_admissible_is_returned_when_every_estimate_is_0():
    # The search's percentages: 0.0 for 30 (above the goal), and 0.0 for 5 whenever none of its
    # runs reached the goal: then the first, 30, is returned.
    r, exact = check_against_enumeration([30, 5], MONEY, 3)
    p = Fraction(odds.goal_probability(5, *MONEY))
    assert exact[0] == (1 - p) ** 3
    assert r["candidates"][0]["pick_probability"] > 0


def test_no_candidate_admissible_returns_the_first():
    r = odds.search_reliability([60, 30, 0.001], *MONEY)
    assert [row["pick_probability"] for row in r["candidates"]] == [1.0, 0.0, 0.0]
    assert [row["exact_best"] for row in r["candidates"]] == [True, True, True]
    assert (r["best_picked"], r["best_missed"], r["expected_shortfall_points"]) == (1.0, 0.0, 0.0)


def test_the_demo_table_misses_the_exact_best_more_often_than_not():
    # The European table's candidates: 5 and 10 almost tied (57.365 % and 57.359 %), so the
    # search of 1000 runs each returns another candidate than the exact best 5 about 59 % of the time.
    r = odds.search_reliability([1, 2, 3, 4, 5, 6, 7, 10], *MONEY)
    rows = {row["base_unit"]: row for row in r["candidates"]}
    assert (round(100 * rows[5]["goal_probability"], 3), round(100 * rows[10]["goal_probability"], 3)) == (
        57.365, 57.359)
    assert [b for b, row in rows.items() if row["exact_best"]] == [5]
    assert r["best_missed"] == pytest.approx(0.596, abs=5e-4)
    assert r["best_picked"] == rows[5]["pick_probability"]
    assert math.fsum(row["pick_probability"] for row in r["candidates"]) == pytest.approx(1.0, abs=1e-14)
    assert 0 < r["expected_shortfall_points"] < 1


def binomial_numerators(n, p):
    """n! / (k! (n - k)!) a**k (d - a)**(n - k) for k = 0 .. n, with p = a / d exactly: P(K = k) * d**n."""
    a, d = p.as_integer_ratio()
    up = [1]
    down = [1]
    for _ in range(n):
        up.append(up[-1] * a)
        down.append(down[-1] * (d - a))
    return [math.comb(n, k) * up[k] * down[n - k] for k in range(n + 1)], d**n


def test_tiny_picks_keep_their_relative_accuracy():
    # Candidate 1 (24.6 %), first in the order, is returned against 5 (57.4 %) in 1000 runs each
    # with a probability near 1.4e-53: summed here exactly, in integers over a common denominator,
    # as sum_k P(K1 = k) P(K5 <= k) (the first wins a tie).
    r = odds.search_reliability([1, 5], *MONEY)
    n = model.REPETITION
    first, first_scale = binomial_numerators(n, r["candidates"][0]["goal_probability"])
    second, second_scale = binomial_numerators(n, r["candidates"][1]["goal_probability"])
    at_most = 0
    total = 0
    for k in range(n + 1):
        at_most += second[k]
        total += first[k] * at_most
    exact = total / (first_scale * second_scale)  # int / int: correctly rounded
    assert 1e-54 < exact < 1e-52
    assert r["candidates"][0]["pick_probability"] == pytest.approx(exact, rel=1e-11, abs=0)
    assert r["best_missed"] == pytest.approx(exact, rel=1e-11, abs=0)


def test_runs_default_to_the_estimates_repetition():
    assert inspect.signature(odds.search_reliability).parameters["runs"].default == model.REPETITION
    assert odds.search_reliability([5], *MONEY)["runs"] == model.REPETITION


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (([], *MONEY), {}, ValueError, r"search_reliability\(\) candidates is an empty sequence"),
        (([5], *MONEY), {"runs": 0}, ValueError, "runs must be at least 1"),
        (([5], *MONEY), {"runs": 2.0}, TypeError, "runs must be an integer"),
        (([5], *MONEY), {"runs": 10**8}, ValueError, "reliability over 1 candidates of 100000000 runs"),
        (([5, "x"], *MONEY), {}, TypeError, "'<=' not supported"),
        (([5, 5.01], 100_000, 50_000, 100_000), {"la_partage": True}, ValueError,
         r"candidate 5\.01 was not solved, and the search's reliability needs every goal probability"),
    ],
)
def test_bad_calls_are_refused(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        odds.search_reliability(*args, **kwargs)
