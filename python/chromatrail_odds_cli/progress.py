"""Progress of long work, drawn by tqdm on standard error: only when standard error is a terminal,
and only once the work has lasted about a second (shorter work shows nothing). The bar is cleared
when the work ends, however it ends (an interrupt too).

`counted` is for work whose size is known ahead (spins of simulated runs: the odds module's
expected spins): a bar with the share done and an estimate of the time left. `spinner` is for work
that tells nothing of its progress (the exact la partage solve): what is being done and the time
it has taken so far.
"""

from __future__ import annotations

import contextlib
import sys

__all__ = ["DELAY_SECONDS", "counted", "spinner"]

DELAY_SECONDS = 1.0  # work shorter than this shows no progress


class _Nothing:
    """Stands for a bar off the terminal, or when tqdm is not installed."""

    n = 0

    def update(self, n=1):
        self.n += n


def _bar(**options):
    """tqdm's bar on standard error, which it leaves off (disable=None) unless standard error is a
    terminal; off the terminal, tqdm is not even imported."""
    isatty = getattr(sys.stderr, "isatty", None)
    try:
        off_the_terminal = isatty is not None and not isatty()
    except (OSError, ValueError):  # a closed stream: tqdm's own test of it decides
        off_the_terminal = False
    if off_the_terminal:
        return contextlib.nullcontext(_Nothing())
    try:
        from tqdm import tqdm
    except ImportError:
        return contextlib.nullcontext(_Nothing())
    return tqdm(file=sys.stderr, disable=None, delay=DELAY_SECONDS, leave=False, dynamic_ncols=True, **options)


@contextlib.contextmanager
def counted(description: str, total: float | None, unit: str):
    """A bar for `total` units of work (None when unknown: then a count and a rate); update it with
    `bar.update(n)`. The total is an expectation, shown as "~"."""
    known = total is not None and total > 0
    layout = ("{desc}: {percentage:3.0f}%|{bar}| {n_fmt}/~{total_fmt} " + unit + "s [{elapsed} elapsed, "
              "about {remaining} left]") if known else "{desc}: {n_fmt} " + unit + "s [{elapsed} elapsed]"
    with _bar(desc=description, total=total if known else None, unit=unit, unit_scale=True,
              bar_format=layout, mininterval=0.2) as bar:
        yield bar


@contextlib.contextmanager
def spinner(description: str):
    """Elapsed time beside `description` while the block runs, redrawn a few times a second by a
    thread of its own (the block may hold no lock the thread needs: the odds solve releases the
    interpreter's lock while it works)."""
    with _bar(desc=description, total=None, miniters=0, mininterval=0.2,
              bar_format="{desc} [{elapsed} elapsed]") as bar:
        if isinstance(bar, _Nothing) or getattr(bar, "disable", True):
            yield bar
            return
        import threading

        done = threading.Event()

        def redraw():
            while not done.wait(0.25):
                bar.update(0)

        thread = threading.Thread(target=redraw, name="progress", daemon=True)
        thread.start()
        try:
            yield bar
        finally:
            done.set()
            thread.join()
