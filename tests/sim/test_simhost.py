"""The simulated host on its own: wheel, table pacing, chip rack, ledger rules and its outputs."""

import collections
import csv
import email
import email.policy
import importlib.util
import os
import re
from decimal import Decimal
from pathlib import Path

import pytest

from spinward_sim import HOST_MODULES, SimHost, TableRules, install, money
from spinward_sim.host import RECORD_HEADER, REPORT_FIELDS, SERIES_HEADER, SPINWARD_OPERATIONS, StorageError
from spinward_sim.table import RED, TableRefusal, Wheel

CASINO = "Spinward Demo Casino"


class ScriptedWheel:
    """A wheel that lands on the given numbers, then raises (a test never spins unbounded)."""

    def __init__(self, *numbers):
        self.numbers = collections.deque(numbers)

    def spin(self):
        if not self.numbers:
            raise AssertionError("the scripted wheel has no number left")
        return self.numbers.popleft()


def cents_rules(name, chips, colour_max=10_000, la_partage=False):
    limits = (colour_max,) * 6 + (colour_max, colour_max * 10)
    return TableRules(name, tuple(chips), limits, min(chips), la_partage=la_partage)


@pytest.fixture
def sim(tmp_path):
    host = SimHost(tmp_path, seed=7, echo=False)
    host.deposit(100)
    return host


def bet(host, table, colour, *chips):
    for chip in chips:
        host.click_at_base_unit(CASINO, table, "EUR", chip, 0, 0, "sim-1")
        getattr(host, f"click_on_{colour}")(CASINO, table)


# The wheel ---------------------------------------------------------------------------------------
def test_wheel_is_seeded_and_uniform_over_0_to_36():
    draws = [Wheel(3).spin() for _ in range(5)]
    assert draws == [Wheel(3).spin() for _ in range(5)]
    wheel = Wheel(11)
    counts = collections.Counter(wheel.spin() for _ in range(37_000))
    assert set(counts) == set(range(37))
    chi_square = sum((c - 1000) ** 2 / 1000 for c in counts.values())
    assert chi_square < 70  # 36 degrees of freedom: 70 is beyond the 99.9% point


def test_practice_wheel_and_table_wheel_follow_the_seed(tmp_path):
    a, b = SimHost(tmp_path, seed=5), SimHost(tmp_path, seed=5)
    assert [a.spin_wheel() for _ in range(20)] == [b.spin_wheel() for _ in range(20)]
    assert a.table("European Roulette").board == b.table("European Roulette").board
    assert SimHost(tmp_path, seed=6).table("European Roulette").board != a.table("European Roulette").board


# Table pacing ------------------------------------------------------------------------------------
def test_a_spin_from_window_to_settlement(sim):
    table = "European Roulette"
    at = sim.table(table)
    at.wheel = ScriptedWheel(7)
    start, board = sim.clock.now, list(at.board)
    assert sim.result_check(CASINO, table, 1) == board[-1]
    assert sim.can_I_bet(CASINO, table) is True
    assert sim.can_I_bet(CASINO, table) is True  # no chips yet: still open for this spin
    bet(sim, table, "red", 5)
    assert sim.can_I_bet(CASINO, table) is False  # one stake per window
    assert sim.bet_time_closed(CASINO, table) is True  # waits for "no more bets"
    assert sim.clock.now == start + at.rules.window_seconds
    with pytest.raises(TableRefusal, match="no more bets"):
        bet(sim, table, "red", 5)
    assert sim.result_check(CASINO, table, 1) == board[-1]  # the ball is still spinning
    assert sim.can_I_bet(CASINO, table) is True  # waits until 7 is on the board
    assert sim.clock.now == start + at.rules.window_seconds + at.rules.spin_seconds
    assert sim.result_check(CASINO, table, 1) == 7
    assert sim.result_check(CASINO, table, 2) == board[-1]
    assert sim.ledger.balance == money.to_cents(105)
    assert [(e.what, e.cents) for e in sim.ledger.statement[1:]] == [("chip red", -500), ("win red on 7", 1000)]


def test_without_chips_the_window_runs_out_while_the_player_looks(sim):
    table = "Instant Roulette"
    at = sim.table(table)
    looks = 0
    while not sim.bet_time_closed(CASINO, table):
        looks += 1
        assert sim.can_I_bet(CASINO, table) is True
    assert looks == int(at.rules.window_seconds / sim.poll_seconds) - 1
    assert sim.can_I_bet(CASINO, table) is True and len(at.board) == 16


