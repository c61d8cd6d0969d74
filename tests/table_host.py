"""A European roulette table played through the host's Spinward operations.

`RouletteTable` stands in for the host module `Spinward` at one table of one casino: bind an
instance as the module attribute `Spinward` and a live run plays real spins against it. The
table has

- a seeded wheel (numbers 0 to 36, drawn with `random.Random(seed)`), with a history of numbers
  already shown when the run starts;
- a table clock that paces the answers like a real table: every `can_I_bet` and
  `bet_time_closed` question is one tick; a betting window stays open for `open_polls` ticks,
  then the wheel spins for at least `closed_polls` ticks; the number is drawn and the next
  window opens while the host answers `bet_time_closed`, so the strategy's next question, its
  second `can_I_bet`, is the first to see the new number;
- a chip rack: `find_best_combination` breaks a base unit into the rack's chips, and
  `click_at_base_unit` / `click_on_red` / `click_on_black` put chips on the layout;
- table maximums (`max_bets`, element 6 is the colour-bet maximum) and the la partage tables;
- the casino's own ledger, in whole cents: chips placed are taken when they are clicked, and
  the table pays when the number is drawn: twice the chips on the winning colour (even
  money); on a zero, a la partage table gives half of each colour stake back, that half
  rounded to 2 decimals by the interpreter's `round`, as the player's balance is.

Answers, as a careful host gives them:

- `can_I_bet`: true while the window is open and no chip of ours is on the layout yet.
- `bet_time_closed`: true from the moment the window closed until the next window opens,
  and at the question that opens it; false while a window is open.
- `result_check(casino, table, n)`: the n-th most recent number shown (n = 1: the latest).

The table checks what the strategy passes: the casino and table names, a chip of the rack,
chips only while bets are open. Anything else raises `TableError`.
"""

from __future__ import annotations

import random
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Any

RED_NUMBERS = frozenset({1, 3, 5, 7, 9, 12, 14, 16, 18, 19, 21, 23, 25, 27, 30, 32, 34, 36})
BLACK_NUMBERS = frozenset(range(1, 37)) - RED_NUMBERS

# Chips of the rack, in cents, largest first.
DEFAULT_CHIPS_CENTS = (10000, 2500, 1000, 500, 200, 100, 50, 20, 10, 5, 2, 1)


class TableError(AssertionError):
    """The strategy did something the table does not allow (or passed the wrong names)."""


def _to_cents(amount: Any) -> Fraction:
    """The exact value of a money amount in cents (a float counts by its stored value)."""
    return Fraction(amount) * 100


def _money(cents: int) -> int | float:
    """A whole number of cents in the currency: an int for whole units, else a float."""
    return cents // 100 if cents % 100 == 0 else cents / 100


@dataclass
class LedgerEntry:
    spin: int  # the table's spin number (window index)
    kind: str  # "placed", "paid" (win, chips and even money), "refund" (la partage)
    cents: int
    colour: str | None = None


@dataclass
class Stored:
    """What the strategy handed to the host for keeping."""

    series: list = field(default_factory=list)
    records: list = field(default_factory=list)
    mails: list = field(default_factory=list)


