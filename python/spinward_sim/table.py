"""A European roulette table as the casino runs it: wheel, table clock, chip rack and ledger.

Time is virtual: the table clock advances when the host waits for the table, never in real time.
A spin goes through two phases. While the betting window is open the player may place chips; once
it closes the ball spins, lands, the number is shown on the board, the chips on the layout are
settled in the casino's ledger, and the next betting window opens.
"""

from __future__ import annotations

import random
from dataclasses import dataclass, field

from spinward_sim import money
from spinward_sim.catalogue import CATALOGUE, COLOUR_LIMIT, LIMIT_NAMES, TableRules  # noqa: F401 (named from here too)

RED = frozenset({1, 3, 5, 7, 9, 12, 14, 16, 18, 19, 21, 23, 25, 27, 30, 32, 34, 36})
BLACK = frozenset(range(1, 37)) - RED


def colour_of(number: int) -> str | None:
    if number in RED:
        return "red"
    if number in BLACK:
        return "black"
    return None


class Wheel:
    """A seeded European wheel: every number from 0 to 36 equally likely."""

    def __init__(self, seed):
        self._randrange = random.Random(seed).randrange

    def spin(self) -> int:
        return self._randrange(37)


class VirtualClock:
    """Seconds of table time. Offers time() and sleep() like the interpreter's time module."""

    def __init__(self, start: float = 1_750_000_000.0):
        self.now = float(start)

    def time(self) -> float:
        return self.now

    def sleep(self, seconds) -> None:
        if seconds < 0:
            raise ValueError("sleep length must be non-negative")
        self.now += seconds

    def advance_to(self, moment: float) -> None:
        self.now = max(self.now, moment)


class TableRefusal(RuntimeError):
    """The casino page refuses an action: betting closed, no chip selected, limit or funds exceeded."""


@dataclass
class Entry:
    moment: float
    table: str
    spin: int  # the spin (1, 2, ...) the entry belongs to
    what: str  # "deposit", "chip red", "chip black", "win red on 7", "la partage black", ...
    cents: int  # + paid to the player, - taken from the player
    balance: int  # the player's balance after the entry, in cents


@dataclass
class Ledger:
    """The casino's account of one player, in cents, with its statement."""

    balance: int = 0
    statement: list[Entry] = field(default_factory=list)

    def book(self, moment: float, table: str, spin: int, what: str, cents: int) -> None:
        self.balance += cents
        self.statement.append(Entry(moment, table, spin, what, cents, self.balance))


def la_partage_refund(stake: int) -> int:
    """Half an even-money stake back on zero. The casino pays whole cents and keeps an odd half cent."""
    return stake // 2