def test_a_player_in_step_with_the_table_stakes_and_settles_every_spin(sim):
    """Asking as a live run does (can_I_bet, stake; bet_time_closed, can_I_bet, settle) pairs every
    stake with its own spin: each settlement reads the number of the spin just staked."""
    table = "European Roulette"
    at = sim.table(table)
    staked_on = []
    for _ in range(200):
        assert sim.can_I_bet(CASINO, table)
        staked_on.append(at.spin_number)
        bet(sim, table, "black", 1)
        assert sim.bet_time_closed(CASINO, table) and sim.can_I_bet(CASINO, table)
        assert sim.result_check(CASINO, table, 1) == at.board[-1]
    assert staked_on == list(range(1, 201))
    numbers = at.board[-200:]
    wins = sum(1 for n in numbers if n not in RED and n != 0)
    assert sim.ledger.balance == money.to_cents(100) - 200 * 100 + wins * 200
    assert sim.clock.now - sim.ledger.statement[0].moment == 200 * (at.rules.window_seconds + at.rules.spin_seconds)


@pytest.mark.parametrize("n", [0, 16, -1, 1.0, True, "1"])
def test_the_board_shows_fifteen_numbers_back(sim, n):
    with pytest.raises(ValueError):
        sim.result_check(CASINO, "European Roulette", n)


def test_light_is_on_for_the_configured_table_time(tmp_path):
    host = SimHost(tmp_path, light_seconds=2.0, poll_seconds=0.5, echo=False)
    answers = [host.is_light(CASINO, "European Roulette") for _ in range(5)]
    assert answers == [True, True, True, False, False]
    host.mute(CASINO, "European Roulette")
    host.speak_message()
    assert host.mutes == 1 and len(host.spoken) == 1 and len(host.notices) == 2


@pytest.mark.parametrize("call", [
    lambda h: h.can_I_bet("Other Casino", "European Roulette"),
    lambda h: h.can_I_bet(CASINO, "Mini Roulette"),
    lambda h: h.find_best_combination(CASINO, "European Roulette", "USD", 1, "sim-1"),
    lambda h: h.find_best_combination(CASINO, "European Roulette", "EUR", 1, "sim-2"),
    lambda h: h.get_base_units(CASINO, "European Roulette", "GBP"),
])
def test_values_the_host_does_not_know_are_refused(sim, call):
    with pytest.raises(ValueError):
        call(sim)


# The chip rack -----------------------------------------------------------------------------------
@pytest.mark.parametrize("chips, amount, split", [
    ((100, 200, 500), 9, {5: 1, 2: 2}),
    ((100, 200, 500), 2.675, {2: 1}),  # whole chips only: the largest amount below
    ((1, 2, 5, 10, 20, 50, 100, 200), 2.675, {2: 1, 0.5: 1, 0.1: 1, 0.05: 1, 0.02: 1}),  # 2.67, as round gives
    ((1, 2, 5, 10, 20, 50, 100, 200), 1.005, {1: 1}),  # 1.00499999999999989...
    ((100, 200, 500), 0.5, {}),
    ((1000, 2500), 30, {10: 3}),  # exact although the largest chip first would leave 5
    ((10, 50, 100, 500), 2.7, {1: 2, 0.5: 1, 0.1: 2}),
    ((10, 50, 100, 500), 0.3, {0.1: 3}),
    ((100, 500), 25_000.01, {5: 5000}),
])
def test_find_best_combination_splits_into_the_table_chips(tmp_path, chips, amount, split):
    host = SimHost(tmp_path, tables={"T": cents_rules("T", chips)})
    combination = host.find_best_combination(CASINO, "T", "EUR", amount, "sim-1")
    assert combination == split and list(combination) == sorted(split, reverse=True)
    assert sum(Decimal(repr(v)) * c for v, c in combination.items()) <= Decimal(repr(round(amount, 2)))


def test_base_units_are_the_stakes_of_one_or_two_chips_within_the_limits(sim):
    assert sim.get_base_units(CASINO, "European Roulette", "EUR") == [1, 2, 3, 4, 5, 6, 7, 10]
    assert sim.get_base_units(CASINO, "Instant Roulette", "EUR") == [1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 15, 20]
    for table in ("European Roulette", "French Roulette", "Instant Roulette"):
        limits = sim.max_bets(CASINO, table)
        for unit in sim.get_base_units(CASINO, table, "EUR"):
            assert unit <= limits[6]
            split = sim.find_best_combination(CASINO, table, "EUR", unit, "sim-1")
            assert sum(v * c for v, c in split.items()) == unit


