"""Two builds of the Chromatrail module against each other, interleaved in one process: ns per
spin (CPU time) of each and of the bare calls of the spin source, min and median over the
repetitions, for the cases of bench_offline.py with both spin sources.

    python bench/compare_builds.py OLD.so NEW.so [REPEAT]

OLD.so and NEW.so are Chromatrail extension files (e.g. copied from the site-packages of two
checkouts' .venv); the bare calls need the probe module of this checkout (make install). Each
repetition times the two builds and the bare calls back to back, the builds' order alternating,
and both builds must return the same results.
"""

import importlib.machinery
import importlib.util
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench_offline as bench  # noqa: E402


def load(path):
    loader = importlib.machinery.ExtensionFileLoader("Chromatrail", path)
    spec = importlib.util.spec_from_file_location("Chromatrail", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    module.Percentages = bench.Percentages
    module.Spinward = bench.Spinward
    return module


def main(argv):
    if len(argv) not in (2, 3):
        raise SystemExit(__doc__)
    builds = {"old": load(argv[0]), "new": load(argv[1])}
    repeat = int(argv[2]) if len(argv) == 3 else 9
    print(f"ns per spin, min / median of {repeat} repetitions (the search: {max(1, repeat // 3)})")
    for source in (bench.CycleSource(), bench.PythonSource()):
        for case in bench.ESTIMATES + ["search"]:
            source.reset_counting()
            expected = bench.run_tool(builds["new"], case)
            spins = source.counted()
            times = {"old": [], "new": [], "bare": []}
            for index in range(repeat if case != "search" else max(1, repeat // 3)):
                for label in ("old", "new", "bare") if index % 2 else ("new", "old", "bare"):
                    source.reset()
                    if label == "bare":
                        elapsed, _ = bench.timed(bench.bare, spins)
                    else:
                        elapsed, result = bench.timed(bench.run_tool, builds[label], case)
                        if result != expected:
                            raise SystemExit(f"{label} returned {result!r}, expected {expected!r} for {case!r}")
                    times[label].append(elapsed / spins)
            cells = "  ".join(f"{label} {min(v):6.1f} / {statistics.median(v):6.1f}" for label, v in times.items())
            print(f"{source.name:15} {bench.describe(case):55} {cells}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
