"""chromatrail_odds.session_horizon: the session in time against exact rationals.

The reference (tests/support/horizon_reference.py) plays the run's own float arithmetic and
follows the balance's distribution in integers over 37**t; nothing of it is shared with the module.
"""

import signal
import subprocess
import sys
import time
from decimal import Decimal
from fractions import Fraction

import pytest

import chromatrail_odds as odds
from children import OWN_SIGNALS, reaped
from horizon_reference import session_in_time

CURVES = ("goal_reached_by_spin", "loss_limit_reached_by_spin", "still_playing_by_spin")
QUANTILE_KEYS = ("median_spins", "p90_spins", "p99_spins")


def check_against_reference(case, la_partage, budget, spin_limit=None):
    extra = {} if spin_limit is None else {"spin_limit": spin_limit}
    h = odds.session_horizon(*case, spins=budget, la_partage=la_partage, **extra)
    exact = session_in_time(*case, budget, la_partage=la_partage,
                            spin_limit=h["spins_followed"] if spin_limit is None else spin_limit)
    for key, curve in zip(CURVES, (exact.goal, exact.loss, exact.playing)):
        assert len(h[key]) == budget + 1
        worst = max(abs(value - float(e)) for value, e in zip(h[key], curve))
        assert worst <= 1e-12, (key, worst)
    assert (h["goal_reached"], h["loss_limit_reached"], h["still_playing"]) == (
        h["goal_reached_by_spin"][-1], h["loss_limit_reached_by_spin"][-1], h["still_playing_by_spin"][-1])
    assert [h[k] for k in QUANTILE_KEYS] == exact.quantiles
    assert h["spins_followed"] == exact.followed
    return h, exact


# (base_unit, initial_balance, goal, max_loss), played with and without la partage.
CASES = [
    pytest.param((5, 100, 50, 100), id="ints"),
    pytest.param((5.0, 100.0, 20.0, 30.0), id="floats-refund-2.5"),
    pytest.param((2.004, 10, 6, 4), id="unrounded-base-unit-in-loss-test"),
    pytest.param((1.25, 20.005, 3.333, 4.999), id="inputs-rounded-to-cents"),
    pytest.param((5, 100, 50, 5), id="loss-limit-equal-to-base-unit"),
    pytest.param((0.1, 1, 0.3, 0.3), id="tenth-of-a-unit"),
    pytest.param((0.25, 2, 0.25, 0.5), id="refund-0.125-a-tie-rounds-to-even-0.12"),
    pytest.param((0.45, 3, 0.45, 0.9), id="refund-0.225-rounds-to-0.23"),
    pytest.param((0.01, 1, 0.05, 0.04), id="refund-equal-to-the-stake"),
    pytest.param((0.51, 3, 1, 1), id="odd-cents-stake-51"),
    pytest.param((0.07, 1, 0.3, 0.4), id="odd-cents-stake-7"),
    pytest.param((1.01, 1.5, 0.5, 1.2), id="fewer-balances-than-the-stake"),
]


@pytest.mark.parametrize("la_partage", [False, True], ids=["even-money", "la-partage"])
@pytest.mark.parametrize("case", CASES)
def test_distribution_over_spins_matches_fractions(case, la_partage):
    check_against_reference(case, la_partage, budget=60)


def test_stop_test_after_a_refund_sees_the_double_sum():
    # The loss level is 0.01 - 0.06 + 0.03 = -0.019999999999999997. After a zero from 0.0 the balance
    # is -0.03 + 0.01, the same double, and plays on, where -0.02 in whole cents would stop: a
    # chain that rounded after the refund would end a thirty-seventh of the sessions a spin early.
    case = (0.03, 0.01, 0.03, 0.06)
    h, exact = check_against_reference(case, True, budget=12)
    assert float(exact.playing[2]) > 0
    flat = odds.session_horizon(*case, spins=12)
    assert h["still_playing_by_spin"][2] > flat["still_playing_by_spin"][2]


