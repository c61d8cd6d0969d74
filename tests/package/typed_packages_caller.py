"""A typed caller of the two Python packages, `chromatrail_odds_cli` and `spinward_sim`, checked by
mypy --strict against the installed packages (test_packaging.py); it is never run."""

from pathlib import Path
from typing import assert_type

import chromatrail_odds_cli
import spinward_sim
from chromatrail_odds_cli import options
from spinward_sim import demo


def commands() -> None:
    assert_type(chromatrail_odds_cli.main(["--runs", "1000", "--successes", "473"]), int)
    assert_type(demo.main(["--no-window", "--seed", "7"]), int)
    assert_type(options.money_value("2.50"), int | float)
    assert_type(options.base_unit_value("0.5"), int | float)


def simulated_host() -> None:
    assert_type(spinward_sim.HOST_MODULES, str)
    rules = spinward_sim.CATALOGUE["French Roulette"]
    assert_type(rules, spinward_sim.TableRules)
    assert_type(rules.colour_maximum, int)
    assert_type(rules.la_partage, bool)
    host = spinward_sim.SimHost(Path("demo-output"))
    spinward_sim.install(host)
    assert_type(spinward_sim.current(), spinward_sim.SimHost)
