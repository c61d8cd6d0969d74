"""No reference leaks: repeated calls on every path keep memory and reference counts flat."""

import gc
import sys
import tracemalloc
import types
from decimal import Decimal
from fractions import Fraction

import pytest

import scenarios
from fakehost import bind

# Series lengths, in multiples of a test's `rounds`, measured one after the other.
SERIES = (1, 2, 3, 4)
# A leak of one object per call grows the allocated blocks by one per call and the traced
# memory by at least the 16 bytes of the smallest block; half of that is the allowance.
BLOCKS_PER_CALL = 0.5
BYTES_PER_CALL = 8
REFERENCES_PER_CALL = 0.5


def settled(watched):
    """The allocated blocks, the traced bytes and the watched reference counts, once
    everything that can be released is: a full collection also empties the interpreter's
    free lists, and the attribute lookup cache keeps alive the name of each recent lookup
    (a name made afresh, as PyObject_GetAttrString makes it, stays there until another
    lookup takes its slot)."""
    gc.collect()
    sys._clear_type_cache()
    return [sys.getallocatedblocks(), tracemalloc.get_traced_memory()[0]] + [sys.getrefcount(o) for o in watched]


def slope(xs, ys):
    """The least-squares slope of ys against xs."""
    mean_x, mean_y = sum(xs) / len(xs), sum(ys) / len(ys)
    return sum((x - mean_x) * (y - mean_y) for x, y in zip(xs, ys)) / sum((x - mean_x) ** 2 for x in xs)


def grows_with_calls(lengths, growth, allowance):
    """Whether `growth` (one value per series) scales with the series `lengths`: its slope
    against the length and its growth per call in every single series reach `allowance`.

    A leak grows every series in proportion to its length. What fills once adds to one
    series whatever its length, which leaves the other series flat; a cache that settles
    over many calls grows the short early series more than the long late ones, which makes
    the slope small or negative.
    """
    return slope(lengths, growth) >= allowance and min(g / n for g, n in zip(growth, lengths)) >= allowance


def measure_series(batch, watched, rounds):
    """Runs `batch` in a warm-up series and then in series of increasing length; returns the
    series lengths and, for each measure of `settled`, its growth over each series."""
    tracing = tracemalloc.is_tracing()  # started by -X tracemalloc: left running
    tracemalloc.start()
    try:
        for _ in range(rounds):  # what fills once: interned names, lazy imports, I/O caches
            batch()
        lengths, growths = [], []
        for factor in SERIES:
            before = settled(watched)
            for _ in range(factor * rounds):
                batch()
            after = settled(watched)
            lengths.append(factor * rounds)
            growths.append([b - a for a, b in zip(before, after)])
    finally:
        if not tracing:
            tracemalloc.stop()
    return lengths, list(zip(*growths))


def assert_flat(batch, watched=(), rounds=200):
    """Neither the interpreter's allocated blocks nor the traced memory nor the reference
    counts of `watched` grow with the number of calls of `batch`."""
    lengths, (blocks, traced, *references) = measure_series(batch, watched, rounds)
    assert not grows_with_calls(lengths, blocks, BLOCKS_PER_CALL), (
        f"allocated blocks grew by {blocks} over series of {lengths} calls"
    )
    assert not grows_with_calls(lengths, traced, BYTES_PER_CALL), (
        f"traced memory grew by {traced} bytes over series of {lengths} calls"
    )
    for value, growth in zip(watched, references):
        assert not grows_with_calls(lengths, growth, REFERENCES_PER_CALL), (
            f"references to {value!r} grew by {growth} over series of {lengths} calls"
        )


def mortal(text):
    """A new copy of `text` whose reference count can change: a string literal that looks like
    a name is interned, and an interned string is immortal (its count stays fixed)."""
    return (text + ".")[:-1]


def expect(error, function, *args, **kwargs):
    try:
        function(*args, **kwargs)
    except error:
        return
    raise AssertionError(f"{error.__name__} not raised")


class Boom(Exception):
    pass


def raising(*a, **k):
    raise Boom("host failure")


def quiet_host(chromatrail, monkeypatch, candidates=(0.5, 1, 2, 200)):
    """Host modules that answer without recording, so that only the module could grow."""
    wheel = types.SimpleNamespace(spin_wheel=scenarios.cycling([1, 2, 0, 3, 5, 4, 7]))
    spinward = types.SimpleNamespace(get_base_units=lambda *a: list(candidates))
    monkeypatch.setattr(chromatrail, "Percentages", wheel)
    monkeypatch.setattr(chromatrail, "Spinward", spinward)
    return wheel, spinward


MONEY = [
    ("int", (1, 10, 3, 5)),
    ("float", (0.1, 1.0, 0.3, 0.5)),
    ("decimal", (Decimal("0.5"), Decimal(5), Decimal(2), Decimal(3))),
    ("fraction", (Fraction(1, 2), 5, 2, 3)),
    ("big-int", (10**30, 10**31, 10**30, 10**30)),
]


@pytest.mark.parametrize("label, args", MONEY, ids=[m[0] for m in MONEY])
def test_simulator_paths(chromatrail, monkeypatch, label, args):
    quiet_host(chromatrail, monkeypatch)
    assert_flat(lambda: chromatrail.Chromatrail_Simulator(*args), watched=args)


