"""Every number type a host may pass meets the same rules: a stake that leaves the balance
unchanged and a loss limit that never stops the run are refused, in the live run and in the
off-line tools, and a settlement asks its questions of the winning number in their order."""

import math
import traceback
from decimal import Decimal, InvalidOperation
from fractions import Fraction
from unittest import mock

import numpy as np
import pytest

from live_script import args, run, script

both = pytest.mark.parametrize("chromatrail", ["Chromatrail", "model"], indirect=True)

STUCK = r"^the stake .+ leaves the balance .+ unchanged: the balance is too large for 2-decimal steps$"
ENDLESS = r"^max_loss .+ leaves no loss limit: it must be finite$"


class PlainInt(int):
    pass


class Money:
    """A money type of its own, backed by a float: its arithmetic, round and comparisons are
    its own and give Money."""

    def __init__(self, value):
        self.value = float(value)

    @staticmethod
    def _of(other):
        return other.value if isinstance(other, Money) else other

    def __add__(self, other):
        return Money(self.value + self._of(other))

    __radd__ = __add__

    def __sub__(self, other):
        return Money(self.value - self._of(other))

    def __rsub__(self, other):
        return Money(self._of(other) - self.value)

    def __mul__(self, other):
        return Money(self.value * self._of(other))

    __rmul__ = __mul__

    def __round__(self, digits=None):
        return Money(round(self.value, digits))

    def __eq__(self, other):
        return self.value == self._of(other)

    def __lt__(self, other):
        return self.value < self._of(other)

    def __le__(self, other):
        return self.value <= self._of(other)

    def __gt__(self, other):
        return self.value > self._of(other)

    def __ge__(self, other):
        return self.value >= self._of(other)

    def __hash__(self):
        return hash(self.value)

    def __repr__(self):
        return f"Money({self.value!r})"


def each(convert, *values):
    return tuple(convert(v) for v in values)


f32, f64, inf = np.float32, np.float64, math.inf

# ---------------------------------------------------------------------------------------
# The simulated run, the estimate and the search, for every number type.
#
# Each row: the type, the case, the four inputs, what the run gives (an answer, or the error
# and its message) and the spins played before it. A stake of plain ints and floats is tried
# before its spin; with any other type the debit is the type's own code, made after the spin,
# and the refusal follows it.
SESSIONS = [
    # A balance too large for the stake's 2-decimal steps in the balance's own type.
    ("float", "stuck", (0.01, 1e17, 100, 10), (ValueError, STUCK), 0),
    ("numpy.float32", "stuck", each(f32, 0.01, 1e6, 10, 10), (ValueError, STUCK), 1),
    ("numpy.float32", "stuck", (f32(1.0), 1e13, 8, 2.0), (ValueError, STUCK), 1),  # 1e13 - 1 is 1e13 in float32
    ("numpy.float32", "stuck", (0.01, f32(1e6), 10, 10), (ValueError, STUCK), 1),
    ("numpy.float64", "stuck", each(f64, 0.01, 1e17, 100, 10), (ValueError, STUCK), 1),
    ("numpy.float64", "stuck", (f64(1.0), 1e17, 100, 10.0), (ValueError, STUCK), 1),
    ("Money", "stuck", each(Money, 0.01, 1e17, 100, 10), (ValueError, STUCK), 1),
    ("Money", "stuck", (Money(1), 1e17, 100, 10), (ValueError, STUCK), 1),
    ("bool", "stuck", (True, 1e17, 100, 10), (ValueError, STUCK), 1),
    ("int subclass", "stuck", (PlainInt(1), 1e17, 100, 10), (ValueError, STUCK), 1),
    ("Fraction", "stuck", (Fraction(1, 100), 1e17, 100, 10), (ValueError, STUCK), 1),
    # Exact types step exactly, however large the balance: they play as on a small one.
    ("Fraction", "large", (Fraction(1, 100), Fraction(10**17), Fraction(2, 100), Fraction(3, 100)), "yes", 4),
    ("int subclass", "large", (True, PlainInt(10**17), PlainInt(2), PlainInt(3)), "yes", 4),
    ("Decimal", "large", (Decimal("0.01"), Decimal(10**17), Decimal("0.02"), Decimal("0.03")), "yes", 4),
    # ... or raise their own error where they cannot.
    ("Decimal", "stuck", (Decimal(1), Decimal("1e30"), 5, 10), (InvalidOperation, None), 0),
    # A loss limit of +inf, in its own type or beside plain numbers.
    ("float", "endless", (1, 100, 50, inf), (ValueError, ENDLESS), 0),
    ("numpy.float32", "endless", each(f32, 1, 100, 50, inf), (ValueError, ENDLESS), 0),
    ("numpy.float32", "endless", (1, 100, 50, f32(inf)), (ValueError, ENDLESS), 0),
    ("numpy.float64", "endless", each(f64, 1, 100, 50, inf), (ValueError, ENDLESS), 0),
    ("numpy.float64", "endless", (1, 100, 50, f64(inf)), (ValueError, ENDLESS), 0),
    ("Money", "endless", each(Money, 1, 100, 50, inf), (ValueError, ENDLESS), 0),
    ("Money", "endless", (1, 100, 50, Money(inf)), (ValueError, ENDLESS), 0),
    ("Decimal", "endless", (1, 100, 50, Decimal("Infinity")), (InvalidOperation, None), 0),
    # An ordinary session plays alike in every type: 101, 100, 101, 102.
    *[(name, "plays", each(convert, 1, 100, 2, 3), "yes", 4)
      for name, convert in [("float", float), ("numpy.float32", f32), ("numpy.float64", f64), ("Money", Money),
                            ("Decimal", Decimal), ("Fraction", Fraction), ("int subclass", PlainInt)]],
    ("numpy.float32", "plays", each(f32, 0.25, 10, 0.5, 1), "yes", 4),
    ("bool", "plays", (True, 100, 2, 3), "yes", 4),
]
SPINS = (1, 2, 1, 1, 2, 2)  # red, black, red, red, ...: more than any row plays


