"""The tables of the simulated Spinward casino: the rules of each (chips, maximums, smallest stake,
la partage or not) and its pace.

A module of its own, which imports nothing, because chromatrail-odds reads the pace of the demo's
table on every start; the table as the casino runs it is `spinward_sim.table`.
"""

from __future__ import annotations

__all__ = ["CATALOGUE", "COLOUR_LIMIT", "LIMIT_NAMES", "TableRules"]

# Positions of the table's maximums, as max_bets reports them.
LIMIT_NAMES = ("straight", "split", "street", "corner", "six line", "dozen/column", "colour", "table")
COLOUR_LIMIT = LIMIT_NAMES.index("colour")


class TableRules:
    """The rules of one table: its chips and maximums in cents (the maximums in the order of
    LIMIT_NAMES), its smallest stake, la partage or not, and its pace. Immutable (the catalogue's
    rules are shared by every host), equal and hashed by value."""

    __slots__ = ("name", "chips", "limits", "minimum", "la_partage", "window_seconds", "spin_seconds")
    name: str
    chips: tuple[int, ...]  # chip values in cents
    limits: tuple[int, ...]  # maximums in cents, in the order of LIMIT_NAMES
    minimum: int  # the smallest stake in cents
    la_partage: bool
    window_seconds: float  # how long the betting window stays open
    spin_seconds: float  # from "no more bets" to the number on the board

    def __init__(self, name: str, chips: tuple[int, ...], limits: tuple[int, ...], minimum: int,
                 la_partage: bool = False, window_seconds: float = 15.0, spin_seconds: float = 20.0) -> None:
        values = (name, chips, limits, minimum, la_partage, window_seconds, spin_seconds)
        for field, value in zip(self.__slots__, values):
            object.__setattr__(self, field, value)

    def _values(self) -> tuple[object, ...]:
        return tuple(getattr(self, field) for field in self.__slots__)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"cannot assign to field {name!r}")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"cannot delete field {name!r}")

    def __eq__(self, other: object) -> bool:
        if isinstance(other, TableRules) and other.__class__ is self.__class__:
            return self._values() == other._values()
        return NotImplemented

    def __hash__(self) -> int:
        return hash(self._values())

    def __repr__(self) -> str:
        fields = ", ".join(f"{field}={getattr(self, field)!r}" for field in self.__slots__)
        return f"{type(self).__qualname__}({fields})"

    @property
    def colour_maximum(self) -> int:
        return self.limits[COLOUR_LIMIT]


def _units(*values: int) -> tuple[int, ...]:
    """Whole units in cents, for the catalogue below (money.to_cents takes any amount, by decimal
    arithmetic that the pace of a table has no need of)."""
    return tuple(100 * value for value in values)


_ONE_UNIT = _units(1)[0]  # the smallest stake of every table below


# The tables of the simulated casino. Every chip of a la partage table is a whole unit, so that half
# a stake is always a whole number of cents (and exact in binary floating point too): the casino's
# refund and the strategy's round(0.5 * stake, 2) agree for every stake these chips can make.
CATALOGUE = {
    rules.name: rules
    for rules in (
        TableRules("European Roulette", _units(1, 2, 5), _units(2, 4, 6, 8, 12, 10, 10, 100), _ONE_UNIT),
        TableRules("French Roulette", _units(1, 2, 5, 10), _units(5, 10, 15, 20, 30, 20, 20, 200), _ONE_UNIT,
                   la_partage=True),
        TableRules("Instant Roulette", _units(1, 2, 5, 10), _units(5, 10, 15, 20, 30, 20, 20, 200), _ONE_UNIT,
                   window_seconds=2.0, spin_seconds=4.0),
    )
}
