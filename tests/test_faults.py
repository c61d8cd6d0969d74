"""Faults survived: a host operation that raises at any point of a call.

Each scenario is first run cleanly to record its host call log. Then, for each position in
that log, the same scenario runs again with the call at that position raising: the caller
gets that very exception with the callable's traceback entry, no later host call is made,
and the module still works for the next call.
"""

import traceback

import pytest

import scenarios


class HostFault(Exception):
    pass


def inject_at(fake, position, error):
    record = fake.record

    def failing_record(name, args, kwargs):
        record(name, args, kwargs)
        if len(fake.calls) == position + 1:
            raise error

    fake.record = failing_record


def clean_log(chromatrail, monkeypatch, make_host, call):
    with monkeypatch.context() as patch:
        fake = scenarios.bind(chromatrail, patch, make_host())
        result = call(chromatrail)
    return result, [c.name for c in fake.calls]


def check_every_position(chromatrail, monkeypatch, make_host, call, callable_name, positions=None):
    expected_result, log = clean_log(chromatrail, monkeypatch, make_host, call)
    assert log, "the scenario makes host calls"
    for position in positions(len(log)) if positions else range(len(log)):
        for error in (HostFault(f"fault at {position}"), KeyboardInterrupt()):
            with monkeypatch.context() as patch:
                fake = scenarios.bind(chromatrail, patch, make_host())
                inject_at(fake, position, error)
                with pytest.raises(type(error)) as info:
                    call(chromatrail)
                assert info.value is error
                entries = [entry.name for entry in traceback.extract_tb(info.value.__traceback__)]
                assert f"Chromatrail.{callable_name}" in entries
                assert [c.name for c in fake.calls] == log[: position + 1], f"calls after the fault at {log[position]}"
        # The module is still usable, with the same result as before.
        assert clean_log(chromatrail, monkeypatch, make_host, call) == (expected_result, log)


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