def session_id(row):
    name, case, inputs, *_ = row
    return f"{name}-{case}-{'-'.join(map(repr, inputs))}"


@both
@pytest.mark.timeout(60)
@pytest.mark.parametrize("row", SESSIONS, ids=session_id)
def test_simulated_run_of_every_number_type(chromatrail, host, row):
    _, _, inputs, expected, spins = row
    host.op("Percentages.spin_wheel").answers(*SPINS)  # a run that goes on raises ScriptExhausted
    if isinstance(expected, str):
        assert chromatrail.Chromatrail_Simulator(*inputs) == expected
    else:
        error, message = expected
        with pytest.raises(error, match=message) as info:
            chromatrail.Chromatrail_Simulator(*inputs)
        if chromatrail.__name__ == "Chromatrail":
            assert traceback.extract_tb(info.value.__traceback__)[-1].name == "Chromatrail.Chromatrail_Simulator"
    assert len(host.calls_to("Percentages.spin_wheel")) == spins


REFUSED = [row for row in SESSIONS if not isinstance(row[3], str)]


def estimate(chromatrail, host, inputs):
    return chromatrail.Chromatrail_Percentage(*inputs)


def search(chromatrail, host, inputs):
    host.op("Spinward.get_base_units").returns([inputs[0]])
    return chromatrail.Chromatrail_Optimal_Base_Unit("Casino", "Table", "EUR", *inputs[1:])


@both
@pytest.mark.timeout(60)
@pytest.mark.parametrize("tool", [estimate, search])
@pytest.mark.parametrize("row", REFUSED, ids=session_id)
def test_estimate_and_search_refuse_as_the_run_refuses(chromatrail, host, capsys, tool, row):
    _, _, inputs, (error, message), spins = row
    host.op("Percentages.spin_wheel").answers(*SPINS)
    with pytest.raises(error, match=message):
        tool(chromatrail, host, inputs)
    assert len(host.calls_to("Percentages.spin_wheel")) == spins  # the first run ends the tool
    assert len(capsys.readouterr().out.splitlines()) == 1


