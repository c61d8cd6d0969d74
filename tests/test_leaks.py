"""No reference leaks: repeated calls on every path keep memory and reference counts flat."""

import gc
import sys
import tracemalloc
import types
from decimal import Decimal
from fractions import Fraction

import pytest

import scenarios

def blocks_after(batch, rounds):
    for _ in range(rounds):
        batch()
    gc.collect()
    return sys.getallocatedblocks()


def assert_flat(batch, watched=(), rounds=600):
    """Runs `batch` in three equal series: neither the interpreter's allocated blocks nor the
    traced memory may grow from one series to the next, nor the watched reference counts.

    A leak grows by at least one block per call in every series; the allocator's own caches
    move by a few blocks and a few kilobytes either way.
    """
    # A first series fills what fills once: interned names, lazy imports, I/O caches.
    blocks_after(batch, rounds)
    counts = [sys.getrefcount(o) for o in watched]
    tracemalloc.start()
    try:
        blocks, traced = [], []
        for _ in range(3):
            blocks.append(blocks_after(batch, rounds))
            traced.append(tracemalloc.get_traced_memory()[0])
    finally:
        tracemalloc.stop()
    block_growth = [b - a for a, b in zip(blocks, blocks[1:])]
    traced_growth = [b - a for a, b in zip(traced, traced[1:])]
    assert min(block_growth) < rounds // 2, f"allocated blocks grew by {block_growth} over series of {rounds} calls"
    assert min(traced_growth) < 32 * rounds, f"traced memory grew by {traced_growth} bytes over {rounds} calls"
    assert [sys.getrefcount(o) for o in watched] == counts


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
    text = "ten"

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

    assert_flat(batch, watched=(candidates,), rounds=20)


def test_estimate_with_a_rebound_simulator(chromatrail, monkeypatch, capsys):
    quiet_host(chromatrail, monkeypatch)
    answer = "yes"
    monkeypatch.setattr(chromatrail, "Chromatrail_Simulator", lambda *a: answer)

    def batch():
        chromatrail.Chromatrail_Percentage(1, 10, 1, 2)
        capsys.readouterr()

    assert_flat(batch, watched=(answer,), rounds=20)


def test_live_run_paths(chromatrail, monkeypatch, capsys):
    casino = "Casino"
    scenarios.bind(chromatrail, monkeypatch, scenarios.live_run_host())  # restored after the test

    def rebind(fake):
        for name, value in fake.bindings().items():
            setattr(chromatrail, name, value)
        return fake

    def batch():
        for live_stats in (True, False):
            rebind(scenarios.live_run_host())
            chromatrail.Chromatrail_Strategy(casino, "Lucky Table", "EUR", 5, 100, 10, 50, None, "u@e.org", "v",
                                             live_stats)
        fake = rebind(scenarios.live_run_host())
        fake.Spinward.send_email.calls(raising)
        expect(Boom, chromatrail.Chromatrail_Strategy, casino, "Lucky Table", "EUR", 5, 100, 10, 50, None, "u@e.org",
               "v", False)
        expect(ValueError, chromatrail.Chromatrail_Strategy, casino, "T", "EUR", 0, 100, 10, 50, None, "u", "v", False)
        capsys.readouterr()

    assert_flat(batch, watched=(casino,), rounds=300)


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

    assert_flat(batch, watched=(anchor,), rounds=200)
