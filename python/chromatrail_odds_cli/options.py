"""The money options of the Chromatrail commands, for argparse: one set of rules for
`chromatrail-odds` and `chromatrail-demo`.

Every number stands for exactly what was typed: an int when written as a whole number ("25"), else
a float ("2.5", "1e2"), as the host passes it. A money amount (starting balance, goal, loss limit) is
positive and written with at most two decimals, and the loss limit may not exceed the starting
balance. A base unit may have more decimals, as the host may pass it: its stake is its rounding to two
decimals, which must be more than 0. A candidate base unit of a search may be any finite number: the
search skips those it may not play, as the plug-in's search does.
"""

from __future__ import annotations

import argparse
import math
from decimal import Decimal, InvalidOperation

__all__ = ["base_unit_value", "check_loss_limit", "money_value", "number_value", "positive_money"]


def number_value(text: str) -> int | float:
    """A finite number: an int when written as one, else a float."""
    try:
        return int(text)
    except ValueError:
        pass
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
    return value


def money_value(text: str) -> int | float:
    """An amount with at most two decimals: an int when written as one, else a float."""
    value = number_value(text)
    if isinstance(value, int):
        return value
    try:
        exact = Decimal(text.strip())
    except InvalidOperation:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if _decimals(exact) > 2:
        raise argparse.ArgumentTypeError(f"an amount with at most two decimals, not {text!r}")
    if Decimal(repr(value)) != exact:  # more digits than a float keeps
        raise argparse.ArgumentTypeError(f"too many digits for an amount: {text!r}")
    return value


def _decimals(amount: Decimal) -> int:
    """The decimals that an amount needs, trailing zeros left out ("2.50" needs 1)."""
    _, digits, exponent = amount.as_tuple()
    if not any(digits):
        return 0
    while exponent < 0 and digits[-1] == 0:
        digits, exponent = digits[:-1], exponent + 1
    return max(-exponent, 0)


def positive_money(text: str) -> int | float:
    """A money value above zero."""
    value = money_value(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"a positive amount, not {text!r}")
    return value


def base_unit_value(text: str) -> int | float:
    """A base unit: a finite number whose stake, its rounding to two decimals, is more than 0."""
    value = number_value(text)
    if not round(value, 2) > 0:
        raise argparse.ArgumentTypeError(f"a base unit whose stake (rounded to 2 decimals) is more than 0, "
                                         f"not {text!r}")
    return value


def check_loss_limit(parser: argparse.ArgumentParser, balance, max_loss, *, balance_option: str,
                     loss_option: str = "--max-loss") -> None:
    """After parsing: a loss limit above the starting balance is a usage error (exit status 2).
    Either value may be missing (None), and then there is nothing to check."""
    if balance is not None and max_loss is not None and max_loss > balance:
        parser.error(f"{loss_option} may not exceed {balance_option}: the casino does not lend")