@pytest.mark.parametrize(
    "case, la_partage, expected",
    [
        pytest.param((7, 100, 0, 50), False, "goal", id="goal-zero"),
        pytest.param((7, 100, -3, 50), True, "goal", id="goal-negative"),
        pytest.param((7, 100, 50, 6.99), False, "loss", id="loss-limit-below-base-unit"),
        pytest.param((5, 100, 50, 4), True, "loss", id="la-partage-no-spin"),
    ],
)
def test_no_spin_is_decided_at_once(case, la_partage, expected):
    h, _ = check_against_reference(case, la_partage, budget=3)
    assert h["states"] == 0 and h["spins_followed"] == 3
    assert h["goal_reached"] == (1.0 if expected == "goal" else 0.0)
    assert h["loss_limit_reached"] == (1.0 if expected == "loss" else 0.0)
    assert [h[k] for k in QUANTILE_KEYS] == [0, 0, 0]


def test_balance_100_goal_50_loss_100_base_5_at_35_seconds():
    # The figures a player sees: within an hour (102 spins at 35 s) the goal with 24.3 %, the loss
    # limit with 8.0 %, 67.7 % still playing; the session's median 158 spins, 90th percentile 436
    # (4 h 14 min 20 s), 99th 828; the expectation 208 spins hides that spread.
    h = odds.session_horizon(5, 100, 50, 100, seconds=3600, seconds_per_spin=35)
    assert (h["spins"], h["seconds"], h["seconds_per_spin"]) == (102, 3600.0, 35.0)
    assert [round(100 * h[k], 1) for k in ("goal_reached", "loss_limit_reached", "still_playing")] == [24.3, 8.0, 67.7]
    assert [h[k] for k in QUANTILE_KEYS] == [158, 436, 828]
    assert [h[k] for k in ("median_seconds", "p90_seconds", "p99_seconds")] == [158 * 35.0, 436 * 35.0, 828 * 35.0]
    assert round(odds.expected_spins(5, 100, 50, 100)) == 208
    exact = session_in_time(5, 100, 50, 100, 102)
    assert exact.quantiles == [158, 436, 828]
    assert abs(h["goal_reached"] - float(exact.goal[102])) <= 1e-12
    assert abs(h["still_playing"] - float(exact.playing[102])) <= 1e-12


@pytest.mark.parametrize("la_partage", [False, True], ids=["even-money", "la-partage"])
@pytest.mark.parametrize("case", [(5, 100, 20, 30), (0.45, 3, 0.45, 0.9), (2.5, 60, 12.5, 37.5)])
def test_long_budget_meets_the_solved_odds(case, la_partage):
    # The same chain as the goal probability: the goal reached in the long run is its goal
    # probability, and the expected length is the sum over t of P(still playing after t spins).
    h = odds.session_horizon(*case, spins=6000, la_partage=la_partage)
    assert h["still_playing"] < 1e-15
    assert h["goal_reached"] == pytest.approx(odds.goal_probability(*case, la_partage=la_partage), rel=1e-12, abs=0)
    assert sum(h["still_playing_by_spin"]) == pytest.approx(odds.expected_spins(*case, la_partage=la_partage), abs=0,
                                                            rel=1e-12)


def test_quantiles_beyond_the_spin_limit_are_not_reached():
    h, exact = check_against_reference((1, 100, 50, 100), False, budget=10, spin_limit=500)
    assert h["spins_followed"] == 500
    assert h["median_spins"] is None and h["p99_spins"] is None and h["p99_seconds"] is None
    assert exact.quantiles == [None, None, None]
    # Without a limit the length is followed until the last quantile.
    h = odds.session_horizon(1, 100, 50, 100, spins=10)
    assert h["spins_followed"] == h["p99_spins"] > h["p90_spins"] > h["median_spins"] > 500


