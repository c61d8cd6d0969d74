"""Faults survived: a host operation or a file operation that raises at any point of a call.

Each scenario is first run cleanly to log its calls (tests/support/faults.py). Then, for each
position in that log, the same scenario runs again with the call at that position raising.
A callable of the strategy module hands the caller that very exception with its traceback
entry above the host's frames (the innermost frame is still the one that raised), makes no
later host call, prints nothing more, and still works for the next call. An operation of the
installer leaves the page as it was whenever it reports the fault (as its printed line, or by
the interrupt reaching the caller), and written whole otherwise; it leaves no temporary file.
"""

import traceback

import pytest

import Add_strategy_Chromatrail as installer
import faults
import scenarios
from fakehost import FakeHost, bind
from faults import Fault, Injector, every_position, watch_files, watch_host
from live_script import args, log, run, script


# ---------------------------------------------------------------------------------------
# The strategy module's host calls


def bound_run(chromatrail, monkeypatch, fake, call):
    with monkeypatch.context() as patch:
        bind(chromatrail, fake, patch)
        return call(chromatrail)


def logged_run(chromatrail, monkeypatch, capsys, make_host, call):
    """A clean run: its result, its calls (as live_script.log gives them) and what it printed."""
    fake = watch_host(make_host(), Injector())
    result = bound_run(chromatrail, monkeypatch, fake, call)
    return result, log(fake), capsys.readouterr().out


def check_every_position(chromatrail, monkeypatch, capsys, make_host, call, callable_name, positions=None):
    clean = logged_run(chromatrail, monkeypatch, capsys, make_host, call)
    _, calls, printed = clean
    assert calls, "the scenario makes host calls"
    for position, error in every_position([c[0] for c in calls], positions):
        fake = watch_host(make_host(), Injector(position, error))
        with pytest.raises(type(error)) as info:
            bound_run(chromatrail, monkeypatch, fake, call)
        where = f"{type(error).__name__} at call {position}, {calls[position][0]}"
        assert info.value is error, where
        assert log(fake) == calls[: position + 1], f"calls after the fault: {where}"
        frames = traceback.extract_tb(info.value.__traceback__)
        assert f"Chromatrail.{callable_name}" in [frame.name for frame in frames], where
        # The innermost frame is the host's, where the fault was raised.
        assert (frames[-1].filename, frames[-1].name) == (faults.__file__, "__call__"), where
        assert capsys.readouterr().out == printed, where
    # The module is still usable, with the same result as before.
    assert logged_run(chromatrail, monkeypatch, capsys, make_host, call) == clean


def ordinary_host():
    """Light wait with notice, zero re-query, both colours, a settlement, la partage."""
    fake = FakeHost()
    fake.op("Spinward.is_light").answers(True, False)
    script(fake, ["bs", "b"], results=[0, 32, 17], combination={2: 1, 1: 3}, partage=["Table"])
    return fake


def instant_host():
    fake = FakeHost()
    script(fake, ["b"])
    fake.op("random.randint").answers(32)
    return fake


SPINWARD = {
    "Spinward.find_best_combination", "Spinward.max_bets", "Spinward.is_light", "Spinward.mute",
    "Spinward.speak_message", "Spinward.can_I_bet", "Spinward.click_at_base_unit", "Spinward.bet_time_closed",
    "Spinward.result_check", "Spinward.la_partage_tables", "Spinward.format_time", "Spinward.save_balance",
    "Spinward.save_data", "Spinward.send_email",
}
GRAPH = {"Live_Graph.LiveGraph", "graph.update_graph", "graph.keep_alive", "graph.run"}
CLOCK = {"time.time", "time.sleep", "datetime.now"}

# (label, host factory, call, the operations its clean run calls)
LIVE_RUNS = [
    ("la-partage-graph", scenarios.live_run_host, lambda m: scenarios.run_live(m, None, True),
     SPINWARD | GRAPH | CLOCK | {"Spinward.click_on_black"}),
    ("la-partage", scenarios.live_run_host, lambda m: scenarios.run_live(m, None, False),
     SPINWARD | CLOCK | {"Spinward.click_on_black"}),
    ("both-colours-graph", ordinary_host, lambda m: run(m, **args(liveStats=True, max_loss=10)),
     SPINWARD | GRAPH | CLOCK | {"Spinward.click_on_red", "Spinward.click_on_black"}),
    ("instant", instant_host, lambda m: run(m, **args(table="Instant Roulette")),
     {"Spinward.find_best_combination", "Spinward.max_bets", "Spinward.is_light", "Spinward.can_I_bet",
      "Spinward.click_at_base_unit", "Spinward.click_on_red", "Spinward.bet_time_closed", "random.randint",
      "Spinward.format_time", "Spinward.save_balance", "Spinward.save_data", "Spinward.send_email",
      "time.time", "datetime.now"}),
]


