"""The live run's guards: stakes that round to nothing, stakes credited once, answers that
are not winning numbers, the sender address setting, and interrupting a run."""

import decimal
import signal
import subprocess
import sys
import textwrap
import traceback

import pytest

from children import OWN_SIGNALS, reaped
from live_script import DEFAULT_FROM_ADDR, args, run, script


def balances_stored(host):
    return host.calls_to("Spinward.save_balance")[1].values[0]


# A base unit that rounds to 0 or less ----------------------------------------------------
@pytest.mark.parametrize("base_unit", [0, 0.0, 0.004, -0.001, -1, -5.5, False, decimal.Decimal("0.004")])
def test_base_unit_that_rounds_to_nothing_is_refused_before_anything_is_called(chromatrail, host, base_unit):
    with pytest.raises(ValueError) as info:
        run(chromatrail, base_unit=base_unit)
    assert repr(base_unit) in str(info.value)
    assert host.calls == []
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == "Chromatrail.Chromatrail_Strategy"


def test_smallest_base_unit_that_rounds_up_is_played(chromatrail, host):
    run(chromatrail, base_unit=0.005, goal=0)  # 0.005 is stored just above 0.005: it rounds to 0.01
    assert host.calls_to("Spinward.save_data")[0].values[0][7] == "Won"


def test_base_unit_of_the_wrong_kind_fails_before_anything_is_called(chromatrail, host):
    with pytest.raises(TypeError):
        run(chromatrail, base_unit="5")
    assert host.calls == []


# A stake is credited at most once --------------------------------------------------------
@pytest.mark.parametrize(
    "partage, passes, results, balances",
    [
        # red stake; 19 and then 21 are settled: one win only
        ([], ["b", "s", "s", "b", "b", "b"], [32, 19, 21], [100, 105, 100, 95, 90]),
        # two zeros settled on a la partage table: one refund only
        (["Table"], ["b", "s", "s", "b"], [32, 0, 0, 5], [100, 97.5, 92.5]),
    ],
)
def test_a_stake_is_credited_once(chromatrail, host, partage, passes, results, balances):
    script(host, passes, results=results, partage=partage)
    run(chromatrail, **args(max_loss=10))
    assert balances_stored(host) == balances
    # every settlement still counts the spin, reads the number and asks for the la partage tables
    assert len(host.calls_to("Spinward.la_partage_tables")) == passes.count("s")


# Answers that are not winning numbers ----------------------------------------------------
NOT_NUMBERS = [None, -1, 37, "17", 17.5, float("nan")]


@pytest.mark.parametrize("answer", NOT_NUMBERS)
@pytest.mark.parametrize("zero_first", [False, True])
def test_stake_on_an_answer_that_is_not_a_number_places_nothing(chromatrail, host, capsys, answer, zero_first):
    # The first reading (or, after a zero, the re-query) gives the bad answer: no chip, no debit.
    # A settlement before the next stake then reads 32, and the next stake is on red.
    first = [0, answer] if zero_first else [answer]
    script(host, ["b", "s", "b"], results=first + [32], partage=["Table"])
    run(chromatrail, **args())
    names = host.names()
    first_stake = names[names.index("Spinward.can_I_bet"): names.index("Spinward.bet_time_closed")]
    assert first_stake == ["Spinward.can_I_bet"] + ["Spinward.result_check"] * len(first)
    assert [c.values[2] for c in host.calls_to("Spinward.result_check")] == [1] * (len(first) + 1)
    assert [c.values[4] for c in host.calls_to("Spinward.click_at_base_unit")] == [100]
    assert len(host.calls_to("Spinward.click_on_red")) == 1
    assert host.calls_to("Spinward.save_balance")[0].values[0] == [0, 1, 1]
    assert balances_stored(host) == [100, 100, 95]
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 1 and repr(answer) in lines[0]


@pytest.mark.parametrize("answer", NOT_NUMBERS)
def test_settlement_of_an_answer_that_is_not_a_number_credits_nothing(chromatrail, host, capsys, answer):
    # red stake, 19 wins (105); red stake again (100), then the bad answer: the old colour red
    # does not win again, and the stake counts as settled, so the 19 read next pays nothing.
    script(host, ["b", "s", "b", "s", "s", "b", "b"], results=[32, 19, answer, 19], partage=["Table"])
    run(chromatrail, **args(max_loss=10))
    assert balances_stored(host) == [100, 105, 100, 95, 90]
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 1 and repr(answer) in lines[0]


