"""Short, deterministic scripted calls of each callable, shared by the reliability tests.

Each scenario builds its own fake host, to be bound (fakehost.bind) before its one call.
Running a scenario twice gives the same host call log, so a fault can be injected at any
position of that log.
"""

from __future__ import annotations

import itertools
from decimal import Decimal
from fractions import Fraction

from fakehost import FakeHost


def cycling(numbers):
    source = itertools.cycle(numbers)
    return lambda *a, **k: next(source)


def live_run_host() -> FakeHost:
    """A live run on a la partage table: light wait, zero re-query, wins, a zero refund, "Won"."""
    fake = FakeHost()
    s = fake.Spinward
    s.find_best_combination.returns({5: 1})
    s.la_partage_tables.returns(["Lucky Table"])
    s.is_light.answers(True, False)
    # Four passes, each staking and then settling.
    s.can_I_bet.answers(*([True, True] * 4))
    s.bet_time_closed.answers(*([True] * 4))
    # First reading 0, re-query 0 then 17 (black); settlements 20 (win), 0 (refund), then the
    # re-query after that zero gives 24, and the settlements 24 and 26 win: 112.5, "Won".
    s.result_check.answers(0, 0, 17, 20, 0, 24, 24, 26)
    return fake


def run_live(chromatrail, fake, live_stats=True):
    return chromatrail.Chromatrail_Strategy(
        "Casino", "Lucky Table", "EUR", 5, 100, 10, 50, None, "user@example.org", "v1", live_stats
    )


def simulator_host(numbers=(1, 2, 0, 3, 5, 4, 7)) -> FakeHost:
    fake = FakeHost()
    fake.Percentages.spin_wheel.calls(cycling(numbers))
    return fake


def search_host(candidates=(0.5, 1, 2, 200)) -> FakeHost:
    fake = simulator_host()
    fake.Spinward.get_base_units.returns(list(candidates))
    return fake


# (label, host factory, call) for the off-line tools; all end quickly.
OFFLINE_CALLS = [
    ("simulator-int", simulator_host, lambda m: m.Chromatrail_Simulator(1, 10, 3, 5)),
    ("simulator-float", simulator_host, lambda m: m.Chromatrail_Simulator(0.1, 1.0, 0.3, 0.5)),
    ("simulator-decimal", simulator_host, lambda m: m.Chromatrail_Simulator(Decimal("0.5"), Decimal(5), 2, 3)),
    ("simulator-fraction", simulator_host, lambda m: m.Chromatrail_Simulator(Fraction(1, 2), 5, 2, 3)),
    ("percentage", simulator_host, lambda m: m.Chromatrail_Percentage(1, 10, 1, 2)),
    ("search", search_host, lambda m: m.Chromatrail_Optimal_Base_Unit("C", "T", "EUR", 10, 2, 3)),
]
