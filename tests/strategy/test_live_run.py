"""The live run against the recording fake host: whole call sequences of short scripted runs."""

import pytest

from live_script import (
    args,
    can_bet,
    chips,
    closed,
    finish,
    graph_point,
    graph_start,
    log,
    reads,
    run,
    script,
    set_up,
)

PARTAGE = [("Spinward.la_partage_tables",)]


# Runs that make no pass -----------------------------------------------------------------
@pytest.mark.parametrize("live", [False, True])
@pytest.mark.parametrize(
    "changes, colour_max, outcome",
    [
        (dict(goal=0, max_loss=50), 1000, "Won"),
        (dict(goal=-5, max_loss=50), 1000, "Won"),
        (dict(max_loss=3), 1000, "Tied"),  # one lost stake would pass the loss floor
        (dict(max_loss=50), 4, "Tied"),  # stake above the colour-bet maximum
        (dict(max_loss=50, initial_balance=100.005), 4, "Table Limit"),  # rounding moved the starting balance
        # With a loss limit of exactly one stake the rounded-down balance is below the floor.
        (dict(max_loss=5, initial_balance=100.005), 4, "Lost"),
    ],
)
def test_run_without_a_pass(chromatrail, host, changes, colour_max, outcome, live):
    a = args(liveStats=live, **changes)
    host.op("Spinward.max_bets").returns([1, 2, 3, 4, 5, 6, colour_max, 8])
    assert run(chromatrail, **a) is None
    balance = round(a["initial_balance"], 2)
    expected = set_up(a)
    if live:
        expected += graph_start(a) + graph_point([0], [balance], 0)
    expected += finish(a, [0], [balance], outcome, round(a["goal"], 2), graph=live)
    assert log(host) == expected


LIT = ("Spinward.is_light", "Casino", "Table")
# Muted and told once, at the first answer that the table is lit.
NOTICE = [("Spinward.mute", "Casino", "Table"), ("Spinward.speak_message",), ("time.sleep", 7),
          ("Spinward.speak_message",)]


@pytest.mark.parametrize(
    "light, light_wait, slept",
    [
        ((False,), [LIT], 0),
        ((True, True, True, False), [LIT, *NOTICE, LIT, LIT, LIT], 7),
        ((True, False), [LIT, *NOTICE, LIT], 7),
    ],
)
def test_light_wait(chromatrail, host, light, light_wait, slept):
    a = args(goal=0)
    host.op("Spinward.is_light").answers(*light)
    run(chromatrail, **a)
    # The notice's sleep goes through the module's clock.
    assert log(host) == set_up(a, light_wait) + finish(a, [0], [100], "Won", 0, seconds=slept)


def test_max_bets_shorter_than_seven_is_an_index_error(chromatrail, host):
    host.op("Spinward.max_bets").returns([1, 2, 3, 4, 5, 6])
    with pytest.raises(IndexError):
        run(chromatrail)
    assert host.names() == ["time.time", "Spinward.find_best_combination", "Spinward.max_bets"]


# Stakes -----------------------------------------------------------------------------------
@pytest.mark.parametrize(
    "combination, number, colour",
    [
        ({5: 1, 1: 2}, 32, "red"),
        ({5: 1, 1: 2}, 17, "black"),
        ({5: 0, 1: 1}, 32, "red"),  # a count of 0: the unit value is selected, no colour click
        ({}, 17, "black"),  # no click at all, the stake is still debited
        ({1: 5}, 17.0, "black"),  # a number equal to 17 is 17
    ],
)
def test_one_stake(chromatrail, host, combination, number, colour):
    a = args()
    script(host, ["b"], results=[number], combination=combination)
    run(chromatrail, **a)
    assert log(host) == (
        set_up(a)
        + can_bet(a) + reads(a, 1) + chips(a, 100, list(combination.items()), colour) + closed(a)
        + finish(a, [0, 0], [100, 95], "Lost", 50)
    )


@pytest.mark.parametrize(
    "table, answers, dice, read_ns, colour",
    [
        ("Table", [32], [], [1], "red"),
        ("Table", [0, 0, 0, 17], [], [1, 1, 2, 3], "black"),
        ("Table", [0] * 13, [], [1] + list(range(1, 13)), "red"),  # twelve zeros: red
        ("Table", [0] * 12 + [17], [], [1] + list(range(1, 13)), "black"),  # found at the last question
        ("Instant Roulette", [], [17], [], "black"),
        ("Instant Roulette", [], [32], [], "red"),
    ],
)
def test_colour_of_the_first_stake(chromatrail, host, table, answers, dice, read_ns, colour):
    a = args(table=table)
    script(host, ["b"], results=answers)
    host.op("random.randint").answers(*dice)
    run(chromatrail, **a)
    first = [("random.randint", 1, 36)] if dice else reads(a, *read_ns)
    assert log(host) == (
        set_up(a) + can_bet(a) + first + chips(a, 100, [(1, 1)], colour) + closed(a)
        + finish(a, [0, 0], [100, 95], "Lost", 50)
    )