# ---------------------------------------------------------------------------------------
# The live run, for every number type.
#
# Each row: the type, the money inputs (base unit, starting balance, goal, loss limit), the
# error and its message, and the host operations called before it: a loss limit of +inf is
# refused once the set-up has rounded it; a stake of plain numbers that would leave the
# balance unchanged is refused before its chips, one of other types after its debit.
BEFORE_ANY_HOST_CALL = ["time.time"]
BEFORE_CHIPS = ["time.time", "Spinward.find_best_combination", "Spinward.max_bets", "Spinward.is_light",
                "Spinward.can_I_bet"]
AFTER_DEBIT = BEFORE_CHIPS + ["Spinward.result_check", "Spinward.click_at_base_unit", "Spinward.click_on_red"]
LIVE = [
    ("float", (5, 100, 50, inf), (ValueError, ENDLESS), BEFORE_ANY_HOST_CALL),
    ("numpy.float32", each(f32, 5, 100, 50, inf), (ValueError, ENDLESS), BEFORE_ANY_HOST_CALL),
    ("numpy.float32", (5, 100, 50, f32(inf)), (ValueError, ENDLESS), BEFORE_ANY_HOST_CALL),
    ("numpy.float64", (5, 100, 50, f64(inf)), (ValueError, ENDLESS), BEFORE_ANY_HOST_CALL),
    ("Money", (5, 100, 50, Money(inf)), (ValueError, ENDLESS), BEFORE_ANY_HOST_CALL),
    ("Decimal", (5, 100, 50, Decimal("Infinity")), (InvalidOperation, None), BEFORE_ANY_HOST_CALL),
    ("float", (0.01, 1e17, 100, 10), (ValueError, STUCK), BEFORE_CHIPS),
    ("float", (1, 1e17, 100, 10), (ValueError, STUCK), BEFORE_CHIPS),
    ("numpy.float32", each(f32, 0.01, 1e6, 10, 10), (ValueError, STUCK), AFTER_DEBIT),
    ("numpy.float32", (f32(1.0), 1e13, 8, 2.0), (ValueError, STUCK), AFTER_DEBIT),
    ("numpy.float64", each(f64, 0.01, 1e17, 100, 10), (ValueError, STUCK), AFTER_DEBIT),
    ("Money", each(Money, 0.01, 1e17, 100, 10), (ValueError, STUCK), AFTER_DEBIT),
    ("bool", (True, 1e17, 100, 10), (ValueError, STUCK), AFTER_DEBIT),
    ("Fraction", (Fraction(1, 100), 1e17, 100, 10), (ValueError, STUCK), AFTER_DEBIT),
]


def live_id(value):
    if isinstance(value, str):
        return value
    return "-".join(map(repr, value)) if isinstance(value, tuple) and len(value) == 4 else None


@pytest.mark.timeout(60)
@pytest.mark.parametrize("name, money, expected, calls", LIVE, ids=live_id)
def test_live_run_of_every_number_type(chromatrail, host, name, money, expected, calls):
    base_unit, initial_balance, goal, max_loss = money
    script(host, ["bs"] * 3, results=[32, 19, 19, 19])  # a run that goes on raises ScriptExhausted
    error, message = expected
    with pytest.raises(error, match=message) as info:
        run(chromatrail, **args(base_unit=base_unit, initial_balance=initial_balance, goal=goal, max_loss=max_loss))
    assert host.names() == calls
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == "Chromatrail.Chromatrail_Strategy"


@pytest.mark.parametrize(
    "money, balances",
    [(each(f32, 5, 100, 50, 5), [100, 95]), (each(Money, 5, 100, 50, 5), [100, 95]),
     ((Fraction(5), Fraction(10**17), 50, 5), [10**17, 10**17 - 5]), ((True, 100, 50, 1), [100, 99])],
)
def test_live_run_of_other_types_plays_its_stakes(chromatrail, host, money, balances):
    base_unit, initial_balance, goal, max_loss = money
    script(host, ["bs"], results=[32, 17])
    run(chromatrail, **args(base_unit=base_unit, initial_balance=initial_balance, goal=goal, max_loss=max_loss))
    assert host.calls_to("Spinward.save_balance")[1].values[0] == balances
    assert host.calls_to("Spinward.save_data")[0].values[0][7] == "Lost"


