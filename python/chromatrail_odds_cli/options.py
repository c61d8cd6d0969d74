"""The money options of the Chromatrail commands, for argparse: one set of rules for
`chromatrail-odds` and `chromatrail-demo`.

A money value is written with at most two decimals and stands for exactly what was typed: an int
when written as a whole number ("25"), else a float ("2.5", "1e2"), as the host passes it. Every
money option of the commands (starting balance, goal, loss limit, base units) is positive, and the
loss limit may not exceed the starting balance.
"""

from __future__ import annotations

import argparse
import math
from decimal import Decimal, InvalidOperation

__all__ = ["check_loss_limit", "money_value", "positive_money"]


def money_value(text: str) -> int | float:
    """An amount with at most two decimals: an int when written as one, else a float."""
    try:
        return int(text)
    except ValueError:
        pass
    try:
        value = float(text)
        exact = Decimal(text.strip())
    except (ValueError, InvalidOperation):
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value) or not exact.is_finite():
        raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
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


def check_loss_limit(parser: argparse.ArgumentParser, balance, max_loss, *, balance_option: str,
                     loss_option: str = "--max-loss") -> None:
    """After parsing: a loss limit above the starting balance is a usage error (exit status 2).
    Either value may be missing (None), and then there is nothing to check."""
    if balance is not None and max_loss is not None and max_loss > balance:
        parser.error(f"{loss_option} may not exceed {balance_option}: the casino does not lend")