def test_max_bets_gives_the_colour_maximum_at_position_6(sim):
    assert sim.max_bets(CASINO, "European Roulette")[6] == 10
    assert sim.max_bets(CASINO, "French Roulette")[6] == 20
    assert sim.la_partage_tables() == ["French Roulette"]


@pytest.mark.parametrize("chips, error", [
    ((3,), "no chip of 3.00"),
    ((5, 5, 1), "exceed the maximum of 10.00"),
])
def test_the_page_refuses_chips_it_cannot_take(sim, chips, error):
    table = "European Roulette"
    sim.can_I_bet(CASINO, table)
    with pytest.raises(TableRefusal, match=error):
        bet(sim, table, "red", *chips)


def test_the_casino_does_not_lend(tmp_path):
    host = SimHost(tmp_path)
    host.deposit(1)
    bet(host, "European Roulette", "red", 1)
    with pytest.raises(TableRefusal, match="exceeds the balance of 0.00"):
        bet(host, "European Roulette", "black", 1)
    with pytest.raises(TableRefusal, match="no chip selected"):
        host.click_on_red(CASINO, "French Roulette")


# Ledger rules ------------------------------------------------------------------------------------
@pytest.mark.parametrize("table, colour, number, paid", [
    ("European Roulette", "red", 32, 1000),
    ("European Roulette", "black", 32, 0),
    ("European Roulette", "black", 0, 0),
    ("French Roulette", "red", 0, 250),
    ("French Roulette", "black", 17, 1000),
    ("French Roulette", "red", 17, 0),
])
def test_payouts_follow_the_table_rules(sim, table, colour, number, paid):
    at = sim.table(table)
    at.wheel = ScriptedWheel(number)
    sim.can_I_bet(CASINO, table)
    bet(sim, table, colour, 5)
    sim.bet_time_closed(CASINO, table)
    sim.can_I_bet(CASINO, table)
    assert sim.ledger.balance == 10_000 - 500 + paid
    assert at.spins_played == 1


@pytest.mark.parametrize("stake, casino, strategy", [
    (1.25, "0.62", 0.62),
    (0.75, "0.37", 0.38),  # round(0.375, 2) ties to the even digit; the casino keeps the half cent
    (0.5, "0.25", 0.25),
])
def test_la_partage_half_of_an_odd_cent_stake(tmp_path, stake, casino, strategy):
    """The casino pays whole cents; where the half has a half cent the books can differ, and that
    is what the ledger check is for. The catalogue's la partage tables have whole-unit chips only."""
    host = SimHost(tmp_path, tables={"LP": cents_rules("LP", (5, 25, 50, 100), la_partage=True)}, echo=False)
    host.deposit(10)
    at = host.table("LP")
    at.wheel = ScriptedWheel(0)
    host.can_I_bet(CASINO, "LP")
    for chip, count in host.find_best_combination(CASINO, "LP", "EUR", stake, "sim-1").items():
        bet(host, "LP", "red", *[chip] * count)
    host.bet_time_closed(CASINO, "LP")
    host.can_I_bet(CASINO, "LP")
    refund = host.ledger.statement[-1]
    assert refund.what == "la partage red" and money.text(refund.cents) == casino
    assert round(0.5 * stake, 2) == strategy


