"""A typed caller of every public callable of the three modules, checked by mypy --strict
against the installed stubs (test_packaging.py); it is never run."""

import datetime
from types import ModuleType
from typing import Any, Literal, assert_type

import Add_strategy_Chromatrail
import Chromatrail
import chromatrail_odds


def strategy() -> None:
    assert_type(
        Chromatrail.Chromatrail_Strategy(
            "Casino", "European Roulette", "EUR", 2, 100, 25, 50.5, None, "player@example.com", 3, True
        ),
        None,
    )
    assert_type(
        Chromatrail.Chromatrail_Strategy(
            casino=1, table="French Roulette", currency=None, base_unit=0.5, initial_balance=100.0, goal=25,
            max_loss=50, number=7, to_addr="player@example.com", version="v2", liveStats=False,
        ),
        None,
    )
    assert_type(Chromatrail.Chromatrail_Simulator(1, 100, 50, 100), Literal["yes", "no"])
    answer = Chromatrail.Chromatrail_Simulator(base_unit=1.5, initial_balance=100, goal=50, max_loss=100)
    assert_type(answer, Literal["yes", "no"])
    assert_type(Chromatrail.Chromatrail_Percentage(1, 100.0, 50, 100), float)
    best = Chromatrail.Chromatrail_Optimal_Base_Unit("Casino", "European Roulette", "EUR", 100, 50, 100)
    assert_type(best, tuple[float, float])
    assert_type(Chromatrail.Spinward, ModuleType)
    assert_type(Chromatrail.Percentages, ModuleType)
    assert_type(Chromatrail.Live_Graph, ModuleType)
    assert_type(Chromatrail.time.time(), float)
    assert_type(Chromatrail.datetime.now(), datetime.datetime)
    assert_type(Chromatrail.random.randint(1, 36), int)
    assert_type(Chromatrail.__test__, dict[str, Any])


def installer() -> None:
    page = "index.html"
    assert_type(Add_strategy_Chromatrail.add_code_after_line(page, "\nline\n", "anchor"), None)
    assert_type(
        Add_strategy_Chromatrail.add_code_after_two_lines(file_path=page, code_to_add="x\n", target_line="a"), None
    )
    assert_type(Add_strategy_Chromatrail.add_code_after_three_lines(page, "x\n", target_line="a"), None)
    assert_type(Add_strategy_Chromatrail.os.sep, str)
    texts: list[str] = [
        Add_strategy_Chromatrail.code1,
        Add_strategy_Chromatrail.base_path,
        Add_strategy_Chromatrail.file_path_html,
        Add_strategy_Chromatrail.file_path_js,
        Add_strategy_Chromatrail.sys.version,
    ]
    del texts


def odds() -> None:
    assert_type(chromatrail_odds.goal_probability(5, 100, 50, 100), float)
    assert_type(chromatrail_odds.goal_probability(0.5, 100.0, 50, 100, la_partage=True), float)
    assert_type(chromatrail_odds.expected_spins(base_unit=5, initial_balance=100, goal=50, max_loss=100), float)
    assert_type(chromatrail_odds.optimal_base_unit([1, 5, 10], 100, 50, 100), tuple[int, float])
    assert_type(chromatrail_odds.optimal_base_unit((0.5, 1.5), 100, 50, 100, la_partage=True), tuple[float, float])
    assert_type(chromatrail_odds.optimal_base_unit(range(1, 10), 100, 50, 100), tuple[int, float])
    assert_type(chromatrail_odds.wilson_interval(473, 1000), tuple[float, float])
    assert_type(chromatrail_odds.wilson_interval(successes=473, n=1000, z=2.58), tuple[float, float])
    assert_type(chromatrail_odds.__version__, str)
    assert_type(chromatrail_odds.expected_staked(5, 100, 50, 100), float)
    assert_type(chromatrail_odds.expected_loss(0.25, 100, 50, 100, la_partage=True), float)
    for row in chromatrail_odds.session_plan([1, 2.5, 0.001], 100, 50, 100, la_partage=True):
        assert_type(row["admissible"], bool)
        assert_type(row["expected_loss"], float | None)
        assert_type(row["not_solved"], str | None)
        assert_type(row["goal_probability"], float | None)
        assert_type(row["refused_by"], Literal["goal", "initial_balance", "max_loss", "stake"] | None)
    horizon = chromatrail_odds.session_horizon(5, 100, 50, 100, seconds=3600, seconds_per_spin=35.0)
    assert_type(horizon["goal_reached"], float)
    assert_type(horizon["median_spins"], int | None)
    assert_type(horizon["p90_seconds"], float | None)
    assert_type(horizon["still_playing_by_spin"], list[float])
    assert_type(chromatrail_odds.session_horizon(0.5, 100.0, 50, 100, spins=102, spin_limit=1000, la_partage=True)[
        "spins_followed"], int)
    reliability = chromatrail_odds.search_reliability([1, 2.5, 5], 100, 25, 50, runs=100)
    assert_type(reliability["best_missed"], float)
    assert_type(reliability["expected_shortfall_points"], float)
    for pick in chromatrail_odds.search_reliability(range(1, 6), 100, 25, 50, la_partage=True)["candidates"]:
        assert_type(pick["pick_probability"], float)
        assert_type(pick["exact_best"], bool)
