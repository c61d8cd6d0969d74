"""Faults survived: a host operation or a file operation that raises at any point of a call.

Each scenario is first run cleanly to log its calls (tests/support/faults.py). Then, for each
position in that log, the same scenario runs again with the call at that position raising.
A callable of the strategy module hands the caller that very exception with its traceback
entry, makes no later host call, and still works for the next call. An operation of the
installer leaves the page as it was whenever it reports the fault (as its printed line, or by
the interrupt reaching the caller), and written whole otherwise; it leaves no temporary file.
"""

import traceback

import pytest

import Add_strategy_Chromatrail as installer
import scenarios
from fakehost import bind
from faults import Fault, Injector, every_position, watch_files, watch_host


# ---------------------------------------------------------------------------------------
# The strategy module's host calls


def logged_run(chromatrail, monkeypatch, make_host, call, injector):
    with monkeypatch.context() as patch:
        fake = watch_host(bind(chromatrail, make_host(), patch), injector)
        return call(chromatrail), [c.name for c in fake.calls]


def check_every_position(chromatrail, monkeypatch, make_host, call, callable_name, positions=None):
    clean = logged_run(chromatrail, monkeypatch, make_host, call, Injector())
    expected_result, log = clean
    assert log, "the scenario makes host calls"
    for position, error in every_position(log, positions):
        injector = Injector(position, error)
        with pytest.raises(type(error)) as info:
            logged_run(chromatrail, monkeypatch, make_host, call, injector)
        assert info.value is error
        entries = [entry.name for entry in traceback.extract_tb(info.value.__traceback__)]
        assert f"Chromatrail.{callable_name}" in entries
        assert injector.log == log[: position + 1], f"calls after the fault at {log[position]}"
    # The module is still usable, with the same result as before.
    assert logged_run(chromatrail, monkeypatch, make_host, call, Injector()) == clean


@pytest.mark.parametrize("live_stats", [True, False])
def test_live_run_survives_a_fault_at_every_host_call(chromatrail, monkeypatch, live_stats):
    check_every_position(
        chromatrail,
        monkeypatch,
        scenarios.live_run_host,
        lambda m: scenarios.run_live(m, None, live_stats),
        "Chromatrail_Strategy",
    )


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
    check_every_position(chromatrail, monkeypatch, make_host, call, name, positions=sample)
    capsys.readouterr()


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
