"""Sampled estimates with a seeded wheel land within 4 standard errors of the exact odds.

The plain-Python model of the simulated run (tests/support/model.py) checks the exact values on
its own, the la partage table among them, which the plug-in does not simulate; the plug-in's
estimate is checked against them too.
"""

import math
import random
import types

import pytest

import chromatrail_odds as odds
import model


def seeded_wheel(seed):
    rng = random.Random(seed)
    return lambda: rng.randint(0, 36)


class CountingWheel:
    """A seeded wheel that counts its spins."""

    def __init__(self, seed):
        self.spin = seeded_wheel(seed)
        self.spins = 0

    def spin_wheel(self):
        self.spins += 1
        return self.spin()


def model_runs(monkeypatch, case, seed, la_partage):
    """The estimate of the model's runs in percent, and the spins of every run."""
    wheel = CountingWheel(seed)
    monkeypatch.setattr(model, "Percentages", wheel)
    reached, spins = 0, []
    for _ in range(model.REPETITION):
        before = wheel.spins
        reached += model.simulated_run(*case, la_partage=la_partage)[0]
        spins.append(wheel.spins - before)
    return round(reached * 100 / model.REPETITION, 2), spins


def assert_within_four_standard_errors(percentage, exact, runs=model.REPETITION):
    estimate = percentage / 100
    standard_error = math.sqrt(exact * (1 - exact) / runs)
    assert abs(estimate - exact) <= 4 * standard_error + 1e-12, (estimate, exact, standard_error)


CASES = [
    pytest.param((5, 100, 50, 100), 8101, id="ints"),
    pytest.param((10, 100, 50, 50), 8102, id="short"),
    pytest.param((2.004, 10, 6, 4), 8103, id="unrounded-base-unit"),
    pytest.param((1.25, 20.005, 3.333, 4.999), 8104, id="rounded-inputs"),
    pytest.param((25, 500, 100, 200), 8105, id="larger-stakes"),
    pytest.param((0.5, 10, 2.5, 5), 8106, id="half-unit"),
    pytest.param((3, 100, 10, 10), 8107, id="goal-not-a-multiple"),
    pytest.param((7, 100, 0, 50), 8108, id="goal-zero"),
    pytest.param((7, 100, 50, 6.99), 8109, id="loss-limit-below-base-unit"),
]

LA_PARTAGE_CASES = [
    pytest.param((5, 100, 50, 100), 8201, id="refund-2.5"),
    pytest.param((1.25, 10, 2.5, 2.5), 8202, id="refund-0.62"),
    pytest.param((0.35, 5, 0.35, 0.7), 8203, id="refund-0.17"),
]


def check_model(monkeypatch, case, seed, la_partage):
    exact = odds.goal_probability(*case, la_partage=la_partage)
    percentage, spins = model_runs(monkeypatch, case, seed, la_partage)
    assert_within_four_standard_errors(percentage, exact)
    expected = odds.expected_spins(*case, la_partage=la_partage)
    mean = sum(spins) / len(spins)
    spread = math.sqrt(sum((s - mean) ** 2 for s in spins) / (len(spins) - 1))
    assert abs(mean - expected) <= 4 * spread / math.sqrt(len(spins)) + 1e-12, (mean, expected)


@pytest.mark.parametrize("case, seed", CASES)
def test_model_estimate_agrees_with_exact(monkeypatch, case, seed):
    check_model(monkeypatch, case, seed, la_partage=False)


@pytest.mark.parametrize("case, seed", LA_PARTAGE_CASES)
def test_model_la_partage_estimate_agrees_with_exact(monkeypatch, case, seed):
    check_model(monkeypatch, case, seed, la_partage=True)


@pytest.mark.parametrize("other", [(5, 100, 30, 100), (5, 100, 75, 100)])
def test_the_check_tells_neighbouring_goals_apart(monkeypatch, other):
    # The estimate for a goal of 50 does not pass for the exact value of a goal of 30 or 75.
    percentage, _ = model_runs(monkeypatch, (5, 100, 50, 100), 8101, la_partage=False)
    assert_within_four_standard_errors(percentage, odds.goal_probability(5, 100, 50, 100))
    with pytest.raises(AssertionError):
        assert_within_four_standard_errors(percentage, odds.goal_probability(*other))


@pytest.mark.parametrize("case, seed", CASES)
def test_plugin_estimate_agrees_with_exact(chromatrail, monkeypatch, capsys, case, seed):
    monkeypatch.setattr(chromatrail, "Percentages", types.SimpleNamespace(spin_wheel=seeded_wheel(seed)))
    percentage = chromatrail.Chromatrail_Percentage(*case)
    capsys.readouterr()
    assert_within_four_standard_errors(percentage, odds.goal_probability(*case))


# Candidates around every admissibility test of the search: the three limits (100, 50 and 40 here),
# equality with each, stakes that round to 0 or less, and values whose comparisons are all false.
ADMISSIBILITY_CANDIDATES = [0.001, 0.004, 0.0049, 0.005, 0.01, 0, -0.0, -1, True, 2.675, 40, 40.001, 50, 50.001,
                            100, 101, math.nan, math.inf, -math.inf]


@pytest.mark.parametrize("chromatrail", ["Chromatrail", "model"], indirect=True)
@pytest.mark.parametrize("session", [(100, 50, 40), (30, 50, 40), (100, 20, 40)], ids=["loss", "balance", "goal"])
def test_exact_search_admits_what_the_plugin_estimates(chromatrail, host, monkeypatch, capsys, session):
    estimated = []

    def simulator(base_unit, initial_balance, goal, max_loss):
        estimated.append(base_unit)
        return "no"

    monkeypatch.setattr(chromatrail, "Chromatrail_Simulator", simulator)
    host.op("Spinward.get_base_units").returns(list(ADMISSIBILITY_CANDIDATES))
    chromatrail.Chromatrail_Optimal_Base_Unit("c", "t", "u", *session)
    capsys.readouterr()
    plugin = [any(e is c for e in estimated) for c in ADMISSIBILITY_CANDIDATES]
    rows = odds.session_plan(ADMISSIBILITY_CANDIDATES, *session)
    assert [row["admissible"] for row in rows] == plugin
    assert sum(plugin) >= 4