def test_zero_answers_equal_to_zero_are_zero(chromatrail, host, capsys):
    # -0.0 and 0.0 equal 0: the stake waits for a colour, and a la partage refund is paid.
    script(host, ["bs"], results=[0.0, -0.0, 0, 17, 0.0], partage=["Table"])
    run(chromatrail, **args(max_loss=5))
    assert [c.values[2] for c in host.calls_to("Spinward.result_check")] == [1, 1, 2, 3, 1]
    assert host.calls_to("Spinward.click_on_black")
    assert balances_stored(host) == [100, 97.5]
    assert capsys.readouterr().out == ""


# The sender address ----------------------------------------------------------------------
@pytest.mark.parametrize(
    "setting, sender",
    [(None, DEFAULT_FROM_ADDR), ("", DEFAULT_FROM_ADDR), ("desk@casino.example", "desk@casino.example"),
     ("b\u00e9a@example.org", "b\u00e9a@example.org")],
)
def test_sender_address_setting(chromatrail, host, monkeypatch, setting, sender):
    if setting is None:
        monkeypatch.delenv("CHROMATRAIL_FROM_ADDR", raising=False)
    else:
        monkeypatch.setenv("CHROMATRAIL_FROM_ADDR", setting)
    run(chromatrail, goal=0)
    assert host.calls_to("Spinward.send_email")[0].kwargs == {"from_addr": sender}


def test_sender_address_is_read_at_every_run(chromatrail, host, monkeypatch):
    monkeypatch.setenv("CHROMATRAIL_FROM_ADDR", "first@example.org")
    run(chromatrail, goal=0)
    monkeypatch.setenv("CHROMATRAIL_FROM_ADDR", "second@example.org")
    run(chromatrail, goal=0)
    monkeypatch.delenv("CHROMATRAIL_FROM_ADDR")
    run(chromatrail, goal=0)
    senders = [c.kwargs["from_addr"] for c in host.calls_to("Spinward.send_email")]
    assert senders == ["first@example.org", "second@example.org", DEFAULT_FROM_ADDR]


# Interrupting a run ----------------------------------------------------------------------
# The host's answers come from C functions that never look at signals themselves, so only the
# run's own check can turn Ctrl+C into KeyboardInterrupt; without it the child would poll for ever.
# The casino and table values are only passed through, so they can be the arguments of such a
# function: os.ftruncate(casino, table) gives the marker file its one byte once the run polls,
# and from then on no Python code runs in the child until the interrupt ends the run.
CHILD = OWN_SIGNALS + textwrap.dedent(
    """
    import operator, os, signal, sys, traceback, types
    import Chromatrail

    where, marker = sys.argv[1], sys.argv[2]
    casino, table = os.open(marker, os.O_WRONLY), 1
    sent = []
    mark = os.ftruncate  # answers None
    Spinward = types.SimpleNamespace(
        find_best_combination=lambda *a: {1: 1},
        max_bets=lambda *a: [0, 0, 0, 0, 0, 0, 1000],
        is_light=operator.ne if where == "light" else operator.eq,  # casino != table: lit for ever
        mute=mark,
        speak_message=tuple,
        can_I_bet=operator.eq if where == "light" else mark,  # never
        bet_time_closed=operator.eq,
        send_email=lambda *a, **k: sent.append(a),
    )
    Chromatrail.Spinward = Spinward
    Chromatrail.time = types.SimpleNamespace(time=float, sleep=abs)
    try:
        Chromatrail.Chromatrail_Strategy(casino, table, "EUR", 1, 100, 50, 50, None, "a@b", "v", False)
    except KeyboardInterrupt as error:
        names = [f.name for f in traceback.extract_tb(error.__traceback__)]
        print("interrupted", names[-1], len(sent), flush=True)
    """
)


@pytest.mark.skipif(sys.platform == "win32", reason="sends SIGINT to the child")
@pytest.mark.parametrize("where", ["loop", "light"])
def test_ctrl_c_ends_a_run_that_polls_without_pause(subprocess_env, tmp_path, where):
    import time

    marker = tmp_path / "polling"
    marker.touch()
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, where, str(marker)], env=subprocess_env, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True,
    )
    with reaped(child):
        deadline = time.monotonic() + 120
        while marker.stat().st_size == 0 and child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        if marker.stat().st_size == 0:
            child.kill()
            pytest.fail("the run never reached its polling: " + child.communicate()[1])
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    assert out.strip() == "interrupted Chromatrail.Chromatrail_Strategy 0", err
    assert child.returncode == 0
