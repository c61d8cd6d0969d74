"""Cost of the exact odds against the sampled estimates, as ratios measured in one run.

    make bench-odds

Each row times one exact computation (best of several calls) against one sampled computation
for the same money values, with a seeded wheel: the plug-in's `Chromatrail_Percentage` (1000
runs) and `Chromatrail_Optimal_Base_Unit`; at a la partage table, which the plug-in does not
simulate, the same tools of its plain-Python model (tests/support/model.py) playing that table.
The target is a ratio of at most 0.1.

Then the exact la partage solve of stakes of odd cents (balances one cent apart, a band of a
whole stake) against SciPy's sparse direct solve (`scipy.sparse.linalg.spsolve`) of the same
chain, built here from the run's own arithmetic: the balances a simulated run reaches with the
interpreter's float sums and round(), as the plug-in plays them. Each row shows both times (ours
is the whole call, spsolve's the solve of the prepared matrix for both right-hand sides), the
agreement of the goal probability and the expected spins with a refined reference (spsolve's
solution corrected by iterative refinement, its residuals computed in long double on the exact
chain 37 I - 37 P, since spsolve alone is off by up to 3e-11), and whether ours is at least twice
as fast. The cases include the thin region of stakes 1.01 to 1.51 at balances of 2,700 and more.

Then the frontier solve against its arithmetic floor: about s^2 multiply-adds a state (s the
stake in lattice steps), and never less than one division's latency a state, both measured in
cache by the test probe module (`arithmetic_floor`), with the bytes a state the solve adds to
the peak memory of a fresh process (nothing that grows with the states: near 0).

Last, the session in time (`session_horizon`): its time and the states x spins it propagated, at
the demo's inputs and at a large la partage case (balance 10,000, base unit 1, a budget of 10,000
spins: 30,000 balance states), once with the length followed only to the budget and once as far
as the work limit allows; and the search's reliability (`search_reliability`) over the demo
table's candidates. `--horizon` runs this part alone.

And the start of the commands: `chromatrail-odds` from start to exit against `python -c pass` and
the imports that do its work (the odds module, and argparse for its options; printing needs nothing
more), each command started in turn so that the machine's drift touches all alike, the medians of
STARTUP_ROUNDS rounds; the target is 1.5 times `python -c pass` plus what those imports add to it.
`chromatrail-demo --help` and `python -m chromatrail_odds_cli --help` are shown beside it. `--startup`
runs this part alone.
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


def spsolve_chain(base_unit, initial_balance, goal, max_loss):
    """(goal probability, expected spins, states, seconds of spsolve) of the la partage chain of a
    simulated run, built by walking the balances the run reaches with its own float arithmetic:
    a spin wins the stake (18/37), loses it (18/37), or on zero (1/37) loses it and gets
    round(0.5 * stake, 2) back, added unrounded; the run plays while its balance is at least
    initial - max_loss + base_unit and below initial + goal (the rounded values). The values are
    spsolve's, refined: r = b - A x in long double on the exact integer chain 37 I - 37 P,
    x += spsolve(A, r), until the correction is below 1e-17 of x."""
    import numpy as np
    import scipy.sparse as sparse
    import scipy.sparse.linalg as linalg

    initial = round(initial_balance, 2)
    low = initial - round(max_loss, 2) + base_unit
    high = initial + round(goal, 2)
    stake = round(base_unit, 2)
    payout = round(2 * stake, 2)
    refund = round(0.5 * stake, 2)
    index = {initial: 0}
    order = [initial]
    rows, columns, values, to_goal = [], [], [], []
    for i, balance in enumerate(order):  # grows while it is walked
        lost = round(balance - stake, 2)
        won = round(lost + payout, 2)
        reached = 0
        for after, weight in ((won, 18), (lost, 18), (lost + refund, 1)):
            if low <= after < high:
                j = index.setdefault(after, len(order))
                if j == len(order):
                    order.append(after)
                rows.append(i)
                columns.append(j)
                values.append(-weight)
            elif after >= high:
                reached += weight
        to_goal.append(reached)
    n = len(order)
    # 37 I - 37 P, exact in integers; a zero that stays adds its -1 to the diagonal.
    exact = (sparse.csc_matrix((np.array(values, dtype=np.float64), (rows, columns)), shape=(n, n))
             + 37 * sparse.identity(n, format="csc")).tocsc()
    rhs = np.column_stack([np.array(to_goal, dtype=np.float64), np.full(n, 37.0)])
    seconds = best_time(lambda: linalg.spsolve(exact, rhs), min_total=0.0)
    solution = linalg.spsolve(exact, rhs).astype(np.longdouble)
    exact_long = exact.astype(np.longdouble)
    rhs_long = rhs.astype(np.longdouble)
    for _ in range(5):
        residual = rhs_long - exact_long @ solution
        correction = linalg.spsolve(exact, residual.astype(np.float64))
        solution += correction
        if np.all(np.abs(correction[0]) <= 1e-17 * np.abs(solution[0])):
            break
    return float(solution[0, 0]), float(solution[0, 1]), n, seconds


# Stakes of odd cents: gcd(stake, refund) is one cent, so the band is a whole stake wide. The goal
# and the loss limit are the balance: 200 states per unit of balance. Then the region where the
# band is wide and the classes long (stakes 1.01 to 1.51 at balances of 2,700 and more), and the
# last rows go up to sizes that spsolve still solves in reasonable time.
SPSOLVE_CASES = [(stake, balance) for balance in (100, 150, 500) for stake in (5.01, 10.01, 2.01)] + [
    (1.01, 1000), (2.01, 2000), (5.01, 2000), (10.01, 2000), (1.01, 3000), (2.01, 3000), (5.01, 5000),
    (10.01, 10_000),
    (1.01, 2700), (1.01, 3950), (1.11, 3300), (1.23, 3000), (1.37, 2800), (1.51, 2700), (1.51, 3500),
]
SPEED_UP_TARGET = 2.0


def spsolve_rows() -> int:
    print()
    print("Exact la partage solve against scipy.sparse.linalg.spsolve of the same chain (stakes of odd cents; "
          f"goal = loss limit = balance); agreement with spsolve refined in long double; target {SPEED_UP_TARGET:g}x")
    header = (f"{'stake':>6}  {'balance':>7}  {'states':>9}  {'ours s':>9}  {'spsolve s':>9}  {'speed-up':>8}  "
              f"{'|dp|':>8}  {'dp/p':>8}  {'dspins/spins':>12}  result")
    print(header)
    missed = 0
    for stake, balance in SPSOLVE_CASES:
        money = (stake, balance, balance, balance)
        # One solve gives every quantity of a plan row.
        ours = best_time(lambda: odds.session_plan([stake], *money[1:], la_partage=True), min_total=0.0)
        row = odds.session_plan([stake], *money[1:], la_partage=True)[0]
        probability, spins = row["goal_probability"], row["expected_spins"]
        reference, reference_spins, states, theirs = spsolve_chain(*money)
        dp = abs(probability - reference)
        relative = dp / reference if reference else 0.0
        spins_relative = abs(spins - reference_spins) / reference_spins
        agrees = dp <= 1e-12 and spins_relative <= 1e-10
        fast = theirs / ours >= SPEED_UP_TARGET
        ok = agrees and fast
        missed += not ok
        verdict = "ok" if ok else ("SLOWER" if agrees else "DISAGREES")
        print(f"{stake:>6}  {balance:>7}  {states:>9,}  {ours:>9.4f}  {theirs:>9.4f}  {theirs / ours:>7.1f}x  "
              f"{dp:>8.1e}  {relative:>8.1e}  {spins_relative:>12.1e}  {verdict}", flush=True)
    return missed


# (stake, balance): s lattice steps of one cent (a stake of 0.01 gets 0.01 back: s = 1; of even
# cents, the refund is half: s = 2), about 200 states per unit of balance.
FLOOR_CASES = [(0.01, 10_000, 1), (0.02, 10_000, 2), (0.03, 10_000, 3), (0.05, 10_000, 5), (0.11, 5000, 11),
               (0.15, 5000, 15), (0.21, 5000, 21), (0.25, 5000, 25), (1.01, 1000, 101)]
FLOOR_TARGET = 2.0

PEAK_MEMORY = """
import resource, sys
import chromatrail_odds
money = [float(x) for x in sys.argv[1:]]
chromatrail_odds.goal_probability(money[0], 10, 5, 5, la_partage=True)  # the module's own first allocations
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
chromatrail_odds.goal_probability(*money, la_partage=True)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024)
"""


def floor_rows() -> int:
    import subprocess

    import _chromatrail_probe as probe

    print()
    print("The frontier solve against its arithmetic floor: max(one division, s^2 multiply-adds) a state, "
          f"measured in cache; target {FLOOR_TARGET:g}x for s <= 25")
    print(f"{'stake':>6}  {'s':>4}  {'states':>10}  {'ours ns/state':>13}  {'floor ns/state':>14}  {'ratio':>6}  "
          f"{'bytes/state':>11}  result")
    missed = 0
    for stake, balance, s in FLOOR_CASES:
        money = (stake, balance, balance, balance)
        states = round(2 * balance * 100)
        ours = best_time(lambda: odds.session_plan([stake], *money[1:], la_partage=True), min_total=0.0)
        division, madd = min(probe.arithmetic_floor(2_000_000) for _ in range(3))
        floor = max(division, s * s * madd)
        grown = int(subprocess.run([sys.executable, "-c", PEAK_MEMORY, *map(str, money)], capture_output=True,
                                   text=True, check=True).stdout)
        ratio = ours * 1e9 / states / floor
        ok = ratio <= FLOOR_TARGET or s > 25
        missed += not ok
        print(f"{stake:>6}  {s:>4}  {states:>10,}  {ours * 1e9 / states:>13.1f}  {floor:>14.1f}  {ratio:>6.2f}  "
              f"{grown / states:>11.2f}  {'ok' if ok else 'MISSED' if s <= 25 else '-'}", flush=True)
    return missed


# The demo's defaults (balance 100, goal 25, loss limit 50; its first estimate's base unit 2 and
# the search's exact best 5) within an hour of its European table (35 s a spin: 102 spins), and
# the large case: the budget alone, then followed as far as the work limit allows.
DEMO_MONEY = (100, 25, 50)
DEMO_CANDIDATES = [1, 2, 3, 4, 5, 6, 7, 10]  # the European table's stakes of one or two chips
LARGE = (1, 10_000, 5_000, 10_000)
HORIZON_CASES = [
    ("demo, base unit 2", (2, *DEMO_MONEY), False, {"seconds": 3600, "seconds_per_spin": 35}),
    ("demo, base unit 5", (5, *DEMO_MONEY), False, {"seconds": 3600, "seconds_per_spin": 35}),
    ("demo, base unit 5, la partage", (5, *DEMO_MONEY), True, {"seconds": 3600, "seconds_per_spin": 35}),
    ("large, la partage, the budget", LARGE, True, {"spins": 10_000, "spin_limit": 10_000}),
    ("large, la partage, followed", LARGE, True, {"spins": 10_000}),
]


def horizon_rows() -> None:
    print()
    print("The session in time (session_horizon): time of one call (best of several), the states x spins it "
          "propagated")
    print(f"{'case':<32} {'states':>7} {'budget':>7} {'followed':>9} {'states x spins':>15} {'ms':>9} "
          f"{'ns/state-spin':>13}  goal / loss / playing at the budget; median, p90, p99 spins")
    for label, case, la_partage, budget in HORIZON_CASES:
        def call():
            return odds.session_horizon(*case, la_partage=la_partage, **budget)
        seconds = best_time(call, min_total=0.5)
        h = call()
        work = h["states"] * h["spins_followed"]
        quantiles = ", ".join("-" if h[k] is None else str(h[k]) for k in ("median_spins", "p90_spins", "p99_spins"))
        print(f"{label:<32} {h['states']:>7,} {h['spins']:>7,} {h['spins_followed']:>9,} {work:>15,} "
              f"{seconds * 1e3:>9.3f} {seconds / max(work, 1) * 1e9:>13.2f}  "
              f"{h['goal_reached']:.4f} / {h['loss_limit_reached']:.4f} / {h['still_playing']:.4f}; {quantiles}",
              flush=True)
    seconds = best_time(lambda: odds.search_reliability(DEMO_CANDIDATES, *DEMO_MONEY))
    r = odds.search_reliability(DEMO_CANDIDATES, *DEMO_MONEY)
    print(f"search_reliability over the demo table's {len(DEMO_CANDIDATES)} candidates, {r['runs']} runs: "
          f"{seconds * 1e3:.3f} ms; the exact best picked {r['best_picked']:.1%}, expected shortfall "
          f"{r['expected_shortfall_points']:.3f} points")


STARTUP_ROUNDS = 41
STARTUP_TARGET = 1.5  # times `python -c pass`, plus what the working imports add to it
WORKING_IMPORTS = "import chromatrail_odds, argparse"
STARTUP_ARGS = ["--initial-balance", "100", "--goal", "50", "--max-loss", "100", "--base-unit", "5"]


def started(command) -> float:
    """Seconds from the start of `command` to its exit, its output to the null device."""
    quiet = [(os.POSIX_SPAWN_OPEN, fd, os.devnull, os.O_WRONLY, 0) for fd in (1, 2)]
    start = time.perf_counter()
    pid = os.posix_spawn(command[0], command, os.environ, file_actions=quiet)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{' '.join(command)} failed")
    return elapsed


def startup_rows() -> int:
    scripts = os.path.dirname(sys.executable)  # the environment's console scripts beside its python
    commands = [
        ("python -c pass", [sys.executable, "-c", "pass"]),
        (f"python -c '{WORKING_IMPORTS}'", [sys.executable, "-c", WORKING_IMPORTS]),
        (f"chromatrail-odds {' '.join(STARTUP_ARGS)}", [os.path.join(scripts, "chromatrail-odds"), *STARTUP_ARGS]),
        ("chromatrail-demo --help", [os.path.join(scripts, "chromatrail-demo"), "--help"]),
        ("python -m chromatrail_odds_cli --help", [sys.executable, "-m", "chromatrail_odds_cli", "--help"]),
    ]
    times: list[list[float]] = [[] for _ in commands]
    for _ in range(3):  # warm the file cache and the bytecode caches
        for _, command in commands:
            started(command)
    for _ in range(STARTUP_ROUNDS):
        for spent, (_, command) in zip(times, commands):
            spent.append(started(command))
    medians = [sorted(spent)[len(spent) // 2] for spent in times]
    bare, imports, odds_command = medians[:3]
    target = STARTUP_TARGET * bare + (imports - bare)
    print()
    print(f"Start to exit of the commands: median of {STARTUP_ROUNDS} rounds, each command started in turn; "
          f"target of chromatrail-odds {STARTUP_TARGET} x python -c pass + what the working imports add")
    width = max(len(label) for label, _ in commands)
    for (label, _), median in zip(commands, medians):
        print(f"{label:<{width}}  {median * 1e3:>7.1f} ms")
    ok = odds_command <= target
    print(f"chromatrail-odds: {odds_command * 1e3:.1f} ms against a target of {target * 1e3:.1f} ms "
          f"({STARTUP_TARGET} x {bare * 1e3:.1f} + {(imports - bare) * 1e3:.1f}): {'ok' if ok else 'MISSED'}",
          flush=True)
    return 0 if ok else 1


def main() -> int:
    if "--horizon" in sys.argv[1:]:
        horizon_rows()
        return 0
    if "--startup" in sys.argv[1:]:
        return startup_rows()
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
    missed += spsolve_rows()
    missed += floor_rows()
    horizon_rows()
    missed += startup_rows()
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
