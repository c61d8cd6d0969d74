"""No reference leaks: repeated calls on every path keep memory and reference counts flat."""

import gc
import sys
import tracemalloc
from decimal import Decimal
from fractions import Fraction

import pytest

import scenarios

# Growth allowed between two equal batches of calls: far below one object per call.
SLACK_BYTES = 16 * 1024


def memory_after(batch, rounds):
    for _ in range(rounds):
        batch()
    gc.collect()
    return tracemalloc.get_traced_memory()[0]


def assert_flat(batch, watched=(), rounds=300):
    """Runs `batch` in two equal series and checks that the second one grows nothing."""
    batch()  # warm caches (interned names, hypothesis of lazy imports)
    counts = [sys.getrefcount(o) for o in watched]
    tracemalloc.start()
    try:
        first = memory_after(batch, rounds)
        second = memory_after(batch, rounds)
    finally:
        tracemalloc.stop()
    assert second - first < SLACK_BYTES, f"memory grew by {second - first} bytes over {rounds} calls"
    assert [sys.getrefcount(o) for o in watched] == counts


def expect(error, function, *args):
    try:
        function(*args)
    except error:
        return
    raise AssertionError(f"{error.__name__} not raised")


class Boom(Exception):
    pass


def raising(*a, **k):
    raise Boom("host failure")


MONEY = [
    ("int", (1, 10, 3, 5)),
    ("float", (0.1, 1.0, 0.3, 0.5)),
    ("decimal", (Decimal("0.5"), Decimal(5), Decimal(2), Decimal(3))),
    ("fraction", (Fraction(1, 2), 5, 2, 3)),
    ("big-int", (10**30, 10**31, 10**30, 10**30)),
]


@pytest.mark.parametrize("label, args", MONEY, ids=[m[0] for m in MONEY])
def test_simulator_paths(chromatrail, monkeypatch, label, args):
    scenarios.bind(chromatrail, monkeypatch, scenarios.simulator_host())
    assert_flat(lambda: chromatrail.Chromatrail_Simulator(*args), watched=args)


def test_simulator_errors(chromatrail, monkeypatch):
    fake = scenarios.bind(chromatrail, monkeypatch, scenarios.simulator_host())
    text = "ten"

    def batch():
        expect(TypeError, chromatrail.Chromatrail_Simulator, 1, text, 3, 5)
        expect(ValueError, chromatrail.Chromatrail_Simulator, 0, 10, 3, 5)
        expect(TypeError, chromatrail.Chromatrail_Simulator, 1, 10, 3)
        expect(TypeError, chromatrail.Chromatrail_Simulator, 1, 10, 3, 5, bogus=1)
        fake.Percentages.spin_wheel.calls(raising)
        expect(Boom, chromatrail.Chromatrail_Simulator, 1, 10, 3, 5)
        fake.Percentages.spin_wheel.calls(scenarios.cycling([1, 2, 0]))

    assert_flat(batch, watched=(text,))


def test_estimate_and_search(chromatrail, monkeypatch, capsys):
    fake = scenarios.bind(chromatrail, monkeypatch, scenarios.search_host())
    candidates = fake.Spinward.get_base_units.returns([0.5, 1, 2, 200])

    def batch():
        chromatrail.Chromatrail_Percentage(1, 10, 1, 2)
        chromatrail.Chromatrail_Optimal_Base_Unit("C", "T", "EUR", 10, 2, 3)
        fake.Spinward.get_base_units.returns([])
        expect(ValueError, chromatrail.Chromatrail_Optimal_Base_Unit, "C", "T", "EUR", 10, 2, 3)
        fake.Spinward.get_base_units.returns([0.5, 1, 2, 200])
        capsys.readouterr()

    assert_flat(batch, watched=(candidates,), rounds=20)


def test_estimate_with_a_rebound_simulator(chromatrail, monkeypatch, capsys):
    scenarios.bind(chromatrail, monkeypatch, scenarios.simulator_host())
    answer = "yes"
    monkeypatch.setattr(chromatrail, "Chromatrail_Simulator", lambda *a: answer)

    def batch():
        chromatrail.Chromatrail_Percentage(1, 10, 1, 2)
        capsys.readouterr()

    assert_flat(batch, watched=(answer,), rounds=20)


def test_live_run_paths(chromatrail, monkeypatch, capsys):
    casino = "Casino"

    def batch():
        for live_stats in (True, False):
            fake = scenarios.bind(chromatrail, monkeypatch, scenarios.live_run_host())
            chromatrail.Chromatrail_Strategy(casino, "Lucky Table", "EUR", 5, 100, 10, 50, None, "u@e.org", "v",
                                             live_stats)
        fake = scenarios.bind(chromatrail, monkeypatch, scenarios.live_run_host())
        fake.Spinward.send_email.calls(raising)
        expect(Boom, chromatrail.Chromatrail_Strategy, casino, "Lucky Table", "EUR", 5, 100, 10, 50, None, "u@e.org",
               "v", False)
        expect(ValueError, chromatrail.Chromatrail_Strategy, casino, "T", "EUR", 0, 100, 10, 50, None, "u", "v", False)
        capsys.readouterr()

    assert_flat(batch, watched=(casino,), rounds=50)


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

    assert_flat(batch, watched=(anchor,), rounds=50)
