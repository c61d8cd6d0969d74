"""The number engine and the simulated run's fast path against the interpreter: round(x, 2), red
membership, whole simulated runs, the roulette facts and a session's levels, through the test-only
probe module `_chromatrail_probe`."""

import math
import random
import struct
import types
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import model
from model import RED_NUMBERS as RED
import probe_module

# Every test here plays the probe module (its constants at import too): all are skipped without it.
probe = pytest.importorskip(probe_module.NAME, reason=probe_module.MISSING)


def bits(x: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def same_float(a: float, b: float) -> bool:
    """Bit-for-bit equal (sign of zero included); any NaN equals any NaN of the same sign."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b) and math.copysign(1, a) == math.copysign(1, b)
    return bits(a) == bits(b)


def assert_round_matches(x: float) -> None:
    got = probe.round2(x)
    want = round(x, 2)
    assert type(got) is float
    assert same_float(got, want), f"round({x!r}, 2): fast {got!r}, interpreter {want!r}"


# ---------------------------------------------------------------------------------------
# round(x, 2)

@pytest.mark.parametrize(
    "x, expected",
    [
        (2.675, 2.67),
        (0.125, 0.12),
        (0.375, 0.38),
        (1.005, 1.0),
        (-2.675, -2.67),
        (0.015, 0.01),  # stored just below the tie
        (0.025, 0.03),  # stored just above the tie
        (-0.001, -0.0),
        (-0.0, -0.0),
        (0.0, 0.0),
        (0.004999, 0.0),
        (100.0, 100.0),
        (float("inf"), float("inf")),
        (float("-inf"), float("-inf")),
        (2.0**53, 2.0**53),
        (2.0**53 + 2, 2.0**53 + 2),
        (1e300, 1e300),
        (5e-324, 0.0),
        (-5e-324, -0.0),
    ],
)
def test_round_known_values(x, expected):
    assert same_float(probe.round2(x), expected)
    assert_round_matches(x)


def test_round_nan_comes_back_unchanged():
    nan = float("nan")
    assert math.isnan(probe.round2(nan))
    assert math.copysign(1, probe.round2(-nan)) == -1


# Around the limits of the direct formula, 2**52 / 100 and 2**53, and the doubles between.
EDGES = [2.0**52 / 100, 2.0**53, 2.0**52, 2.0**46, 2.0**45, 4.5e13, 9e15]


@pytest.mark.parametrize("edge", EDGES)
def test_round_around_the_range_limits(edge):
    for sign in (1.0, -1.0):
        x = sign * edge
        for _ in range(64):
            assert_round_matches(x)
            assert_round_matches(x + sign * 0.005)
            x = math.nextafter(x, math.inf)


@settings(max_examples=3000, deadline=None)
@given(st.floats(allow_nan=True, allow_infinity=True))
def test_round_matches_on_any_float(x):
    assert_round_matches(x)


@settings(max_examples=3000, deadline=None)
@given(st.integers(min_value=0, max_value=2**64 - 1))
def test_round_matches_on_random_bit_patterns(pattern):
    assert_round_matches(struct.unpack("<d", struct.pack("<Q", pattern))[0])


@settings(max_examples=3000, deadline=None)
@given(st.floats(min_value=-1e6, max_value=1e6))
def test_round_matches_on_money_sized_floats(x):
    assert_round_matches(x)


@settings(max_examples=2000, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    st.integers(min_value=0, max_value=2**52),
    st.integers(min_value=-4, max_value=4),
    st.sampled_from([1.0, -1.0]),
    st.integers(min_value=0, max_value=52),
)
@example(267, 0, 1.0, 0)
@example(12, 0, 1.0, 0)
def test_round_matches_within_ulps_of_every_tie(k, ulps, sign, shift):
    # The tie (k + 1/2) hundredths, for k of every magnitude, and its neighbours.
    k >>= shift
    x = sign * (k + 0.5) / 100
    for _ in range(abs(ulps)):
        x = math.nextafter(x, math.inf if ulps > 0 else -math.inf)
    assert_round_matches(x)


def test_round_ties_every_hundredth_up_to_a_million():
    # Every stored tie k + 1/2 hundredths below 10**4, and its two neighbours.
    for k in range(0, 10**6, 7):
        tie = (k + 0.5) / 100
        for x in (tie, math.nextafter(tie, 0), math.nextafter(tie, math.inf)):
            assert probe.round2(x) == round(x, 2)


# From 2**52 / 100 to 2**53 the engine rounds in integers: the last bit of a double is worth
# 2**-7 to 1 there, the hundredths may tie, and so may their nearest doubles.
@settings(max_examples=3000, deadline=None)
@given(st.floats(min_value=2.0**52 / 100, max_value=2.0**53, exclude_max=True), st.sampled_from([1.0, -1.0]))
def test_round_matches_from_the_direct_limit_to_2_to_53(x, sign):
    assert_round_matches(sign * x)


@pytest.mark.parametrize("whole", [45035996273705, 2**46 + 1, 2**47 - 1, 2**48 + 12345, 2**50 + 7, 2**51 + 1,
                                   2**52 + 1, 2**53 - 1])
def test_round_every_fraction_a_double_holds_above_the_direct_limit(whole):
    step = 2.0 ** (math.frexp(whole)[1] - 53)
    for k in range(round(1 / step)):
        for sign in (1.0, -1.0):
            assert_round_matches(sign * (whole + k * step))


# ---------------------------------------------------------------------------------------
# Red membership


class Loud:
    """Compares equal to everything and counts the comparisons."""

    def __init__(self):
        self.seen = []

    def __eq__(self, other):
        self.seen.append(other)
        return True

    __hash__ = object.__hash__


class Odd(int):
    def __eq__(self, other):
        return int(self) + 1 == other

    __hash__ = int.__hash__


class Broken:
    def __eq__(self, other):
        raise ArithmeticError("no comparison")

    __hash__ = object.__hash__


@pytest.mark.parametrize(
    "value",
    [*range(-2, 40), 2**40, -(2**70), 2**70 + 1, 1.0, 3.0, 36.0, 2.0, 1.5, -0.0, 0.0, 36.5, 37.0,
     float("nan"), float("inf"), -1.0, True, False, "1", b"\x01", None, Odd(0), Odd(1), Decimal(5), Fraction(7),
     Fraction(7, 2), complex(1, 0), 1e300],
)
def test_is_red_is_the_list_membership(value):
    assert probe.is_red(value) is (value in RED)


def test_is_red_compares_other_objects_element_by_element():
    loud = Loud()
    assert probe.is_red(loud) is True
    assert loud.seen == [1]  # the first red number answered
    with pytest.raises(ArithmeticError, match="no comparison"):
        probe.is_red(Broken())


# ---------------------------------------------------------------------------------------
# The engine's roulette facts


def test_red_and_black_numbers_of_the_wheel():
    assert probe.RED_NUMBERS == tuple(RED)
    assert probe.BLACK_NUMBERS == (2, 4, 6, 8, 10, 11, 13, 15, 17, 20, 22, 24, 26, 28, 29, 31, 33, 35)
    assert probe.RED_MASK == sum(1 << n for n in RED)


@pytest.mark.parametrize("n", [*range(-3, 70), 2**62, -(2**63), 2**63 - 1])
def test_red_bit_test_is_the_membership(n):
    assert probe.is_red_number(n) is (n in RED)


# ---------------------------------------------------------------------------------------
# Whole runs: the fast path against the general path on the same inputs and spins


class Spins:
    """A fixed sequence of spin results; raises once it runs dry."""

    def __init__(self, seed: int, count: int = 4000, source=None):
        self.rng = random.Random(seed)
        self.numbers = source
        self.count = count if source is None else len(source)
        self.calls = 0

    def __call__(self):
        if self.calls >= self.count:
            raise LookupError("spins exhausted")
        self.calls += 1
        if self.numbers is not None:
            return self.numbers[self.calls - 1]
        return self.rng.randint(0, 36)


def run_both(seed, inputs):
    """(outcome or error, spins) for the fast and the general path."""
    return plays(lambda: Spins(seed), inputs, ("fast", "general"))


def reference_run(spins, *inputs):
    """The plain-Python model's run on `spins`: (reached, final balance), to check both paths against."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(model, "Percentages", types.SimpleNamespace(spin_wheel=spins))
        return model.simulated_run(*inputs)


money_values = st.one_of(
    st.integers(min_value=-50, max_value=300),
    st.floats(min_value=-50, max_value=300, allow_nan=False),
    st.sampled_from([0.1, 0.2, 0.3, 2.675, 1.005, 0.125, 2.004, 0.015, 99.995, 10.0, 5.0, 0.5, float("nan"),
                     float("-inf"), float("inf")]),
)
stakes = st.one_of(
    st.integers(min_value=1, max_value=40),
    st.floats(min_value=0.005, max_value=40, allow_nan=False),
    st.sampled_from([0.1, 0.01, 0.015, 2.675, 1.005, 0.125, 2.004, 0.005, 0.0051, 2.5]),
)


@settings(max_examples=400, deadline=None)
@given(stakes, money_values, money_values, money_values, st.integers(0, 2**32))
def test_fast_and_general_runs_agree(base_unit, initial_balance, goal, max_loss, seed):
    inputs = (base_unit, initial_balance, goal, max_loss)
    (fast, fast_spins, fast_path), (general, general_spins, general_path) = run_both(seed, inputs)
    assert general_path in ("general", None)
    assert fast == general
    assert fast_spins == general_spins
    if fast_path is not None:
        spins = Spins(seed)
        try:
            reached, balance = reference_run(spins, *inputs)
        except LookupError:
            return
        assert fast[:3] == (reached, type(balance), repr(balance))
        assert spins.calls == fast_spins


@pytest.mark.parametrize(
    "inputs",
    [
        (1, 100, 50, 100),
        (2.5, 100.0, 50.0, 100.0),
        (0.1, 10.0, 5.0, 10.0),
        (2.5, 100, 50, 100),  # int balance, float stake: the first stake makes it a float
        (1, 100.0, 50, 100),  # float balance, int stake
        (0.01, 0.3, 0.2, 0.3),
        (2.675, 50, 20.004, 30.005),
        (3, 2**58, 40, 50),  # ints near the fast range's limit
        (3, 2**59, 40, 50),  # beyond it: general path
        (1.5, 2.0**53, 40.0, 50.0),  # float balances near 2**53 need the interpreter's round
        (1.0, 4.5e13, 20.0, 30.0),
        (0.25, 4.6e13, 20.0, 30.0),
        (0.01, 4.6e13, 20.0, 30.0),  # the stake is lost in the balance's rounding
        (1, 10**17, 5, 10),  # float stake arithmetic on a huge int balance
        (1.0, 10**17, 5, 10),
        (1.0, 1e17, 5.0, 10.0),
        (1e300, 1e308, 1e308, 1e308),
        (1, 100, 2**60, 1.5e18),  # bounds beyond the int range: general path
        (1, 100, float("inf"), 5),
        (1, 100, 5, float("-inf")),
        (float("inf"), 100, 5, 10),
        (float("nan"), 100, 5, 10),
        (1, float("nan"), 5, 10),
        (1, 100, float("nan"), 10),
        (1, 100, 5, float("nan")),
        (-0.0, 100, 5, 10),
        (0.004, 100, 5, 10),
        (1, 100, 5, float("inf")),
    ],
)
def test_fast_and_general_runs_agree_on_edges(inputs):
    for seed in range(3):
        (fast, fast_spins, _), (general, general_spins, _) = run_both(seed, inputs)
        assert fast == general
        assert fast_spins == general_spins


def test_paths_taken():
    spin = Spins(1)
    assert probe.simulate(spin, 1, 100, 5, 10, False)[2] == "fast"
    assert probe.simulate(spin, 1.5, 100, 5, 10.0, False)[2] == "fast"
    for inputs in [(True, 100, 5, 10), (1, 2**59, 5, 10), (Fraction(1), 100, 5, 10), (1, 100, Decimal(5), 10)]:
        assert probe.simulate(Spins(1), *inputs, False)[2] == "general"


def test_int_inputs_keep_int_balances():
    reached, balance, path = probe.simulate(Spins(3), 1, 100, 20, 30, False)
    assert path == "fast" and type(balance) is int


@pytest.mark.parametrize(
    "inputs, message, spins_before",
    [
        ((1.0, 1e17, 100.0, 10.0), r"the stake 1\.0 leaves the balance 1e\+17 unchanged", 0),
        ((0.01, 1e17, 100, 10), r"the stake 0\.01 leaves the balance 1e\+17 unchanged", 0),
        ((1.0, 10**17, 100, 10), r"the stake 1\.0 leaves the balance 100000000000000000 unchanged", 0),
        ((1, 2.0**53 + 6, 100.0, 100.0), r"the stake 1 leaves the balance 9007199254740996\.0 unchanged", 1),
    ],
)
def test_huge_balance_refused_before_a_stake_that_leaves_it_unchanged(inputs, message, spins_before):
    for general in (False, True):
        spins = Spins(0, source=[2, 2, 2])
        with pytest.raises(ValueError, match=message):
            probe.simulate(spins, *inputs, general)
        assert spins.calls == spins_before


class PlainFloat(float):
    """A float subclass: its arithmetic and round give plain floats, so runs take the general path."""


class PlainInt(int):
    pass


def as_decimal(x):
    return Decimal(repr(x)) if isinstance(x, float) else Decimal(x)


@pytest.mark.parametrize(
    "inputs",
    [(1, 100, 50, 100), (2, 37, 11, 29), (2.5, 100.0, 50.0, 100.0), (0.1, 10.0, 5.0, 10.0), (0.25, 3.0, 1.5, 2.75),
     (0.05, 1.0, 0.5, 0.75)],
)
@pytest.mark.parametrize(
    "convert",
    [
        lambda x: PlainFloat(x) if isinstance(x, float) else PlainInt(x),
        lambda x: Fraction(repr(x)) if isinstance(x, float) else Fraction(x),
        as_decimal,
    ],
    ids=["subclasses", "fraction", "decimal"],
)
def test_other_number_types_play_the_same_runs(inputs, convert):
    # Exact decimal types move on the same 2-decimal grid as the floats rounded at every step.
    for seed in range(5):
        spins = Spins(seed, count=10**6)
        reached, balance, path = probe.simulate(spins, *inputs, False)
        assert path == "fast"
        other = Spins(seed, count=10**6)
        other_reached, other_balance, other_path = probe.simulate(other, *map(convert, inputs), False)
        assert other_path == "general"
        assert (other_reached, other.calls) == (reached, spins.calls)
        assert other_balance == balance


# ---------------------------------------------------------------------------------------
# Whole cents: a float run's balance as an int64 while it may be (engine/money.hpp)

CENTS = probe.CENTS_LIMIT  # |n| within it; of_cents(n) is n / 100, one correctly rounded division


def is_cents_level(level: float, c: int) -> bool:
    """c is the smallest n within [-CENTS, CENTS] with n / 100 >= level, or the held end."""
    if c == -CENTS:
        return (-CENTS + 1) / 100 >= level
    if c == CENTS:
        return (CENTS - 1) / 100 < level
    return c / 100 >= level > (c - 1) / 100


cents_floats = st.one_of(
    st.floats(min_value=-2e10, max_value=2e10),
    st.integers(-(CENTS + 10), CENTS + 10).map(lambda n: n / 100),
    st.integers(-(CENTS + 10), CENTS + 10).map(lambda n: math.nextafter(n / 100, math.inf)),
    st.integers(-(CENTS + 10), CENTS + 10).map(lambda n: math.nextafter(n / 100, -math.inf)),
    st.sampled_from([0.0, -0.0, math.inf, -math.inf, 1e10, -1e10, 5e-324, -5e-324, 0.005, 2.675, 1e300]),
)


@settings(max_examples=3000, deadline=None)
@given(cents_floats)
def test_cents_are_the_values_round_gives(x):
    n = probe.to_cents(x)
    whole = math.isfinite(x) and abs(x) <= CENTS / 100 and round(x, 2) == x
    assert (n is not None) is whole
    if n is not None:
        assert n / 100 == x and abs(n) <= CENTS


@settings(max_examples=3000, deadline=None)
@given(cents_floats)
@example(1e10)
@example(-1e10)
@example(math.nextafter(1e10, math.inf))
@example(math.nextafter(-1e10, math.inf))
def test_cents_level_is_the_smallest_cents_at_or_above(level):
    assert is_cents_level(level, probe.cents_level(level))


def biased_spins(seed: int, red_share: float, count: int = 3000) -> list:
    rng = random.Random(seed)
    return [rng.choice(RED) if rng.random() < red_share else rng.choice((0, 2, 35)) for _ in range(count)]


def plays(new_spins, inputs, ways):
    """(outcome or error, spins, path) of each of `ways` ("fast", "general", "model") on a
    fresh `new_spins()`."""
    results = []
    for play in ways:
        spins = new_spins()
        try:
            if play == "model":
                reached, balance = reference_run(spins, *inputs)
                path = "model"
            else:
                reached, balance, path = probe.simulate(spins, *inputs, play == "general")
            outcome = (reached, type(balance), repr(balance), bits(balance) if type(balance) is float else balance)
        except (ValueError, LookupError) as error:
            path = None
            outcome = (type(error), str(error))
        results.append((outcome, spins.calls, path))
    return results


def run_all(numbers, inputs):
    """(outcome or error, spins) of the fast path, the general path and the model on `numbers`."""
    return plays(lambda: Spins(0, source=numbers), inputs, ("fast", "general", "model"))


def assert_runs_agree(numbers, inputs):
    (fast, fast_spins, path), *others = run_all(numbers, inputs)
    assert path in ("fast", None)
    for other, other_spins, _ in others:
        assert (fast, fast_spins) == (other, other_spins)


# Balances in whole cents of every size up to and beyond the range, stakes from a cent to the
# largest whole cents, levels at, between and beyond the cents and the range's ends.
cent_amounts = st.one_of(
    st.integers(-(2 * CENTS), 2 * CENTS).map(lambda n: n / 100),
    st.integers(-2000, 2000).map(lambda n: n / 100),
    st.integers(-5000, 5000).map(lambda n: (CENTS + n) / 100),
    st.integers(-5000, 5000).map(lambda n: -(CENTS + n) / 100),
    st.floats(min_value=-2e10, max_value=2e10),  # levels between the cents
    st.sampled_from([0.0, -0.0, -0.001, 0.004, math.inf, -math.inf, 1e10, -1e10]),
)
cent_stakes = st.one_of(
    st.integers(1, 2 * CENTS).map(lambda n: n / 100),
    st.integers(1, 5000).map(lambda n: n / 100),
    st.integers(-100, 100).map(lambda n: (CENTS // 2 + n) / 100),
    st.sampled_from([0.01, 0.015, 2.675, 1.005, 2.004, 1, 2, 10**10, 5 * 10**9]),
)


@settings(max_examples=600, deadline=None)
@given(cent_stakes, cent_amounts, cent_amounts, cent_amounts, st.sampled_from([0.05, 18 / 37, 0.95]),
       st.integers(0, 2**32))
@example(1.0, -0.0, 0.0, 10.0, 0.5, 0)  # no spin: the balance stays -0.0
@example(1.0, -0.001, -0.0, 10.0, 0.5, 0)  # rounds to -0.0, no spin either
@example(1, -0.0, 0, 5.0, 0.5, 0)  # an int stake on a -0.0 balance
@example(1.0, -0.0, 5.0, 10.0, 0.5, 1)  # plays: back at zero the balance is +0.0
@example(1000.0, 9999990000.0, math.inf, 1e9, 0.95, 0)  # wins across the upper end of the range
@example(1000.0, -9999990000.0, 1e9, 1e12, 0.05, 0)  # loses across the lower end
@example(0.125, 1.0, 0.125, 1.0, 0.95, 0)  # reaches the goal level 1.12 exactly
@example(0.1, 0.2, 0.1, 0.3, 0.95, 0)  # the goal level 0.30000000000000004, just above 0.3
@example(1.0, 1e10, 5.0, 10.0, 0.5, 0)  # starts at the upper end
@example(5e9, 5e9, 3e10, 2e10, 0.5, 0)  # the largest whole-cents payout
@example(1e10, 5e9, 3e10, 2e10, 0.5, 0)  # a payout beyond the range
def test_whole_cents_runs_agree(base_unit, initial_balance, goal, max_loss, red_share, seed):
    """The fast path on whole cents, bit for bit the general path and the model (signs of zero,
    the stop tests at each level, the crossing to the double steps at the range's ends)."""
    assert_runs_agree(biased_spins(seed, red_share), (base_unit, initial_balance, goal, max_loss))


@pytest.mark.parametrize(
    "inputs", [(1, 100, 50, 100), (1.0, 10.0, 5.0, 10.0), (0.1, 10.0, 5.0, 10.0), (2.5, 100, 50, 100)],
    ids=["int", "float", "cents", "mixed"],
)
def test_fast_runs_read_every_kind_of_spin_result(inputs):
    # Results that are no compact exact int take the membership test; 65 and -63 share their
    # low bits with red numbers, 2**40 and -(2**62) lie beyond the wheel.
    odd = [65, -63, 2**40, -(2**62), 2**70 + 1, 1.0, 3.0, 36.5, True, False, Odd(0), Odd(1), Fraction(7), None, "1"]
    numbers = [odd[k % len(odd)] if k % 3 else k % 37 for k in range(3000)]
    assert_runs_agree(numbers, inputs)


def test_bare_calls_make_exactly_the_calls_asked():
    # The benchmark's bare-call limit: `count` calls with no arguments, the first error ends them.
    calls = []
    probe.bare_calls(lambda *args: calls.append(args), 5)
    assert calls == [()] * 5

    def failing():
        calls.append("failing")
        if len(calls) == 3:
            raise LookupError("spins exhausted")

    calls.clear()
    with pytest.raises(LookupError, match="spins exhausted"):
        probe.bare_calls(failing, 10)
    assert len(calls) == 3


# ---------------------------------------------------------------------------------------
# The engine's session levels against the run's own arithmetic


def run_levels(base_unit, initial_balance, goal, max_loss):
    """The values a simulated run derives from its inputs, with the interpreter's operators."""
    initial = round(initial_balance, 2)
    max_loss = round(max_loss, 2)
    stake = round(base_unit, 2)
    return {
        "initial": initial,
        "balance": round(initial, 2),
        "max_loss": max_loss,
        "goal": round(goal, 2),
        "loss_floor": initial - max_loss,
        "goal_level": initial + round(goal, 2),
        "stake": stake,
        "payout": round(2 * stake, 2),
        "refund": round(0.5 * stake, 2),  # the live run's la partage refund
        "loss_level": initial - max_loss + base_unit,
    }


def same_number(a, b) -> bool:
    return type(a) is type(b) and (same_float(a, b) if type(a) is float else a == b)


fast_ints = st.integers(min_value=-(2**59) + 1, max_value=2**59 - 1)
level_values = st.one_of(money_values, stakes, fast_ints, st.floats(), st.floats(min_value=2.0**52 / 100, max_value=2.0**53))


@settings(max_examples=2000, deadline=None)
@given(level_values, level_values, level_values, level_values)
@example(2.675, 100, 50, 100)
@example(0.015, 10.005, 0.125, 2.675)
@example(1.0, 2**59 - 1, 2**59 - 1, -(2**59) + 1)
@example(45035996273705.37, 2.0**53 - 1, 1.5, 0.25)
def test_session_levels_are_the_runs_arithmetic(base_unit, initial_balance, goal, max_loss):
    got = probe.session_levels(base_unit, initial_balance, goal, max_loss)
    want = run_levels(base_unit, initial_balance, goal, max_loss)
    assert got.keys() == want.keys()
    for name, value in want.items():
        assert same_number(got[name], value), f"{name}: engine {got[name]!r}, interpreter {value!r}"


@pytest.mark.parametrize("stake, refund", [(5, 2.5), (0.25, 0.12), (0.75, 0.38), (0.05, 0.03), (0.01, 0.01),
                                           (1.25, 0.62), (2**40 + 1, 549755813888.5)])
def test_la_partage_refund_is_half_the_stake_rounded(stake, refund):
    assert same_number(probe.session_levels(stake, 100, 50, 100)["refund"], refund)