@pytest.mark.parametrize("label, make_host, call, operations", LIVE_RUNS, ids=[r[0] for r in LIVE_RUNS])
def test_live_run_survives_a_fault_at_every_host_call(chromatrail, monkeypatch, capsys, label, make_host, call,
                                                      operations):
    _, calls, printed = logged_run(chromatrail, monkeypatch, capsys, make_host, call)
    assert {c[0] for c in calls} == operations
    assert printed == ""
    check_every_position(chromatrail, monkeypatch, capsys, make_host, call, "Chromatrail_Strategy")


def sample(n):
    # The first and last few calls and a spread in between: estimates make thousands of calls.
    return sorted(set(range(min(n, 5))) | set(range(max(0, n - 5), n)) | set(range(0, n, max(1, n // 20))))


@pytest.mark.parametrize("label, make_host, call", scenarios.OFFLINE_CALLS, ids=[c[0] for c in scenarios.OFFLINE_CALLS])
def test_offline_tools_survive_a_fault_at_host_calls(chromatrail, monkeypatch, capsys, label, make_host, call):
    name = {
        "simulator": "Chromatrail_Simulator",
        "percentage": "Chromatrail_Percentage",
        "search": "Chromatrail_Optimal_Base_Unit",
    }[label.split("-")[0]]
    check_every_position(chromatrail, monkeypatch, capsys, make_host, call, name, positions=sample)


# ---------------------------------------------------------------------------------------
# The installer's file operations

PAGE = "<select>\n  <option>A</option>\n  <option>B</option>\n</select>\n"
CODE, ANCHOR = "  <option>C</option>\n", "<option>A</option>"


def inserted(operation, page, monkeypatch, capsys, injector):
    """Runs the operation on a fresh page under `injector`: (error raised or None, printed text)."""
    page.write_text(PAGE)
    raised = None
    with monkeypatch.context() as patch:
        watch_files(patch, injector)
        try:
            getattr(installer, operation)(str(page), CODE, ANCHOR)
        except KeyboardInterrupt as error:
            raised = error
    return raised, capsys.readouterr().out


@pytest.mark.parametrize("operation", ["add_code_after_line", "add_code_after_two_lines", "add_code_after_three_lines"])
def test_installer_survives_a_fault_at_every_file_operation(tmp_path, monkeypatch, capsys, operation):
    page = tmp_path / "index.html"
    clean = Injector()
    assert inserted(operation, page, monkeypatch, capsys, clean) == (None, "")
    written, log = page.read_bytes(), clean.log
    assert written != PAGE.encode() and {"open", "os.fchmod", "file.write"} <= set(log)
    # The page is replaced right after the file of its new text is closed (the module renames it
    # itself, with no Python code between its last checks and the renaming).
    replaced_at = max(position for position, name in enumerate(log) if name == "file.close")
    assert log.index("os.fchmod") < log.index("file.write", log.index("os.fchmod")) < replaced_at
    unreported = []
    for position, error in every_position(log):
        injector = Injector(position, error)
        raised, out = inserted(operation, page, monkeypatch, capsys, injector)
        assert injector.log[: position + 1] == log[: position + 1]
        if isinstance(error, Fault):
            assert raised is None and out in ("", f"An error occurred: {error}\n"), out
            reported = out != ""
        else:
            assert raised in (None, error) and out == ""
            reported = raised is error
        # Reported: the page as it was; otherwise the fault was in a clean-up after the page was written.
        assert page.read_bytes() == (PAGE.encode() if reported else written), (log[position], error)
        assert sorted(p.name for p in tmp_path.iterdir()) == ["index.html"]
        if not reported and position <= replaced_at:
            unreported.append((position, log[position], type(error).__name__))
    # Up to the replacement of the page, every fault is reported.
    assert unreported == []
    # The next call works.
    assert inserted(operation, page, monkeypatch, capsys, Injector()) == (None, "")
    assert page.read_bytes() == written