def test_the_number_found_by_the_zero_requery_is_kept_for_the_next_stake(chromatrail, host):
    a = args(max_loss=10)
    script(host, ["b", "b"], results=[0, 0, 17])
    run(chromatrail, **a)
    assert log(host) == (
        set_up(a)
        + can_bet(a) + reads(a, 1, 1, 2) + chips(a, 100, [(1, 1)], "black") + closed(a)
        + can_bet(a) + chips(a, 95, [(1, 1)], "black") + closed(a)
        + finish(a, [0, 0, 0], [100, 95, 90], "Lost", 50)
    )


# Settlement -------------------------------------------------------------------------------
@pytest.mark.parametrize(
    "base_unit, partage, staked_on, winner, balance, outcome",
    [
        (5, [], 32, 19, 105, "Won"),  # red stake, red wins
        (5, [], 32, 17, 95, "Lost"),  # red stake, black wins
        (5, [], 17, 17, 105, "Won"),  # black stake, black wins
        (5, ["Table"], 32, 0, 97.5, "Lost"),  # la partage: half back
        (5, ["Other"], 32, 0, 95, "Lost"),  # zero on an ordinary table
        (1.25, ["Table"], 32, 0, 99.37, "Lost"),  # 0.625 rounds to 0.62
        (1.25, ["Table"], 32, 12, 101.25, "Won"),
        (0.01, [], 32, 19, 100.01, "Won"),  # 99.99 + 0.02 is 100.00999999999999 before rounding
        (0.02, ["Table"], 32, 0, 99.98 + 0.01, "Lost"),  # the refund is added without rounding again
    ],
)
def test_stake_and_settlement_in_one_pass(chromatrail, host, base_unit, partage, staked_on, winner, balance, outcome):
    a = args(base_unit=base_unit, goal=base_unit, max_loss=base_unit)
    script(host, ["bs"], results=[staked_on, winner], combination={base_unit: 1}, partage=partage)
    run(chromatrail, **a)
    colour = "red" if staked_on == 32 else "black"
    assert log(host) == (
        set_up(a)
        + can_bet(a) + reads(a, 1) + chips(a, 100, [(base_unit, 1)], colour)
        + closed(a) + can_bet(a) + reads(a, 1) + PARTAGE
        + finish(a, [0, 1], [100, balance], outcome, base_unit)
    )
    assert host.calls_to("Spinward.save_data")[0].values[0][6] == balance


def test_settlement_before_any_stake_counts_the_spin_only(chromatrail, host):
    a = args()
    script(host, ["s", "b"], results=[0, 32], partage=["Table"])
    run(chromatrail, **a)
    assert log(host) == (
        set_up(a)
        + can_bet(a) + closed(a) + can_bet(a) + reads(a, 1) + PARTAGE
        + can_bet(a) + reads(a, 1) + chips(a, 100, [(1, 1)], "red") + closed(a)
        + finish(a, [1, 1], [100, 95], "Lost", 50)
    )


def test_passes_without_stake_or_settlement_change_nothing(chromatrail, host):
    a = args()
    script(host, [".", "c", ".", "b"], results=[32])
    run(chromatrail, **a)
    assert log(host) == (
        set_up(a)
        + can_bet(a) + closed(a)
        + can_bet(a) + closed(a) + can_bet(a)
        + can_bet(a) + closed(a)
        + can_bet(a) + reads(a, 1) + chips(a, 100, [(1, 1)], "red") + closed(a)
        + finish(a, [0, 0], [100, 95], "Lost", 50)
    )


def test_zero_after_a_red_win_pays_nothing_and_the_zero_is_requeried_at_the_next_stake(chromatrail, host):
    a = args()
    # red stake, 19 (red) wins; red stake again, zero wins; the next stake asks again after the zero.
    script(host, ["bs", "bs", "b"], results=[32, 19, 0, 5])
    run(chromatrail, **a)
    assert log(host) == (
        set_up(a)
        + can_bet(a) + reads(a, 1) + chips(a, 100, [(1, 1)], "red") + closed(a) + can_bet(a) + reads(a, 1) + PARTAGE
        + can_bet(a) + chips(a, 105, [(1, 1)], "red") + closed(a) + can_bet(a) + reads(a, 1) + PARTAGE
        + can_bet(a) + reads(a, 1) + chips(a, 100, [(1, 1)], "red") + closed(a)
        + finish(a, [0, 1, 2, 2], [100, 105, 100, 95], "Lost", 50)
    )


