"""Cost of the exact odds against the sampled estimates, as ratios measured in one run.

    make bench-odds

Each row times one exact computation (best of several calls) against one sampled computation
for the same money values, with a seeded wheel: the plug-in's `Chromatrail_Percentage` (1000
runs) and `Chromatrail_Optimal_Base_Unit`; at a la partage table, which the plug-in does not
simulate, the same tools of its plain-Python model (tests/support/model.py) playing that table.
The target is a ratio of at most 0.1.
"""

from __future__ import annotations

import contextlib
import io
import os
import random
import sys
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests")
sys.path.insert(0, os.path.join(TESTS, "support"))
sys.path.insert(0, os.path.join(TESTS, "support", "hostmods"))  # placeholder host modules for loading the plug-in

import Chromatrail  # noqa: E402
import chromatrail_odds as odds  # noqa: E402
import model  # noqa: E402

TARGET = 0.1
CANDIDATES = [1, 1.25, 1.5, 2, 2.5, 3, 4, 5, 6, 7.5, 8, 10, 12.5, 15, 20, 25, 30, 40, 50, 75]


def best_time(fn, min_total=0.2):
    """Best per-call time over repeated calls (at least 3, at least min_total seconds)."""
    best = float("inf")
    spent = 0.0
    calls = 0
    while calls < 3 or spent < min_total:
        start = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        best = min(best, elapsed)
        spent += elapsed
        calls += 1
    return best


def seeded_wheel(seed):
    rng = random.Random(seed)
    return lambda: rng.randint(0, 36)


def sampled_tools(la_partage, seed):
    """The plug-in, or at a la partage table the model playing that table, with a seeded wheel."""
    tools = model if la_partage else Chromatrail
    tools.Percentages = types.SimpleNamespace(spin_wheel=seeded_wheel(seed))
    tools.Spinward = types.SimpleNamespace(get_base_units=lambda casino, table, currency: CANDIDATES)
    if la_partage:
        model.Chromatrail_Simulator = model.la_partage_simulator
    return tools


def once(fn):
    """Time and result of one call, its progress line left out."""
    with contextlib.redirect_stdout(io.StringIO()):
        start = time.perf_counter()
        result = fn()
        return time.perf_counter() - start, result


def main() -> int:
    print("Sampled side: plug-in Chromatrail (C++), at la partage tables its plain-Python model; "
          "1000 runs per estimate, seeded wheel random.Random(seed).randint(0, 36)")
    rows = []

    def estimate(case, la_partage, seed):
        tools = sampled_tools(la_partage, seed)
        return once(lambda: tools.Chromatrail_Percentage(*case))

    def search(money, la_partage, seed):
        tools = sampled_tools(la_partage, seed)
        return once(lambda: tools.Chromatrail_Optimal_Base_Unit("casino", "table", "EUR", *money))

    cases = [
        ("goal probability, flat stake", (5, 100, 50, 100), False, "29 states"),
        ("goal probability, la partage", (5, 100, 50, 100), True, "58 states, band 2"),
        ("goal probability, la partage", (0.25, 500, 280, 20.25), True, "30,000 states, band 25"),
        ("goal probability, la partage", (1.25, 500, 150, 151.25), True, "30,000 states, band 125"),
    ]
    for seed, (name, case, la_partage, size) in enumerate(cases, start=100):
        exact_time = best_time(lambda: odds.goal_probability(*case, la_partage=la_partage))
        exact = odds.goal_probability(*case, la_partage=la_partage)
        sampled_time, percentage = estimate(case, la_partage, seed)
        rows.append((f"{name} {case} ({size})", exact_time, sampled_time, f"{exact * 100:.2f}% vs {percentage}%"))

    for seed, (money, la_partage) in enumerate([((100, 50, 100), False), ((100, 50, 100), True)], start=200):
        exact_time = best_time(lambda: odds.optimal_base_unit(CANDIDATES, *money, la_partage=la_partage))
        best, probability = odds.optimal_base_unit(CANDIDATES, *money, la_partage=la_partage)
        sampled_time, (sampled_best, percentage) = search(money, la_partage, seed)
        label = "search over 20 candidates" + (", la partage" if la_partage else "") + f" {money}"
        rows.append((label, exact_time, sampled_time,
                     f"{best} ({probability * 100:.2f}%) vs {sampled_best} ({percentage}%)"))

    width = max(len(r[0]) for r in rows)
    print(f"{'case':<{width}}  {'exact s':>10}  {'sampled s':>10}  {'ratio':>9}  target  result")
    missed = 0
    for label, exact_time, sampled_time, result in rows:
        ratio = exact_time / sampled_time
        ok = ratio <= TARGET
        missed += not ok
        print(f"{label:<{width}}  {exact_time:>10.6f}  {sampled_time:>10.3f}  {ratio:>9.2e}  "
              f"{'ok' if ok else 'MISSED':>6}  {result}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