def test_every_la_partage_refund_of_the_catalogue_is_whole_cents(sim):
    for name in sim.la_partage_tables():
        at = sim.table(name)
        for unit in at.base_units():
            assert unit % 2 == 0 and round(0.5 * money.from_cents(unit), 2) == money.from_cents(unit // 2)


def test_the_host_notes_where_the_books_first_differ(sim):
    table = "European Roulette"
    sim.can_I_bet(CASINO, table)
    sim.click_at_base_unit(CASINO, table, "EUR", 2, 100, 100, "sim-1")
    sim.click_on_red(CASINO, table)
    sim.click_at_base_unit(CASINO, table, "EUR", 1, 100, 100, "sim-1")  # told before its debit: agrees
    assert sim.divergence is None
    sim.bet_time_closed(CASINO, table)
    sim.can_I_bet(CASINO, table)
    sim.click_at_base_unit(CASINO, table, "EUR", 1, 99.5, 100, "sim-1")
    assert sim.divergence is not None and sim.divergence.spin == 2 and sim.divergence.told == 99.5


# Outputs -----------------------------------------------------------------------------------------
@pytest.mark.parametrize("seconds, text", [(0, "0:00:00"), (12, "0:00:12"), (3725, "1:02:05"), (90061, "25:01:01")])
def test_format_time(seconds, text):
    assert SimHost.format_time(seconds) == text


@pytest.mark.parametrize("seconds", [-1, 1.5, "12", None])
def test_format_time_wants_whole_seconds(seconds):
    with pytest.raises(ValueError):
        SimHost.format_time(seconds)


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as file:
        return list(csv.reader(file))


def test_records_go_to_csv_one_row_per_run_and_series_one_row_per_spin(sim, tmp_path):
    for run in range(2):
        sim.save_balance([0, 1, 2])
        sim.save_balance([100, 95, 100.5 + run])
        sim.save_data(["05/03/2026", CASINO, "Chromatrail", 2.675, 100, 50.0, 100.5 + run, "Lost", "0:00:12"])
    records = read_csv(tmp_path / "run_records.csv")
    assert records[0] == list(RECORD_HEADER)
    assert records[1:] == [["05/03/2026", CASINO, "Chromatrail", "2.675", "100", "50.0", f"{100.5 + r}", "Lost",
                            "0:00:12"] for r in range(2)]
    assert read_csv(tmp_path / "balance_series.csv") == [
        ["run", "spin", "balance"],
        ["1", "0", "100"], ["1", "1", "95"], ["1", "2", "100.5"],
        ["2", "0", "100"], ["2", "1", "95"], ["2", "2", "101.5"]]
    with pytest.raises(ValueError):
        sim.save_data([1, 2, 3])
    # A later host on the same folder goes on with the next run number.
    later = SimHost(tmp_path, echo=False)
    later.save_balance([0])
    later.save_balance([100])
    assert read_csv(tmp_path / "balance_series.csv")[-1] == ["3", "0", "100"]


def test_the_report_is_a_standard_message_in_the_outbox(sim, tmp_path):
    values = (CASINO, "French Roulette", "player@example.com", "Table Limit", "EUR", 2.675, 100.005, 100.0, 50.0,
              "0:00:01", "Chromatrail")
    sim.send_email(*values, from_addr="reports@chromatrail.example")
    (path,) = sim.mails
    assert path.parent == tmp_path / "outbox" and path.name == "001-Chromatrail-Table-Limit.eml"
    raw = path.read_bytes()
    assert b"\r\n" in raw and b"\n" not in raw.replace(b"\r\n", b"")
    message = email.message_from_bytes(raw, policy=email.policy.default)
    assert message["To"] == "player@example.com" and message["From"] == "reports@chromatrail.example"
    assert message["Date"] and message["Message-ID"] and "Table Limit" in message["Subject"]
    lines = message.get_content().splitlines()
    assert [f"{label}: {value}" for label, value in zip(REPORT_FIELDS, values)] == lines[2:]
    with pytest.raises(TypeError):
        sim.send_email(*values, "reports@chromatrail.example")  # the sender goes by keyword only


REPORT = (CASINO, "French Roulette", "player@example.com", "Won", "EUR", 2, 100, 125, 25, "0:10:00", "Chromatrail")


def test_a_new_mail_takes_the_number_above_the_highest_and_replaces_none(sim, tmp_path):
    for _ in range(3):
        sim.send_email(*REPORT, from_addr="reports@chromatrail.example")
    first, second, third = sim.mails
    saved = third.read_bytes()
    second.unlink()  # the user deletes a mail
    sim.send_email(*REPORT, from_addr="reports@chromatrail.example")
    assert third.read_bytes() == saved
    assert sorted(p.name for p in (tmp_path / "outbox").iterdir()) == [
        "001-Chromatrail-Won.eml", "003-Chromatrail-Won.eml", "004-Chromatrail-Won.eml"]
    (tmp_path / "outbox" / "005-Chromatrail-Won.eml").write_bytes(b"taken by another writer")
    (tmp_path / "outbox" / "notes.txt").write_bytes(b"not a mail")
    sim.send_email(*REPORT, from_addr="reports@chromatrail.example")
    assert sim.mails[-1].name == "006-Chromatrail-Won.eml"


WRITER = """
import sys
from spinward_sim import SimHost
host = SimHost(sys.argv[1], echo=False)
report = ("Spinward Demo Casino", "French Roulette", "player@example.com", sys.argv[2], "EUR", 2, 100, 125, 25,
          "0:10:00", "Chromatrail")
print("ready", flush=True)
sys.stdin.readline()  # all writers start together
for _ in range(int(sys.argv[3])):
    host.send_email(*report, from_addr="reports@chromatrail.example")
"""


def test_concurrent_writers_keep_every_mail_under_its_own_number(tmp_path):
    import subprocess
    import sys

    writers, mails = 4, 60
    children = [subprocess.Popen([sys.executable, "-c", WRITER, str(tmp_path), result, str(mails)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                for result in ("Won", "Lost", "Won", "Table Limit")[:writers]]
    for child in children:
        assert child.stdout.readline() == "ready\n"
    for child in children:
        child.stdin.write("go\n")
        child.stdin.flush()
    for child in children:
        child.stdin.close()
        assert child.wait(timeout=120) == 0
        child.stdout.close()
    paths = sorted((tmp_path / "outbox").iterdir())
    assert len(paths) == writers * mails
    assert sorted(int(p.name[:3]) for p in paths) == list(range(1, writers * mails + 1))
    ids = {email.message_from_bytes(p.read_bytes(), policy=email.policy.default)["Message-ID"] for p in paths}
    assert len(ids) == writers * mails


STORER = """
import os, sys, time
from spinward_sim import SimHost

# A busy machine: a host that has looked at a file acts on what it saw a while later, so that hosts
# started together all look before any acts.
def slow(call):
    def slowly(*args, **kwargs):
        try:
            return call(*args, **kwargs)
        finally:
            time.sleep(0.02)
    return slowly

os.stat, os.fstat = slow(os.stat), slow(os.fstat)
host = SimHost(sys.argv[1], echo=False)
number = int(sys.argv[2])
print("ready", flush=True)
sys.stdin.readline()  # all hosts store together
host.save_data(["05/03/2026", host.casino, "Chromatrail", 2, 100, 25, 100 + number, "Won", "0:00:35"])
host.save_balance([0, 1])
host.save_balance([100, 100 + number])
"""


def test_hosts_storing_into_one_fresh_folder_at_once_write_each_header_once(tmp_path):
    import subprocess
    import sys

    hosts = 8
    output = tmp_path / "fresh"
    output.mkdir()  # empty: each host finds it made
    children = [subprocess.Popen([sys.executable, "-c", STORER, str(output), str(number)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True) for number in range(hosts)]
    for child in children:
        assert child.stdout.readline() == "ready\n"
    for child in children:
        child.stdin.write("go\n")
        child.stdin.flush()
    for child in children:
        child.stdin.close()
        assert child.wait(timeout=120) == 0
        child.stdout.close()
    header, *records = read_csv(output / "run_records.csv")
    assert header == list(RECORD_HEADER) and list(RECORD_HEADER) not in records  # one header for all rows
    assert sorted(row[6] for row in records) == sorted(str(100 + n) for n in range(hosts))
    header, *series = read_csv(output / "balance_series.csv")
    assert header == list(SERIES_HEADER) and list(SERIES_HEADER) not in series
    assert sorted((int(run), int(spin)) for run, spin, _ in series) == [(r, s) for r in range(1, hosts + 1)
                                                                        for s in (0, 1)]


@pytest.mark.parametrize("name", ["run_records.csv", "balance_series.csv"])
def test_the_host_never_appends_through_a_link(sim, tmp_path, name):
    target = tmp_path / "someone-elses.csv"
    target.write_text("kept\n", encoding="utf-8")
    (tmp_path / name).symlink_to(target)
    with pytest.raises(StorageError, match=f"^{re.escape(str(tmp_path / name))} is a link: "):
        sim.prepare_storage()
    with pytest.raises(OSError) as failed:  # a link that appears after the check is not followed either
        sim.save_balance([0])
        sim.save_balance([100])
        sim.save_data(["05/03/2026", CASINO, "Chromatrail", 2, 100, 25, 125, "Won", "0:00:35"])
    assert os.fspath(failed.value.filename) == str(tmp_path / name)
    assert target.read_text(encoding="utf-8") == "kept\n"


def test_the_graph_replaces_a_link_at_its_path_and_leaves_the_target(sim, tmp_path):
    target = tmp_path / "someone-elses.png"
    target.write_bytes(b"kept")
    (tmp_path / "live_stats.png").symlink_to(target)
    graph = sim.LiveGraph("Live Stats", "Chromatrail", "assets/Spinward_logo.ico", 100)
    graph.update_graph("Chromatrail", [0, 1], [100, 101], 1)
    graph.run()
    png = tmp_path / "live_stats.png"
    assert target.read_bytes() == b"kept"
    assert not png.is_symlink() and png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["live_stats.png", "someone-elses.png"]  # no temporary


def test_the_graph_is_saved_as_a_png_of_the_balance_series(sim, tmp_path):
    import matplotlib.image

    graph = sim.LiveGraph("Live Stats", "Chromatrail", "assets/Spinward_logo.ico", 100)
    spins, balances = [0], [100]
    graph.update_graph("Chromatrail", [0], [100], 0)
    for spin in range(1, 30):
        spins.append(spin)
        balances.append(100 + (spin % 7) - 3)
        graph.update_graph("Chromatrail", spins, balances, 1)
        graph.keep_alive()
    graph.run()
    png = tmp_path / "live_stats.png"
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert matplotlib.image.imread(png).shape[:2] == (500, 900)
    assert list(graph.line.get_xdata()) == spins and list(graph.line.get_ydata()) == balances
    with pytest.raises(ValueError):
        graph.update_graph("Chromatrail", [0, 1], [100], 0)


def test_the_graph_draws_the_levels_and_keeps_its_legend_off_the_points(sim):
    sim.graph_levels = {"goal": 125, "loss limit": 50}
    graph = sim.LiveGraph("Live Stats", "Chromatrail", "assets/Spinward_logo.ico", 100)
    spins, balances = [0], [100]
    for spin in range(1, 21):  # a losing run: down from the start, where a legend at the upper left sat
        spins.append(spin)
        balances.append(balances[-1] + (5 if spin % 4 == 0 else -5))
        graph.update_graph("Chromatrail", spins, balances, 5)
    graph.run()
    axes = graph.axes
    levels = {line.get_label(): set(line.get_ydata()) for line in axes.get_lines() if line is not graph.line}
    assert levels == {"starting balance 100 EUR": {100}, "goal 125 EUR": {125}, "loss limit 50 EUR": {50}}
    low, high = axes.get_ylim()
    assert low < 50 and high > 125  # both levels in view
    assert [t.get_text() for t in axes.texts] == ["starting balance", "goal", "loss limit"]
    assert axes.get_ylabel() == "balance (EUR)" and "balance 50 EUR after 20 spins, stake 5" in axes.get_title()
    renderer = graph.figure.canvas.get_renderer()
    legend = graph.legend.get_window_extent(renderer)
    assert [t.get_text() for t in graph.legend.get_texts()] == [
        "Chromatrail", "starting balance 100 EUR", "goal 125 EUR", "loss limit 50 EUR"]
    assert not legend.overlaps(axes.get_window_extent(renderer))  # below the plot, covering no point
    assert legend.y1 < axes.xaxis.get_tightbbox(renderer).y0 + 1  # below the axis labels too


# The host modules --------------------------------------------------------------------------------
def load_host_module(name):
    spec = importlib.util.spec_from_file_location(f"sim_{name}", Path(HOST_MODULES) / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_host_modules_serve_the_installed_host(tmp_path):
    spinward, percentages, live_graph = (load_host_module(n) for n in ("Spinward", "Percentages", "Live_Graph"))
    install(None)
    with pytest.raises(RuntimeError, match="no simulated host"):
        spinward.la_partage_tables()
    first, second = SimHost(tmp_path / "a", seed=1), SimHost(tmp_path / "b", seed=1)
    try:
        install(first)
        assert [percentages.spin_wheel() for _ in range(10)] == [second.spin_wheel() for _ in range(10)]
        for name in SPINWARD_OPERATIONS:
            assert getattr(spinward, name) == getattr(first, name)
        with pytest.raises(AttributeError):
            spinward.click_on_green  # noqa: B018
        graph = live_graph.LiveGraph("Live Stats", "Chromatrail", "assets/Spinward_logo.ico", 10)
        assert first.graphs == [graph]
        install(second)
        assert spinward.max_bets == second.max_bets != first.max_bets
    finally:
        install(None)