class RouletteTable:
    def __init__(
        self,
        *,
        seed: int,
        casino: Any = "Casino",
        table: str = "Table",
        la_partage: bool = True,
        opening_balance: int | float = 1000,
        colour_max: int | float = 1000,
        chips_cents: tuple[int, ...] = DEFAULT_CHIPS_CENTS,
        open_polls: int = 4,
        closed_polls: int = 6,
        history: int = 12,
        lit_polls: int = 0,
    ):
        if open_polls < 3:
            raise ValueError("a window must stay open for the settlement question and the stake")
        opening = _to_cents(opening_balance)
        if opening.denominator != 1:
            raise ValueError(f"opening balance {opening_balance!r} is not a whole number of cents")
        self.casino = casino
        self.table = table
        self.is_la_partage = la_partage
        self.colour_max = colour_max
        self.chips_cents = tuple(sorted(chips_cents, reverse=True))
        self._chip_by_value = {_money(c): c for c in self.chips_cents}
        self.open_polls = open_polls
        self.closed_polls = closed_polls

        self._wheel = random.Random(seed)
        self.history: list[int] = [self._spin_wheel() for _ in range(history)]

        # Table clock.
        self.tick = 0
        self.window = 0  # index of the current (or last) betting window
        self._open = True
        self._phase_start = 0
        self._lit_left = lit_polls

        # Layout and ledger.
        self._selected_chip: int | None = None
        self._layout: dict[str, int] = {}
        self._opening_cents = int(opening)
        self.ledger: list[LedgerEntry] = []
        self.stored = Stored()
        self.muted = 0
        self.notices = 0

    # The wheel and the clock -----------------------------------------------------------
    def _spin_wheel(self) -> int:
        return self._wheel.randrange(37)

    def _poll(self) -> None:
        self.tick += 1
        if self._open and self.tick - self._phase_start >= self.open_polls:
            self._open = False  # no more bets
            self._phase_start = self.tick

    def _draw(self) -> None:
        number = self._spin_wheel()
        self.history.append(number)
        for colour, cents in self._layout.items():
            numbers = RED_NUMBERS if colour == "red" else BLACK_NUMBERS
            if number in numbers:
                self.ledger.append(LedgerEntry(self.window, "paid", 2 * cents, colour))
            elif number == 0 and self.is_la_partage:
                half = round(0.5 * _money(cents), 2)
                self.ledger.append(LedgerEntry(self.window, "refund", round(_to_cents(half)), colour))
        self._layout = {}
        self.window += 1
        self._open = True
        self._phase_start = self.tick

    def _check(self, casino: Any, table: Any) -> None:
        if casino != self.casino or table != self.table:
            raise TableError(f"asked about {casino!r}/{table!r}, this is {self.casino!r}/{self.table!r}")

    # The ledger ------------------------------------------------------------------------
    def ledger_cents(self) -> int:
        """The player's balance as the casino counts it, in cents."""
        balance = self._opening_cents
        for entry in self.ledger:
            balance += -entry.cents if entry.kind == "placed" else entry.cents
        return balance

    def ledger_balance(self) -> int | float:
        """The player's balance as the casino counts it: an int for whole units, else a float."""
        return _money(self.ledger_cents())

    @property
    def spins_drawn(self) -> int:
        return self.window

    @property
    def stakes_placed(self) -> int:
        return len({e.spin for e in self.ledger if e.kind == "placed"})

    # Spinward operations ---------------------------------------------------------------
    def find_best_combination(self, casino, table, currency, base_unit, version):
        self._check(casino, table)
        cents = round(_to_cents(base_unit))  # to the nearest cent, ties to even
        combination = {}
        for chip in self.chips_cents:
            count, cents = divmod(cents, chip)
            if count:
                combination[_money(chip)] = count
        return combination

    def max_bets(self, casino, table):
        self._check(casino, table)
        # straight, split, street, corner, six line, column/dozen, colour, even/odd
        return [50, 100, 150, 200, 300, 500, self.colour_max, self.colour_max]

    def is_light(self, casino, table):
        self._check(casino, table)
        if self._lit_left > 0:
            self._lit_left -= 1
            return True
        return False

    def mute(self, casino, table):
        self._check(casino, table)
        self.muted += 1

    def speak_message(self):
        self.notices += 1

    def can_I_bet(self, casino, table):
        self._check(casino, table)
        self._poll()
        return self._open and not self._layout

    def bet_time_closed(self, casino, table):
        self._check(casino, table)
        self._poll()
        if self._open:
            return False
        if self.tick - self._phase_start >= self.closed_polls:
            self._draw()
        return True

    def click_at_base_unit(self, casino, table, currency, unit_value, balance, initial_balance, version):
        self._check(casino, table)
        try:
            self._selected_chip = self._chip_by_value[unit_value]
        except (KeyError, TypeError):
            raise TableError(f"{unit_value!r} is not a chip of this table") from None

    def _click(self, casino, table, colour):
        self._check(casino, table)
        if not self._open:
            raise TableError("bets are closed")
        if self._selected_chip is None:
            raise TableError("no chip selected")
        self._layout[colour] = self._layout.get(colour, 0) + self._selected_chip
        self.ledger.append(LedgerEntry(self.window, "placed", self._selected_chip, colour))

    def click_on_red(self, casino, table):
        self._click(casino, table, "red")

    def click_on_black(self, casino, table):
        self._click(casino, table, "black")

    def result_check(self, casino, table, n):
        self._check(casino, table)
        if not 1 <= n <= len(self.history):
            raise TableError(f"no number shown for n = {n!r}")
        return self.history[-n]

    def la_partage_tables(self):
        return [self.table] if self.is_la_partage else []

    def format_time(self, seconds):
        return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"

    def save_balance(self, series):
        self.stored.series.append(list(series))

    def save_data(self, record):
        self.stored.records.append(list(record))

    def send_email(self, *report, from_addr):
        self.stored.mails.append((report, from_addr))

    def get_base_units(self, casino, table, currency):
        self._check(casino, table)
        return [_money(c) for c in sorted(self.chips_cents) if 10 <= c <= 2500]