def test_balance_reaching_the_goal_exactly_is_won(chromatrail, host):
    a = args(goal=10, max_loss=50)
    script(host, ["bs", "bs"], results=[32, 1, 3])
    run(chromatrail, **a)
    assert host.calls_to("Spinward.save_data")[0].values[0][6:8] == [110, "Won"]


# Money ------------------------------------------------------------------------------------
def test_integers_stay_integers(chromatrail, host):
    script(host, ["bs", "bs", "b"], results=[32, 19, 17, 4])
    run(chromatrail, **args())
    balances = host.calls_to("Spinward.save_balance")[1].values[0]
    assert balances == [100, 105, 100, 95]
    assert all(type(b) is int for b in balances)


def test_float_money_is_rounded_where_the_run_rounds(chromatrail, host):
    # 2.675 is stored just below 2.675: the stake is 2.67. The goal 50.004 is kept as 50.0;
    # the record and report carry the base unit and starting balance as given.
    a = args(base_unit=2.675, goal=50.004, max_loss=2.675)
    host.time.tick = 12.9
    script(host, ["b"], results=[32], combination={2.5: 1, 0.1: 1, 0.05: 1, 0.02: 1})
    run(chromatrail, **a)
    assert log(host) == (
        set_up(a)
        + can_bet(a) + reads(a, 1) + chips(a, 100, [(2.5, 1), (0.1, 1), (0.05, 1), (0.02, 1)], "red") + closed(a)
        + finish(a, [0, 0], [100, 97.33], "Lost", 50.0, seconds=12)
    )
    record = host.calls_to("Spinward.save_data")[0].values[0]
    assert record[3] is a["base_unit"] and record[4] is a["initial_balance"]
    assert type(record[5]) is float and record[5] == 50.0
    assert record[0] == "05/03/2026"


def test_record_date_is_the_local_date_of_the_end(chromatrail, host):
    import datetime

    host.op("datetime.now").returns(datetime.datetime(2031, 12, 9, 23, 59, 59))
    run(chromatrail, **args(goal=0))
    assert host.calls_to("Spinward.save_data")[0].values[0][0] == "09/12/2031"
    assert host.calls_to("Spinward.format_time")[0].values == (0,)


# The live graph ---------------------------------------------------------------------------
def test_live_graph_follows_every_stake(chromatrail, host):
    a = args(liveStats=True, base_unit=2.675)
    script(host, ["bs", "b", "b"], results=[32, 19], combination={2.675: 1})
    run(chromatrail, **a)
    c = [(2.675, 1)]
    assert log(host) == (
        set_up(a) + graph_start(a)
        + can_bet(a) + graph_point([0], [100], 2.67) + reads(a, 1) + chips(a, 100, c, "red") + closed(a)
        + can_bet(a) + reads(a, 1) + PARTAGE
        + can_bet(a) + graph_point([0, 1], [100, 102.67], 2.67) + chips(a, 102.67, c, "red") + closed(a)
        + can_bet(a) + graph_point([0, 1, 1], [100, 102.67, 100.0], 2.67) + chips(a, 100.0, c, "red") + closed(a)
        + graph_point([0, 1, 1, 1], [100, 102.67, 100.0, 97.33], 0)
        + finish(a, [0, 1, 1, 1], [100, 102.67, 100.0, 97.33], "Lost", 50, graph=True)
    )
    # The graph is given the run's own series, grown in place, and the same lists are stored.
    updates = host.calls_to("graph.update_graph")
    stored = [c.args[0] for c in host.calls_to("Spinward.save_balance")]
    assert all(u.args[1] is stored[0] and u.args[2] is stored[1] for u in updates[1:])
    assert updates[0].args[1] is not stored[0]


# Combinations the host should not give --------------------------------------------------
class Items:
    """A map-like answer whose items are given as they are."""

    def __init__(self, items):
        self._items = items

    def items(self):
        return iter(self._items)


def interpreter_error(item):
    try:
        base_unit_1, count = item
        for _ in range(count):
            pass
    except Exception as error:  # noqa: BLE001 - the interpreter's own error is the expectation
        return type(error), str(error)
    raise AssertionError("no error")


@pytest.mark.parametrize("item", [(5, 1, 1), (5,), [], 5, "abc", None, (5, 1.5), (5, "2")])
def test_items_that_are_not_pairs_of_unit_and_count(chromatrail, host, item):
    script(host, ["b"], results=[32], combination=Items([(1, 1), item]))
    kind, message = interpreter_error(item)
    with pytest.raises(kind) as info:
        run(chromatrail)
    assert str(info.value) == message
    assert "Spinward.save_data" not in host.names()
    clicks = [n for n in host.names() if "click" in n]
    assert clicks == ["Spinward.click_at_base_unit", "Spinward.click_on_red"] + (
        ["Spinward.click_at_base_unit"] if isinstance(item, tuple) and len(item) == 2 else []
    )