# ---------------------------------------------------------------------------------------
# The settlement asks its questions of the winning number in their order, each by the
# number's own comparison: is it red, is it black (when not red); for a stake on the colour
# that won, is it not 0; and on a la partage table, is it 0.


class Answer:
    """A winning number equal to the numbers in `equal` (all of them when None), recording
    each comparison made of it."""

    def __init__(self, equal=None):
        self.equal = equal
        self.asked = []

    def _is(self, other):
        return self.equal is None or other in self.equal

    def __eq__(self, other):
        self.asked.append(("==", other))
        return self._is(other)

    def __ne__(self, other):
        self.asked.append(("!=", other))
        return not self._is(other)

    __hash__ = object.__hash__

    def __repr__(self):
        return f"Answer({self.equal!r})"


RED_FIRST = [("==", 1)]  # the first red number: `1 == answer` is answered by the answer
BLACK_QUESTIONS = [("==", n) for n in (2, 4, 6, 8, 10, 11, 13, 15, 17)]
REDS = (1, 3, 5, 7, 9, 12, 14, 16, 18, 19, 21, 23, 25, 27, 30, 32, 34, 36)


@pytest.mark.parametrize(
    "last, answer, partage, balance, outcome, asked",
    [
        # Equal to every number (as unittest.mock.ANY is): red, so the red stake's colour won,
        # but it is 0 as well, so it does not win; on a la partage table half the stake comes back.
        (32, Answer(), True, 97.5, "Lost", RED_FIRST + [("!=", 0), ("==", 0)]),
        (32, Answer(), False, 95, "Lost", RED_FIRST + [("!=", 0)]),
        (32, mock.ANY, True, 97.5, "Lost", None),
        (32, mock.ANY, False, 95, "Lost", None),
        # A black stake on such a number: the colour red did not win; the zero is refunded.
        (17, Answer(), True, 97.5, "Lost", RED_FIRST + [("==", 0)]),
        (17, Answer(), False, 95, "Lost", RED_FIRST),
        # Equal to 0 and to the black 17: black won, and the zero is refunded.
        (32, Answer({0, 17}), True, 97.5, "Lost", [("==", n) for n in REDS] + BLACK_QUESTIONS + [("==", 0)]),
        (32, Answer({0, 17}), False, 95, "Lost", [("==", n) for n in REDS] + BLACK_QUESTIONS),
        # Equal to 0 only: the zero is refunded.
        (32, Answer({0}), True, 97.5, "Lost", None),
        # Equal to the red 19 only: won.
        (32, Answer({19}), True, 105, "Won", [("==", n) for n in REDS[:10]] + [("!=", 0), ("==", 0)]),
        (32, Answer({19}), False, 105, "Won", [("==", n) for n in REDS[:10]] + [("!=", 0)]),
        # Plain numbers, for comparison.
        (32, 19, True, 105, "Won", None),
        (32, 0, True, 97.5, "Lost", None),
        (32, 0, False, 95, "Lost", None),
        (17, 19, True, 95, "Lost", None),
    ],
)
def test_settlement_asks_its_questions_in_their_order(chromatrail, host, capsys, last, answer, partage, balance,
                                                      outcome, asked):
    script(host, ["bs"], results=[last, answer], partage=["Table"] if partage else ["Other Table"])
    run(chromatrail, **args(base_unit=5, initial_balance=100, goal=5, max_loss=5))
    assert host.calls_to("Spinward.save_balance")[1].values[0] == [100, balance]
    assert host.calls_to("Spinward.save_data")[0].values[0][7] == outcome
    if asked is not None:
        assert answer.asked == asked
    assert capsys.readouterr().out == ""