@pytest.mark.parametrize(
    "seconds, per_spin",
    [(3600, 35), (70, 35), (0.5, 0.1), (105.3, 35.1), (11.0, 2.2), (0, 35), (34.999, 35),
     (Fraction(1, 2), Fraction(1, 10)), (Decimal("0.5"), Decimal("0.1"))],
)
def test_time_budget_is_the_spins_ending_within_it(seconds, per_spin):
    # seconds // seconds_per_spin as the values' own floor division computes it: for floats the
    # floor of their exact quotient (0.5 // 0.1 is 4.0, the double 0.1 being above a tenth).
    h = odds.session_horizon(5, 100, 50, 100, seconds=seconds, seconds_per_spin=per_spin)
    assert h["spins"] == int(seconds // per_spin)
    assert h["seconds"] == float(seconds) and h["seconds_per_spin"] == float(per_spin)
    assert h["still_playing_by_spin"] == odds.session_horizon(5, 100, 50, 100, spins=h["spins"])[
        "still_playing_by_spin"]


def test_spins_with_a_pace_give_seconds_and_without_none():
    paced = odds.session_horizon(5, 100, 50, 100, spins=10, seconds_per_spin=6.0)
    assert paced["seconds"] == 60.0 and paced["median_seconds"] == 158 * 6.0
    plain = odds.session_horizon(5, 100, 50, 100, spins=10)
    assert plain["seconds"] is None and plain["seconds_per_spin"] is None and plain["median_seconds"] is None
    assert plain["median_spins"] == 158


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({}, TypeError, "spins or as seconds"),
        ({"spins": 10, "seconds": 60, "seconds_per_spin": 6}, TypeError, "spins or as seconds"),
        ({"seconds": 60}, TypeError, "seconds_per_spin"),
        ({"spins": 2.5}, TypeError, "spins must be an integer"),
        ({"spins": -1}, ValueError, "spins must be from 0"),
        ({"seconds": 60, "seconds_per_spin": 0}, ValueError, "seconds_per_spin must be finite and above 0"),
        ({"seconds": 60, "seconds_per_spin": float("nan")}, ValueError, "seconds_per_spin must be finite"),
        ({"seconds": -1, "seconds_per_spin": 35}, ValueError, "seconds must be finite and at least 0"),
        ({"seconds": "60", "seconds_per_spin": 35}, TypeError, "seconds must be a real number"),
        ({"spins": 10, "spin_limit": 9}, ValueError, r"spin_limit \(9\) must be at least the budget's spins \(10\)"),
        ({"seconds": 1e300, "seconds_per_spin": 1e-300}, ValueError, "more than 2\\*\\*53"),
        ({"spins": 2**20 + 1}, ValueError,
         r"1048577 spins of curves, more than the exact propagation takes \(1048576\)"),
    ],
)
def test_bad_budgets_are_refused(kwargs, error, message):
    with pytest.raises(error, match=message):
        odds.session_horizon(5, 100, 50, 100, **kwargs)


def test_beyond_the_work_limit_is_refused_and_within_it_follows_as_far_as_it_goes():
    # 30,000 balance states half a unit apart: 10,000 spins are 3e8 state-spins, within the limit;
    # a million are beyond it, and so is an explicit spin limit that far.
    big = (1, 10_000, 5000, 10_000)
    with pytest.raises(ValueError, match=r"1000000 spins has 30000 balance states: .* state-spins"):
        odds.session_horizon(*big, spins=10**6, la_partage=True)
    with pytest.raises(ValueError, match="state-spins"):
        odds.session_horizon(*big, spins=10, spin_limit=10**6, la_partage=True)
    h = odds.session_horizon(*big, spins=10_000, spin_limit=10_000, la_partage=True)
    assert h["states"] == 30_000 and h["spins_followed"] == 10_000
    assert h["median_spins"] is None
    assert 0.0 < h["still_playing"] <= 1.0 and h["goal_reached"] + h["loss_limit_reached"] < 1e-12


LONG_HORIZON = OWN_SIGNALS + """
import chromatrail_odds
print("following", flush=True)
try:
    chromatrail_odds.session_horizon(1, 10_000, 5000, 10_000, spins=10, la_partage=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
else:
    print("finished", flush=True)
"""


def test_ctrl_c_interrupts_a_long_horizon():
    # 30,000 states followed as far as the work limit goes (2**32 state-spins, seconds of work).
    child = subprocess.Popen([sys.executable, "-c", LONG_HORIZON], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    with reaped(child):
        assert child.stdout.readline() == "following\n"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=15)
    assert (out, err, child.returncode) == ("interrupted\n", "", 0)
