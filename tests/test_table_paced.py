"""Long live runs against a table that plays real spins and keeps the casino's own ledger.

The strategy's final balance must equal the ledger's to the last bit: any stake settled twice
or not at all, any stake paired with the wrong spin and any rounding step too many or too few
shows up here, although call-sequence tests cannot see it."""

import random

import pytest

from table_host import RouletteTable, TableError

PLAYER = dict(casino="Casino", currency="EUR", number=None, to_addr="player@example.org", version="v3",
              liveStats=False)


def play(chromatrail, monkeypatch, table, **money):
    monkeypatch.setattr(chromatrail, "Spinward", table)
    monkeypatch.setattr(chromatrail, "random", random.Random(11))
    chromatrail.Chromatrail_Strategy(table=table.table, **PLAYER, **money)
    record = table.stored.records[-1]
    spins, balances = table.stored.series
    return record, spins, balances


@pytest.mark.parametrize(
    "seed, base_unit, partage, max_loss, integral",
    [
        (7, 5, False, 2000, True),  # integers stay integers
        (7, 5, True, 2000, False),  # half of 5 back on zero: 2.5
        (3, 2.675, True, 1100, False),  # stake 2.67, half back 1.33
        (5, 1.25, True, 600, False),  # stake 1.25, half back 0.62
    ],
)
def test_long_run_reconciles_with_the_ledger(chromatrail, monkeypatch, seed, base_unit, partage, max_loss, integral):
    table = RouletteTable(seed=seed, table="Mesa", la_partage=partage, opening_balance=10000)
    record, spins, balances = play(chromatrail, monkeypatch, table, base_unit=base_unit, initial_balance=10000,
                                   goal=10**9, max_loss=max_loss)
    final = record[6]
    assert record[7] == "Lost"
    assert table.spins_drawn >= 10_000 and spins[-1] == table.spins_drawn
    assert len(balances) == table.stakes_placed + 1
    assert final == table.ledger_balance() and type(final) is (int if integral else float)
    if not integral:
        assert final == table.ledger_cents() / 100  # the double nearest to the ledger's cents
    assert all(type(b) is int for b in balances) == integral
    assert any(e.kind == "refund" for e in table.ledger) == partage


def test_instant_roulette_table(chromatrail, monkeypatch):
    table = RouletteTable(seed=1, table="Instant Roulette", la_partage=False, opening_balance=500)
    record, spins, _ = play(chromatrail, monkeypatch, table, base_unit=1, initial_balance=500, goal=40, max_loss=60)
    assert record[6] == table.ledger_balance() and record[7] in ("Won", "Lost")
    assert spins[-1] == table.spins_drawn > 0


def test_light_wait_at_the_table(chromatrail, monkeypatch):
    table = RouletteTable(seed=2, lit_polls=5, opening_balance=100)
    monkeypatch.setattr(chromatrail, "time", type("Clock", (), {"time": staticmethod(lambda: 0.0),
                                                                "sleep": staticmethod(lambda s: None)}))
    play(chromatrail, monkeypatch, table, base_unit=1, initial_balance=100, goal=5, max_loss=5)
    assert (table.muted, table.notices) == (1, 2)


def test_the_table_refuses_chips_after_bets_closed():
    table = RouletteTable(seed=1, open_polls=3)
    table.click_at_base_unit("Casino", "Table", "EUR", 1, 1000, 1000, "v")
    for _ in range(3):
        table.bet_time_closed("Casino", "Table")
    with pytest.raises(TableError):
        table.click_on_red("Casino", "Table")
    with pytest.raises(TableError):
        table.click_at_base_unit("Casino", "Table", "EUR", 3, 1000, 1000, "v")  # no chip of 3


@pytest.mark.parametrize("base_unit, combination", [(2.675, {2: 1, 0.5: 1, 0.1: 1, 0.05: 1, 0.02: 1}),
                                                    (125, {100: 1, 25: 1}), (0.3, {0.2: 1, 0.1: 1})])
def test_chip_rack_makes_up_the_rounded_base_unit(base_unit, combination):
    table = RouletteTable(seed=1)
    assert table.find_best_combination("Casino", "Table", "EUR", base_unit, "v") == combination
