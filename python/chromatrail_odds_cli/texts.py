"""How the Chromatrail commands write numbers for a player: one form for money, percentages with
as many digits as tell them apart, durations with days."""

from __future__ import annotations

import math

__all__ = ["Percent", "clock_time", "duration_text", "money_text", "number_text"]

# Below this a float that is a whole number is one exactly, and its shortest repr shows all its
# digits: its text is the int's.
_WHOLE_FLOATS = 2.0**53


def number_text(value) -> str:
    """A number in one canonical form: plain digits, no exponent, no trailing zeros, no ".0"
    (1e9 is "1000000000", 2.50 is "2.5", 1e-07 is "0.0000001"); a float stands for the
    decimal its shortest repr shows. The decimal module is imported only for a number that needs
    it (a float with a fraction or beyond 2**53, a Decimal)."""
    if isinstance(value, int):
        return str(int(value))  # also for bool and other int subclasses
    if isinstance(value, float):
        if not math.isfinite(value):
            return repr(value)
        if type(value) is float and value.is_integer() and abs(value) < _WHOLE_FLOATS:
            return str(int(value))  # what the decimal of its repr would show
        return _decimal_text(repr(value))
    from decimal import Decimal

    if not isinstance(value, Decimal):
        return str(value)
    return _decimal_text(value)


def _decimal_text(value) -> str:
    """number_text of a Decimal, or of the text of one (a float's repr)."""
    from decimal import Decimal

    exact = Decimal(value)
    if exact == 0:
        return "0"
    return format(exact.normalize(), "f")


def money_text(value, currency: str | None) -> str:
    """An amount in the canonical form with its currency: "2.5 EUR"."""
    return f"{number_text(value)} {currency}" if currency else number_text(value)


class Percent:
    """Percentages of one report, all with the same number of decimals: at least `least`, and as
    many more (up to `most`) as tell the distinct values given apart. A positive value too small to
    show with them is written as a small value ("1.8e-10%"), a value below 1 that would show as 100
    as "> 99.99%" (the decimals' last step), and 0 as 0."""

    def __init__(self, fractions=(), *, least: int = 2, most: int = 10):
        values = sorted({float(f) for f in fractions if f is not None and math.isfinite(f)})
        self.decimals = least
        for decimals in range(least, most + 1):
            self.decimals = decimals
            shown = [v for v in values if not self._tiny(v)]
            texts = {self._fixed(v) for v in shown}
            if len(texts) == len(shown) and not any(v < 1 and self._fixed(v) == self._fixed(1.0) for v in shown):
                break

    def _fixed(self, fraction: float) -> str:
        return f"{fraction * 100:.{self.decimals}f}"

    def _tiny(self, fraction: float) -> bool:
        return 0 < fraction and float(self._fixed(fraction)) == 0

    def __call__(self, fraction) -> str:
        if fraction is None:
            return "-"
        if self._tiny(fraction):
            return f"{fraction * 100:.2g}%"
        text = self._fixed(fraction)
        if fraction < 1 and text == self._fixed(1.0):
            return f"> {100 - 10 ** -self.decimals:.{self.decimals}f}%"
        return f"{text}%"


def clock_time(seconds: int) -> str:
    """Whole seconds as H:MM:SS, the hours unbounded ("32:22:24"): the clock of duration_text and
    the simulated host's format_time."""
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


def duration_text(seconds: float) -> str:
    """A duration as h:mm:ss, with days in front when it lasts a day or more ("3 days 4:05:06")."""
    whole = round(seconds)
    days, rest = divmod(whole, 86400)
    clock = clock_time(rest)
    if days == 0:
        return clock
    return f"{days} day{'s' if days != 1 else ''} {clock}"