class Table:
    """One table of the casino, paced by the shared virtual clock."""

    def __init__(self, rules: TableRules, wheel: Wheel, clock: VirtualClock, ledger: Ledger, board_size: int = 15):
        self.rules = rules
        self.wheel = wheel
        self.clock = clock
        self.ledger = ledger
        # The numbers of the spins played before the player sat down, latest last.
        self.board: list[int] = [wheel.spin() for _ in range(board_size)]
        self.spin_number = 1  # the spin the open window takes bets for
        self.window_open = True
        self.closes_at = clock.now + rules.window_seconds
        self.lands_at = self.closes_at + rules.spin_seconds
        self.layout: dict[str, int] = {"red": 0, "black": 0}  # cents on each colour for this spin
        self.selected_chip: int | None = None
        self.spins_played = 0  # spins on which the player had chips
        self.on_settled = None  # called after each spin on which the player had chips (progress of a run)

    # The table clock ---------------------------------------------------------------------------
    def catch_up(self) -> None:
        """Lets the table run up to the current clock reading."""
        while True:
            if self.window_open and self.clock.now >= self.closes_at:
                self.window_open = False
            elif not self.window_open and self.clock.now >= self.lands_at:
                self._land()
            else:
                return

    def wait_for_close(self) -> None:
        self.catch_up()
        if self.window_open:
            self.clock.advance_to(self.closes_at)
            self.catch_up()

    def wait_for_window(self) -> None:
        self.catch_up()
        if not self.window_open:
            self.clock.advance_to(self.lands_at)
            self.catch_up()

    def _land(self) -> None:
        number = self.wheel.spin()
        self.board.append(number)
        self._settle(number)
        self.spin_number += 1
        self.window_open = True
        self.closes_at = self.lands_at + self.rules.window_seconds
        self.lands_at = self.closes_at + self.rules.spin_seconds
        self.layout = {"red": 0, "black": 0}
        self.selected_chip = None

    def _settle(self, number: int) -> None:
        staked = [(colour, cents) for colour, cents in self.layout.items() if cents]
        if staked:
            self.spins_played += 1
            if self.on_settled is not None:
                self.on_settled()
        winner = colour_of(number)
        for colour, cents in staked:
            if colour == winner:
                self._book(f"win {colour} on {number}", 2 * cents)
            elif number == 0 and self.rules.la_partage:
                self._book(f"la partage {colour}", la_partage_refund(cents))

    def _book(self, what: str, cents: int) -> None:
        self.ledger.book(self.clock.now, self.rules.name, self.spin_number, what, cents)

    @property
    def spins_drawn(self) -> int:
        """The numbers drawn since the player sat down."""
        return self.spin_number - 1

    # What the page shows and accepts -----------------------------------------------------------
    @property
    def has_bet(self) -> bool:
        """Whether the player has chips on the layout for the spin of the open window."""
        return any(self.layout.values())

    def latest(self, n: int) -> int:
        """The n-th latest number on the board: n = 1 is the last number shown."""
        if isinstance(n, bool) or not isinstance(n, int) or not 1 <= n <= len(self.board):
            raise ValueError(f"the board shows numbers 1 to {len(self.board)} back, not {n!r}")
        return self.board[-n]

    def select_chip(self, cents: int) -> None:
        if cents not in self.rules.chips:
            raise TableRefusal(f"{self.rules.name} has no chip of {money.text(cents)}")
        self.selected_chip = cents

    def place(self, colour: str) -> None:
        self.catch_up()
        if not self.window_open:
            raise TableRefusal(f"{self.rules.name}: no more bets for spin {self.spin_number}")
        if self.selected_chip is None:
            raise TableRefusal(f"{self.rules.name}: no chip selected")
        chip = self.selected_chip
        if self.layout[colour] + chip > self.rules.colour_maximum:
            raise TableRefusal(f"{self.rules.name}: {colour} would exceed the maximum of "
                               f"{money.text(self.rules.colour_maximum)}")
        if chip > self.ledger.balance:
            raise TableRefusal(f"{self.rules.name}: a chip of {money.text(chip)} exceeds the balance of "
                               f"{money.text(self.ledger.balance)}")
        self.layout[colour] += chip
        self._book(f"chip {colour}", -chip)

    # The chip rack -----------------------------------------------------------------------------
    def split(self, cents: int) -> dict[int, int]:
        """The fewest chips that make `cents` exactly; for an amount the chips cannot make, the fewest
        chips of the largest amount below it that they can make. Largest chip first."""
        counts: dict[int, int] = {}
        largest = max(self.rules.chips)
        if cents > SPLIT_RANGE:  # far beyond any table maximum: the bulk in the largest chip
            counts[largest] = (cents - SPLIT_RANGE) // largest + 1
            cents -= counts[largest] * largest
        best = _fewest_chips(self.rules.chips, cents)
        amount = max(a for a in range(cents + 1) if best[a] is not None)
        while amount:
            chip = best[amount]
            counts[chip] = counts.get(chip, 0) + 1
            amount -= chip
        return dict(sorted(counts.items(), reverse=True))

    def base_units(self) -> list[int]:
        """The stakes of one or two chips that lie within the table's minimum and colour maximum."""
        chips = self.rules.chips
        amounts = {a for a in chips} | {a + b for a in chips for b in chips}
        return sorted(a for a in amounts if self.rules.minimum <= a <= self.rules.colour_maximum)


SPLIT_RANGE = 100_000  # cents split chip by chip; above it the largest chip makes up the bulk


def _fewest_chips(chips: tuple[int, ...], cents: int) -> list[int | None]:
    """For each amount up to `cents`: the last chip of a fewest-chip split, or None if none exists."""
    fewest: list[int | None] = [0] + [None] * cents
    last: list[int | None] = [0] + [None] * cents
    for amount in range(1, cents + 1):
        for chip in chips:
            if chip <= amount and fewest[amount - chip] is not None:
                count = fewest[amount - chip] + 1
                if fewest[amount] is None or count < fewest[amount]:
                    fewest[amount], last[amount] = count, chip
    return last
