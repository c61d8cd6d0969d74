"""How long another Python thread waits for the GIL during an estimate, by spin source, beside a
plain Python loop that calls the same source as often.

A ticker thread loops on time.sleep(0.001) and records the gap between two of its ticks while
the main thread works: the millisecond of its sleep, then its wait for the GIL. Whatever holds
the GIL lets it in only where the GIL is dropped. The interpreter's eval loop does that at the
drop request that a waiting thread makes after one switch interval (sys.getswitchinterval(),
5 ms): the plain loop `for _ in range(spins): spin_wheel()` shows that wait, about 1 + 5 ms a
gap. With a spin source written in C the estimate never enters the eval loop, and only the
module's own hand-over of the GIL lets the ticker run; with a Python source the source's own
calls enter the eval loop.

For each source the estimate and the plain loop are measured in turn, each from a fresh source
(the same sequence of spins); the loop makes as many calls as the estimate makes spins. The
table gives the median, the 99th percentile and the longest gap of all repetitions together
(the longest is one gap of hundreds or thousands, as a busy machine makes it), and the time of
one estimate and of one loop.

    python bench/ticker_stall.py [--repeat N] [--inputs BASE INITIAL GOAL MAX_LOSS]
"""

from __future__ import annotations

import argparse
import contextlib
import functools
import io
import itertools
import random
import statistics
import sys
import threading
import time
import types

# The host modules that the Chromatrail module imports at load; the script binds its own.
for _name in ("Spinward", "Percentages", "Live_Graph"):
    sys.modules.setdefault(_name, types.ModuleType(_name))

import Chromatrail  # noqa: E402

SEED = 20260305
CYCLE_LENGTH = 1_000_003


def c_function():
    # 0..31 from the Mersenne Twister in C: 15 of the 32 are red.
    return functools.partial(random.Random(SEED).getrandbits, 5)


def cycle():
    rng = random.Random(SEED)
    return itertools.cycle([rng.randint(0, 36) for _ in range(CYCLE_LENGTH)]).__next__


def randint():
    randint = random.Random(SEED).randint

    def spin_wheel():
        return randint(0, 36)

    return spin_wheel


SOURCES = {"C function (getrandbits)": c_function, "itertools.cycle": cycle, "Python randint": randint}


class Ticker:
    """Ticks every millisecond in a thread of its own; `gaps` are the gaps between its ticks."""

    def __init__(self):
        self.gaps = []
        self._stop = threading.Event()
        self._started = threading.Event()
        self._settled = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        last = time.perf_counter()
        self._started.set()
        while not self._stop.is_set():
            time.sleep(0.001)
            now = time.perf_counter()
            if self._settled.is_set():
                self.gaps.append(now - last)
            last = now

    def __enter__(self):
        self._thread.start()
        self._started.wait()
        time.sleep(0.05)
        self._settled.set()  # from a settled ticker on
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def bind(source):
    percentages = types.ModuleType("Percentages")
    percentages.spin_wheel = source
    Chromatrail.Percentages = percentages


def spins_of_estimate(make_source, inputs):
    """The number of spins of one estimate: the same sequence, counted by a wrapper."""
    source = make_source()
    count = itertools.count()

    def counted():
        next(count)
        return source()

    bind(counted)
    with contextlib.redirect_stdout(io.StringIO()):
        result = Chromatrail.Chromatrail_Percentage(*inputs)
    return next(count), result


def estimate(make_source, inputs, expected):
    bind(make_source())
    with contextlib.redirect_stdout(io.StringIO()):
        result = Chromatrail.Chromatrail_Percentage(*inputs)
    if result != expected:
        raise SystemExit(f"ticker_stall: the estimate returned {result!r}, {expected!r} before")


def plain_loop(make_source, spins):
    spin_wheel = make_source()
    for _ in range(spins):
        spin_wheel()


def watched(work, *args):
    """The ticker's gaps and the seconds during work(*args)."""
    with Ticker() as ticker:
        start = time.perf_counter()
        work(*args)
        elapsed = time.perf_counter() - start
    return ticker.gaps, elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="estimates and loops per source")
    parser.add_argument(
        "--inputs", type=float, nargs=4, default=[1, 1000, 500, 1000], metavar=("BASE", "INITIAL", "GOAL", "MAX_LOSS")
    )
    args = parser.parse_args()
    inputs = [int(x) if x == int(x) else x for x in args.inputs]
    print(f"Chromatrail_Percentage{tuple(inputs)}, switch interval {sys.getswitchinterval() * 1000:g} ms, "
          f"{args.repeat} repetitions")
    print("gap: ms between two ticks of a thread that sleeps 1 ms a tick (its sleep and its wait for the GIL)")
    print(f"{'spin source':<26} {'spins':>9} {'':<11} {'median gap':>10} {'99th pct':>8} {'longest':>8} {'gaps':>6} "
          f"{'s a run':>8}")
    for name, make_source in SOURCES.items():
        spins, expected = spins_of_estimate(make_source, inputs)
        gaps = {"estimate": [], "plain loop": []}
        seconds = {"estimate": [], "plain loop": []}
        for index in range(args.repeat):
            order = ("estimate", "plain loop") if index % 2 == 0 else ("plain loop", "estimate")
            for what in order:
                if what == "estimate":
                    run_gaps, elapsed = watched(estimate, make_source, inputs, expected)
                else:
                    run_gaps, elapsed = watched(plain_loop, make_source, spins)
                gaps[what] += run_gaps
                seconds[what].append(elapsed)
        for row, what in enumerate(("estimate", "plain loop")):
            label, count = (name, f"{spins:>9}") if row == 0 else ("", " " * 9)
            seen = sorted(gaps[what]) or [float("nan")]
            p99 = seen[min(len(seen) - 1, len(seen) * 99 // 100)]
            print(f"{label:<26} {count} {what:<11} {statistics.median(seen) * 1000:>10.2f} {p99 * 1000:>8.2f} "
                  f"{seen[-1] * 1000:>8.2f} {len(gaps[what]):>6} {statistics.median(seconds[what]):>8.3f}", flush=True)


if __name__ == "__main__":
    main()
