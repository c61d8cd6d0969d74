"""Money as the casino keeps it: whole cents in integers.

The player's side hands over plain numbers (int or float). A float stands for the decimal that
its shortest repr shows (2.675 is "2.675"), which is what a person typed into the host.
"""

from __future__ import annotations

from decimal import ROUND_HALF_EVEN, Decimal



def as_decimal(value) -> Decimal:
    """The decimal a host number stands for; TypeError for anything that is not a number."""
    if isinstance(value, bool) or not isinstance(value, (int, float, Decimal)):
        raise TypeError(f"not a money amount: {value!r}")
    if isinstance(value, float):
        if value != value or value in (float("inf"), float("-inf")):
            raise ValueError(f"not a money amount: {value!r}")
        return Decimal(repr(value))
    return Decimal(value)


def to_cents(value) -> int:
    """Exact cents of an amount with at most 2 decimals; ValueError for a fraction of a cent."""
    amount = as_decimal(value)
    cents = amount * 100
    if cents != cents.to_integral_value():
        raise ValueError(f"{value!r} is not a whole number of cents")
    return int(cents)


def nearest_cents(value) -> int:
    """An amount to the nearest cent, ties to the even cent, from its exact value (a float by its
    stored binary value): the cents that round(value, 2) stands for."""
    amount = as_decimal(value)  # refuses what is not a money amount
    exact = Decimal(value) if isinstance(value, float) else amount
    return int((exact * 100).to_integral_value(rounding=ROUND_HALF_EVEN))


def from_cents(cents: int):
    """The host's number for an amount: an int for whole units, else the float nearest the cents."""
    if cents % 100 == 0:
        return cents // 100
    return float(Decimal(cents).scaleb(-2))


def text(cents: int) -> str:
    """Cents as text with two decimals: 1234 -> '12.34', -5 -> '-0.05'."""
    return f"{Decimal(cents).scaleb(-2):.2f}"


def strategy_minus_casino(strategy_value, casino_cents: int) -> Decimal:
    """How far a balance booked by the strategy lies from the casino's, as exact decimals."""
    return as_decimal(strategy_value) - Decimal(casino_cents).scaleb(-2)
