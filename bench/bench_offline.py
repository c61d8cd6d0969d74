"""Nanoseconds per spin of the off-line tools: the Chromatrail module, the plain-Python baseline
(the tests' model of the module, tests/support/model.py) and the bare-call limit, a C loop that
only calls the function bound as Percentages.spin_wheel, by vectorcall with no arguments, as
often as the tools do and drops each result (bare_calls of the test probe module, built with the
benchmark by `make bench` and never shipped).

Every measurement starts its spin source afresh, so that all three see the same sequence;
the module and the baseline must return the same results, which is checked. The three are
measured in one process, interleaved: each repetition times the module and the bare calls back
to back, in turn first (and the baseline in the first repetitions), in CPU time of the process.
The table gives the median and the best of the repetitions for each, and the median and the
best of the repetitions' module/bare ratios, which stand up better to a busy machine than a
ratio of two best times.

    python bench/bench_offline.py [--repeat N] [--search-repeat N] [--baseline-repeat N] [--quick]
"""

from __future__ import annotations

import argparse
import contextlib
import io
import itertools
import operator
import random
import statistics
import sys
import time
import types
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "support"))

# The host modules that the Chromatrail module and the model import at load; the benchmark
# binds its own.
for _name in ("Spinward", "Percentages", "Live_Graph"):
    sys.modules.setdefault(_name, types.ModuleType(_name))

import Chromatrail  # noqa: E402

import model as baseline  # noqa: E402

try:
    import _chromatrail_probe as probe  # noqa: E402
except ImportError:
    raise SystemExit("bench_offline: the test probe module is not built: run it through `make bench`, "
                     "which builds it (CHROMATRAIL_TEST_PROBES=ON)") from None

SEED = 20260305
CYCLE_LENGTH = 1_000_003
SEARCH_UNITS = [0.1, 0.2, 0.5, 1, 2, 5, 10, 25]
ESTIMATES = [(1, 100, 50, 100), (2.5, 100.0, 50.0, 100.0), (0.1, 10.0, 5.0, 10.0)]

Percentages = types.ModuleType("Percentages")  # the one spin module all three use
Spinward = types.ModuleType("Spinward")
Spinward.get_base_units = lambda casino, table, currency: list(SEARCH_UNITS)


def bare(spins: int) -> None:
    probe.bare_calls(Percentages.spin_wheel, spins)


# ---------------------------------------------------------------------------------------
# Spin sources


def python_source():
    from random import randint

    def spin_wheel():
        return randint(0, 36)

    return spin_wheel


NUMBERS = random.Random(SEED).choices(range(37), k=CYCLE_LENGTH)


class PythonSource:
    name = "python randint"

    def reset(self):
        random.seed(SEED)
        Percentages.spin_wheel = python_source()

    def reset_counting(self):
        self.reset()
        inner = Percentages.spin_wheel
        self.count = 0

        def counted():
            self.count += 1
            return inner()

        Percentages.spin_wheel = counted

    def counted(self) -> int:
        return self.count


class CycleSource:
    name = "cycle.__next__"

    def reset(self):
        Percentages.spin_wheel = itertools.cycle(NUMBERS).__next__

    def reset_counting(self):
        # The same sequence from a C-level source whose position can be read back.
        self.counter = itertools.count()
        positions = map(operator.mod, self.counter, itertools.repeat(CYCLE_LENGTH))
        Percentages.spin_wheel = map(NUMBERS.__getitem__, positions).__next__

    def counted(self) -> int:
        return int(repr(self.counter)[len("count("):-1])


# ---------------------------------------------------------------------------------------
# Cases


def bind():
    for module in (Chromatrail, baseline):
        module.Percentages = Percentages
        module.Spinward = Spinward


def run_tool(module, case):
    with contextlib.redirect_stdout(io.StringIO()):
        if case == "search":
            return module.Chromatrail_Optimal_Base_Unit("casino", "table", "EUR", 100, 50, 100)
        return module.Chromatrail_Percentage(*case)


def timed(function, *args):
    start = time.process_time_ns()
    result = function(*args)
    return time.process_time_ns() - start, result


def measure(source, case, repeat, baseline_repeat):
    source.reset_counting()
    expected = run_tool(Chromatrail, case)
    spins = source.counted()
    times = {"module": [], "baseline": [], "bare": []}
    for index in range(repeat):
        labels = ["module", "bare"] if index % 2 == 0 else ["bare", "module"]
        labels += ["baseline"] if index < baseline_repeat else []
        for label in labels:
            source.reset()
            if label == "bare":
                elapsed, result = timed(bare, spins)
            else:
                elapsed, result = timed(run_tool, Chromatrail if label == "module" else baseline, case)
                if result != expected:
                    raise SystemExit(f"{label} returned {result!r}, expected {expected!r} for {case!r}")
            times[label].append(elapsed / spins)
    ratios = [m / b for m, b in zip(times["module"], times["bare"])]
    return spins, expected, times, ratios


def describe(case):
    return f"search {SEARCH_UNITS} (100, 50, 100)" if case == "search" else f"estimate {case}"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=7, help="repetitions of each estimate")
    parser.add_argument("--search-repeat", type=int, default=3, help="repetitions of the search")
    parser.add_argument("--baseline-repeat", type=int, default=1, help="repetitions that also time the baseline")
    parser.add_argument("--quick", action="store_true", help="skip the search")
    args = parser.parse_args(argv)
    bind()
    cases = ESTIMATES + ([] if args.quick else ["search"])
    rows = []
    for source in (CycleSource(), PythonSource()):
        for case in cases:
            repeat = args.search_repeat if case == "search" else args.repeat
            print(f"... {source.name}: {describe(case)}", file=sys.stderr, flush=True)
            spins, result, times, ratios = measure(source, case, repeat, min(repeat, args.baseline_repeat))
            rows.append((source.name, describe(case), spins, result, times, ratios))

    def median_min(values, form="{:.1f}"):
        return f"{form.format(statistics.median(values))} / {form.format(min(values))}"

    header = ("source", "case", "spins", "result", "module ns", "bare ns", "module/bare", "baseline ns",
              "baseline/bare", "speed-up")
    table = [header]
    for source_name, case, spins, result, times, ratios in rows:
        baseline_ns = min(times["baseline"])
        table.append((source_name, case, f"{spins:,}", repr(result), median_min(times["module"]),
                      median_min(times["bare"]), median_min(ratios, "{:.2f}x"), f"{baseline_ns:.1f}",
                      f"{baseline_ns / min(times['bare']):.1f}x", f"{baseline_ns / min(times['module']):.1f}x"))
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    print(f"Python {sys.version.split()[0]}; ns per spin (CPU time), median / best of the repetitions; "
          f"bare: the calls of the spin source alone; module/bare: median / best of the repetitions' "
          f"ratios; baseline: best, over the best bare calls and over the best module (speed-up)")
    for index, row in enumerate(table):
        print("  ".join(cell.ljust(width) if i < 4 else cell.rjust(width)
                        for i, (cell, width) in enumerate(zip(row, widths))))
        if index == 0:
            print("  ".join("-" * width for width in widths))


if __name__ == "__main__":
    main()