def test_simulator_errors(chromatrail, monkeypatch):
    wheel, _ = quiet_host(chromatrail, monkeypatch)
    text = mortal("ten")

    def batch():
        expect(TypeError, chromatrail.Chromatrail_Simulator, 1, text, 3, 5)
        expect(ValueError, chromatrail.Chromatrail_Simulator, 0, 10, 3, 5)
        expect(TypeError, chromatrail.Chromatrail_Simulator, 1, 10, 3)
        expect(TypeError, chromatrail.Chromatrail_Simulator, 1, 10, 3, 5, bogus=1)
        source = wheel.spin_wheel
        wheel.spin_wheel = raising
        expect(Boom, chromatrail.Chromatrail_Simulator, 1, 10, 3, 5)
        wheel.spin_wheel = source

    assert_flat(batch, watched=(text,))


def test_estimate_and_search(chromatrail, monkeypatch, capsys):
    _, spinward = quiet_host(chromatrail, monkeypatch)
    candidates = [0.5, 1, 2, 200]

    def batch():
        chromatrail.Chromatrail_Percentage(1, 10, 1, 2)
        spinward.get_base_units = lambda *a: candidates
        chromatrail.Chromatrail_Optimal_Base_Unit("C", "T", "EUR", 10, 2, 3)
        spinward.get_base_units = lambda *a: []
        expect(ValueError, chromatrail.Chromatrail_Optimal_Base_Unit, "C", "T", "EUR", 10, 2, 3)
        capsys.readouterr()

    assert_flat(batch, watched=(candidates,), rounds=10)


def test_estimate_with_a_rebound_simulator(chromatrail, monkeypatch, capsys):
    quiet_host(chromatrail, monkeypatch)
    answer = mortal("yes")
    monkeypatch.setattr(chromatrail, "Chromatrail_Simulator", lambda *a: answer)

    def batch():
        chromatrail.Chromatrail_Percentage(1, 10, 1, 2)
        capsys.readouterr()

    assert_flat(batch, watched=(answer,), rounds=10)


def test_live_run_paths(chromatrail, monkeypatch, capsys):
    casino = mortal("Casino")
    bind(chromatrail, scenarios.live_run_host(), monkeypatch)  # restored after the test

    def batch():
        for live_stats in (True, False):
            bind(chromatrail, scenarios.live_run_host())  # for good: monkeypatch would keep each binding
            chromatrail.Chromatrail_Strategy(casino, "Lucky Table", "EUR", 5, 100, 10, 50, None, "u@e.org", "v",
                                             live_stats)
        fake = bind(chromatrail, scenarios.live_run_host())
        fake.Spinward.send_email.calls(raising)
        expect(Boom, chromatrail.Chromatrail_Strategy, casino, "Lucky Table", "EUR", 5, 100, 10, 50, None, "u@e.org",
               "v", False)
        expect(ValueError, chromatrail.Chromatrail_Strategy, casino, "T", "EUR", 0, 100, 10, 50, None, "u", "v", False)
        capsys.readouterr()

    assert_flat(batch, watched=(casino,), rounds=100)


def test_installer_operations(tmp_path, capsys):
    import Add_strategy_Chromatrail as installer

    page = tmp_path / "page.html"
    missing = str(tmp_path / "missing.html")
    anchor = "<b>anchor</b>"

    def batch():
        page.write_text("one\n<b>anchor</b>\ntwo\nthree\nfour\n")
        installer.add_code_after_line(str(page), "\nnew\n", anchor)
        installer.add_code_after_two_lines(str(page), "new\n", anchor)
        installer.add_code_after_three_lines(str(page), "new\n", anchor)
        installer.add_code_after_line(str(page), "x", "absent")
        installer.add_code_after_line(missing, "x", anchor)
        expect(TypeError, installer.add_code_after_line, str(page), "x")
        expect(TypeError, installer.add_code_after_line, str(page), "x", anchor, bogus=1)
        capsys.readouterr()

    assert_flat(batch, watched=(anchor,), rounds=80)



# The check itself: each measure alone fails it when it grows in proportion to the calls,
# and what fills once passes it, early or late in the series.


def leaking_objects():
    kept = []
    return (lambda: kept.append(object())), ()


def growing_buffer():
    buffer = bytearray()
    return (lambda: buffer.extend(b"0123456789abcdef")), ()


def kept_references():
    watched = mortal("watched")
    slots = [None] * 10_000  # made in advance: only the count of `watched` grows
    calls = iter(range(len(slots)))

    def batch():
        slots[next(calls)] = watched

    return batch, (watched,)


@pytest.mark.parametrize(
    "make_batch, message",
    # Where the interpreter's allocator is off (PYTHONMALLOC=malloc, the sanitizer run) it counts
    # no blocks, and a leaked object shows as traced memory instead.
    [(leaking_objects, "allocated blocks grew" if sys.getallocatedblocks() else "traced memory grew"),
     (growing_buffer, "traced memory grew"),
     (kept_references, "references to 'watched' grew")],
    ids=["objects", "buffer", "references"],
)
def test_the_check_fails_on_growth_per_call(make_batch, message):
    batch, watched = make_batch()
    with pytest.raises(AssertionError, match=message):
        assert_flat(batch, watched)


def cache_filled_over_the_first_calls():
    """A cache of 800 entries made beforehand, of which each call replaces the oldest; the
    replaced entries are traced, the ones made before are not."""
    entries = [bytes(100) for _ in range(800)]
    calls = iter(range(10**6))
    return lambda: entries.__setitem__(next(calls) % len(entries), bytes(100))


def burst_in_the_last_series():
    """3000 objects made once, at a call of the longest series."""
    kept = []
    calls = iter(range(10**6))

    def batch():
        if next(calls) == 1900:
            kept.extend(object() for _ in range(3000))

    return batch


@pytest.mark.parametrize("make_batch", [cache_filled_over_the_first_calls, burst_in_the_last_series])
def test_the_check_passes_what_fills_once(make_batch):
    assert_flat(make_batch(), rounds=200)
