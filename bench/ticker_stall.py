"""The longest stall of another Python thread during an estimate, by spin source.

A ticker thread loops on time.sleep(0.001) and records the longest gap between two of its
ticks while the main thread runs Chromatrail_Percentage. With a spin source written in C the
estimate never enters the eval loop, so only the module's own hand-over of the GIL lets the
ticker run; with a Python source the eval loop hands it over already.

    python bench/ticker_stall.py [--repeat N] [--inputs BASE INITIAL GOAL MAX_LOSS]
"""

from __future__ import annotations

import argparse
import contextlib
import functools
import io
import itertools
import random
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
    return functools.partial(random.Random(SEED).randint, 0, 36)


SOURCES = {"C function (getrandbits)": c_function, "itertools.cycle": cycle, "random.randint": randint}


class Ticker:
    """Ticks every millisecond in a thread of its own; `longest` is the longest gap seen."""

    def __init__(self):
        self.longest = 0.0
        self.ticks = 0
        self._stop = threading.Event()
        self._started = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        last = time.perf_counter()
        self._started.set()
        while not self._stop.is_set():
            time.sleep(0.001)
            now = time.perf_counter()
            self.longest = max(self.longest, now - last)
            self.ticks += 1
            last = now

    def __enter__(self):
        self._thread.start()
        self._started.wait()
        time.sleep(0.05)
        self.longest = 0.0  # from a settled ticker on
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def measure(make_source, inputs):
    percentages = types.ModuleType("Percentages")
    percentages.spin_wheel = make_source()
    Chromatrail.Percentages = percentages
    with Ticker() as ticker, contextlib.redirect_stdout(io.StringIO()):
        start = time.perf_counter()
        result = Chromatrail.Chromatrail_Percentage(*inputs)
        elapsed = time.perf_counter() - start
    return elapsed, ticker.longest, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=2, help="estimates per source (the worst is shown)")
    parser.add_argument(
        "--inputs", type=float, nargs=4, default=[1, 1000, 500, 1000], metavar=("BASE", "INITIAL", "GOAL", "MAX_LOSS")
    )
    args = parser.parse_args()
    inputs = [int(x) if x == int(x) else x for x in args.inputs]
    print(f"Chromatrail_Percentage{tuple(inputs)}, switch interval {sys.getswitchinterval() * 1000:g} ms")
    print(f"{'spin source':<26} {'estimate s':>10} {'longest gap ms':>15}")
    for name, make_source in SOURCES.items():
        runs = [measure(make_source, inputs) for _ in range(args.repeat)]
        elapsed = max(run[0] for run in runs)
        longest = max(run[1] for run in runs)
        print(f"{name:<26} {elapsed:>10.3f} {longest * 1000:>15.1f}")


if __name__ == "__main__":
    main()
