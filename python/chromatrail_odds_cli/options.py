"""The options of the Chromatrail commands, for argparse: one set of rules for `chromatrail-odds`
and `chromatrail-demo`, each quantity with its range.

Every number stands for exactly what was typed: an int when written as a whole number ("25"), else
a float ("2.5", "1e2"), as the host passes it. A money amount (starting balance, goal, loss limit) is
positive, at most MAX_MONEY (the exact odds' limit) and written with at most two decimals, and the
loss limit may not exceed the starting balance. A base unit may have more decimals, as the host may
pass it: its stake is its rounding to two decimals, which must be more than 0, and it is at most
MAX_MONEY too. A candidate base unit of a search may be any finite number: the search skips those
it may not play, as the plug-in's search does. Seconds of table time, counts of runs and the width
of an interval each have their range below.
"""

from __future__ import annotations

import argparse
import math
import re

TYPE_CHECKING = False  # true for type checkers; typing itself is not imported for it
if TYPE_CHECKING:
    from decimal import Decimal

__all__ = ["MAX_MONEY", "MAX_RUNS", "MAX_SECONDS", "MAX_Z", "base_unit_value", "check_loss_limit", "count_value",
           "currency_code",
           "money_value", "number_value", "positive_money", "run_count", "seconds_value", "shown", "whole_number",
           "z_value"]

MAX_MONEY = 10**12  # the largest money value the exact odds take (1e12)
MAX_SECONDS = 3600  # the longest table time an option gives: an hour
MAX_RUNS = 2**53  # the most runs an interval counts (exact in a double)
MAX_Z = 10  # the widest interval, in standard deviations

_WHOLE = r"\s*[+-]?\d(?:_?\d)*\s*"  # compiled when first used (re caches it): most numbers never need it


def shown(text: str, limit: int = 80) -> str:
    """The text as an error line quotes it: its repr, shortened in the middle when it is long."""
    if len(text) <= limit:
        return repr(text)
    return repr(f"{text[:limit // 4]}...{text[-8:]}") + f" ({len(text)} characters)"


def _whole_number(text: str) -> int | None:
    """The int a whole number's text stands for; None when the text is not one."""
    try:
        return int(text)
    except ValueError:
        if re.fullmatch(_WHOLE, text):  # more digits than the interpreter converts
            raise argparse.ArgumentTypeError(f"too many digits: {shown(text)}") from None
        return None


def whole_number(text: str) -> int:
    """Any whole number, as a seed is."""
    value = _whole_number(text)
    if value is None:
        raise argparse.ArgumentTypeError(f"not a whole number: {shown(text)}")
    return value


def number_value(text: str) -> int | float:
    """A finite number: an int when written as one, else a float."""
    whole = _whole_number(text)
    if whole is not None:
        return whole
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {shown(text)}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number: {shown(text)}")
    return value


def money_value(text: str) -> int | float:
    """An amount with at most two decimals: an int when written as one, else a float."""
    value = number_value(text)
    if isinstance(value, int):
        return value
    from decimal import Decimal, InvalidOperation

    try:
        exact = Decimal(text.strip())
    except InvalidOperation:
        raise argparse.ArgumentTypeError(f"not a number: {shown(text)}") from None
    if _decimals(exact) > 2:
        raise argparse.ArgumentTypeError(f"an amount with at most two decimals, not {shown(text)}")
    if Decimal(repr(value)) != exact:  # more digits than a float keeps
        raise argparse.ArgumentTypeError(f"too many digits for an amount: {shown(text)}")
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
    """A money value above zero and at most MAX_MONEY."""
    value = number_value(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"a positive amount, not {shown(text)}")
    if value > MAX_MONEY:
        raise argparse.ArgumentTypeError(f"an amount of at most {MAX_MONEY} (1e12), not {shown(text)}")
    return money_value(text)


def base_unit_value(text: str) -> int | float:
    """A base unit: a finite number whose stake, its rounding to two decimals, is more than 0, and
    which is at most MAX_MONEY."""
    value = number_value(text)
    if not round(value, 2) > 0:
        raise argparse.ArgumentTypeError(f"a base unit whose stake (rounded to 2 decimals) is more than 0, "
                                         f"not {shown(text)}")
    if value > MAX_MONEY:
        raise argparse.ArgumentTypeError(f"a base unit of at most {MAX_MONEY} (1e12), not {shown(text)}")
    return value


def seconds_value(minimum: float, maximum: float, *, above: bool = False):
    """An argparse type for seconds of table time from `minimum` (excluded when `above`) to
    `maximum`: a float."""
    if above:
        rule = f"seconds above {minimum:g}, at most {maximum:g}"
    else:
        rule = f"seconds from {minimum:g} to {maximum:g}"

    def seconds(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number of seconds: {shown(text)}") from None
        if not (math.isfinite(value) and (value > minimum if above else value >= minimum) and value <= maximum):
            raise argparse.ArgumentTypeError(f"{rule}, not {shown(text)}")
        return value + 0.0  # -0 is 0

    return seconds


def count_value(minimum: int, maximum: int = MAX_RUNS):
    """An argparse type for a whole count from `minimum` to `maximum`."""

    def count(text: str) -> int:
        value = _whole_number(text)
        if value is None:
            raise argparse.ArgumentTypeError(f"not a whole number: {shown(text)}")
        if not minimum <= value <= maximum:
            raise argparse.ArgumentTypeError(f"a whole number from {minimum} to {maximum}, not {shown(text)}")
        return value

    return count


run_count = count_value(1)  # runs of a sampled estimate


def z_value(text: str) -> float:
    """The width of an interval in standard deviations: above 0, at most MAX_Z."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {shown(text)}") from None
    if not (math.isfinite(value) and 0 < value <= MAX_Z):
        raise argparse.ArgumentTypeError(f"standard deviations above 0, at most {MAX_Z}, not {shown(text)}")
    return value


def currency_code(text: str) -> str:
    """A currency's code of three capital letters (ISO 4217: EUR, USD, GBP), A to Z."""
    if not (len(text) == 3 and all("A" <= letter <= "Z" for letter in text)):
        raise argparse.ArgumentTypeError(f"a currency code of three capital letters (EUR, USD, GBP), "
                                         f"not {shown(text)}")
    return text


def check_loss_limit(parser: argparse.ArgumentParser, balance, max_loss, *, balance_option: str,
                     loss_option: str = "--max-loss") -> None:
    """After parsing: a loss limit above the starting balance is a usage error (exit status 2).
    Either value may be missing (None), and then there is nothing to check."""
    if balance is not None and max_loss is not None and max_loss > balance:
        parser.error(f"{loss_option} may not exceed {balance_option}: the casino does not lend")
