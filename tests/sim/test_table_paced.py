"""Long live runs against the simulated table, which plays real spins and keeps the casino's own
ledger.

The strategy's final balance must equal the ledger's to the last bit: any stake settled twice
or not at all, any stake paired with the wrong spin and any rounding step too many or too few
shows up here, although call-sequence tests cannot see it."""

import random

import pytest

from fakehost import bind
from spinward_sim import SimHost, TableRules, money
from spinward_sim.table import TableRefusal

PLAYER = dict(casino="Casino", currency="EUR", number=None, to_addr="player@example.org", version="v3",
              liveStats=False)

# Chips of the rack, in cents.
CHIPS = (10000, 2500, 1000, 500, 200, 100, 50, 20, 10, 5, 2, 1)


def sim_table(tmp_path, *, seed, table="Table", la_partage=True, opening_balance=1000, light_seconds=0.0):
    """A simulated host with one table of the chips above; the player's account holds the opening balance."""
    limits = tuple(money.to_cents(v) for v in (50, 100, 150, 200, 300, 500, 1000, 1000))
    rules = TableRules(table, CHIPS, limits, minimum=1, la_partage=la_partage)
    host = SimHost(tmp_path, seed=seed, casino="Casino", currency="EUR", version="v3", tables={table: rules},
                   light_seconds=light_seconds, echo=False)
    host.deposit(opening_balance)
    return host


def play(chromatrail, monkeypatch, host, table, **money):
    bind(chromatrail, host.modules(), monkeypatch)
    monkeypatch.setattr(chromatrail, "random", random.Random(11))
    chromatrail.Chromatrail_Strategy(table=table, **PLAYER, **money)
    record = host.records[-1]
    spins, balances = host.series
    return record, spins, balances


@pytest.mark.parametrize(
    "seed, base_unit, partage, max_loss, integral",
    [
        (8, 5, False, 2000, True),  # integers stay integers
        (7, 5, True, 2000, False),  # half of 5 back on zero: 2.5
        (3, 2.675, True, 1100, False),  # stake 2.67, half back 1.33
        (5, 1.25, True, 600, False),  # stake 1.25, half back 0.62
    ],
)
def test_long_run_reconciles_with_the_ledger(chromatrail, monkeypatch, tmp_path, seed, base_unit, partage, max_loss,
                                             integral):
    host = sim_table(tmp_path, seed=seed, table="Mesa", la_partage=partage, opening_balance=10000)
    record, spins, balances = play(chromatrail, monkeypatch, host, "Mesa", base_unit=base_unit, initial_balance=10000,
                                   goal=10**9, max_loss=max_loss)
    table = host.table("Mesa")
    final = record[6]
    assert record[7] == "Lost"
    assert table.spins_drawn >= 10_000 and spins[-1] == table.spins_drawn
    assert len(balances) == table.spins_played + 1
    assert final == money.from_cents(host.ledger.balance) and type(final) is (int if integral else float)
    if not integral:
        assert final == host.ledger.balance / 100  # the double nearest to the ledger's cents
    assert all(type(b) is int for b in balances) == integral
    assert any(e.what.startswith("la partage") for e in host.ledger.statement) == partage


def test_instant_roulette_table(chromatrail, monkeypatch, tmp_path):
    host = sim_table(tmp_path, seed=1, table="Instant Roulette", la_partage=False, opening_balance=500)
    record, spins, _ = play(chromatrail, monkeypatch, host, "Instant Roulette", base_unit=1, initial_balance=500,
                            goal=40, max_loss=60)
    assert record[6] == money.from_cents(host.ledger.balance) and record[7] in ("Won", "Lost")
    assert spins[-1] == host.table("Instant Roulette").spins_drawn > 0


def test_light_wait_at_the_table(chromatrail, monkeypatch, tmp_path):
    host = sim_table(tmp_path, seed=2, light_seconds=5 * 0.25, opening_balance=100)  # lit for five looks
    play(chromatrail, monkeypatch, host, "Table", base_unit=1, initial_balance=100, goal=5, max_loss=5)
    assert (host.mutes, len(host.spoken)) == (1, 2)


def test_the_table_refuses_chips_after_bets_closed(tmp_path):
    host = sim_table(tmp_path, seed=1)
    host.click_at_base_unit("Casino", "Table", "EUR", 1, 1000, 1000, "v3")
    for _ in range(100):  # the window runs out while the player looks
        if host.bet_time_closed("Casino", "Table"):
            break
    with pytest.raises(TableRefusal):
        host.click_on_red("Casino", "Table")
    with pytest.raises(TableRefusal):
        host.click_at_base_unit("Casino", "Table", "EUR", 3, 1000, 1000, "v3")  # no chip of 3


@pytest.mark.parametrize("base_unit, combination", [(2.675, {2: 1, 0.5: 1, 0.1: 1, 0.05: 1, 0.02: 1}),
                                                    (125, {100: 1, 25: 1}), (0.3, {0.2: 1, 0.1: 1})])
def test_chip_rack_makes_up_the_rounded_base_unit(tmp_path, base_unit, combination):
    host = sim_table(tmp_path, seed=1)
    assert host.find_best_combination("Casino", "Table", "EUR", base_unit, "v3") == combination


@pytest.mark.parametrize("table, base_unit, seed", [
    ("European Roulette", 5, 1),
    ("European Roulette", 3.0, 2),
    ("French Roulette", 3, 3),
    ("French Roulette", 7.0, 4),
    ("Instant Roulette", 2, 5),
])
def test_runs_at_the_demo_tables_agree_with_the_casino_at_every_stake(chromatrail, monkeypatch, tmp_path, table,
                                                                      base_unit, seed):
    host = SimHost(tmp_path, seed=seed, casino="Casino", currency="EUR", version="v3", echo=False)
    host.deposit(2000)
    record, spins, balances = play(chromatrail, monkeypatch, host, table, base_unit=base_unit, initial_balance=2000,
                                   goal=500, max_loss=1000)
    at = host.table(table)
    assert spins[-1] == at.spins_drawn == at.spins_played == len(balances) - 1 >= 300
    assert money.strategy_minus_casino(record[6], host.ledger.balance) == 0
    assert host.divergence is None  # the balance told at every stake was the casino's
    assert any(e.what.startswith("la partage") for e in host.ledger.statement) == at.rules.la_partage
