"""The off-line tools of the Chromatrail module in plain Python: what its C++ computes.

A simulated run plays one base unit on red per spin, from the starting balance until the goal
or the loss floor stops it; the estimate counts the runs out of 1000 that reach the goal, in
percent; the search estimates every candidate base unit that the session admits and returns the
first of the best. Every name is looked up where the module looks it up: `Percentages` and its
`spin_wheel` at each spin, `Chromatrail_Simulator` at each run of an estimate, `Spinward` once
per search, through this module's globals (and then the builtins), so that a test binds a fake
host here as it binds one on the module.

The tests run it beside the module and check that both give the same results, and the benchmark
times it as the run a user would write without the extension. `simulated_run` also plays the
live run's money at a la partage table, where a zero gives half the stake back, for the exact
odds of that table.
"""

import math

# What the module binds at load, the live run's modules among them: a fake host binds here as
# it binds on the module.
import datetime  # noqa: F401
import random  # noqa: F401
import time  # noqa: F401

import Live_Graph  # noqa: F401
import Percentages
import Spinward

RED_NUMBERS = (1, 3, 5, 7, 9, 12, 14, 16, 18, 19, 21, 23, 25, 27, 30, 32, 34, 36)
REPETITION = 1000
PROBABILITY_LINE = "Please wait while calculating the probability ..."
SEARCH_LINE = "Please wait while calculating the optimal base unit ..."


def simulated_run(base_unit, initial_balance, goal, max_loss, la_partage=False):
    """One run: whether it reached the goal, and its final balance."""
    initial_balance = round(initial_balance, 2)
    balance = round(initial_balance, 2)
    loss_limit = round(max_loss, 2)
    goal = round(goal, 2)
    # Refused before the first spin: a stake of nothing (a run that never ends, or losses that
    # are gains) and a loss limit that never stops the run, +inf by the loss limit's own ==
    # (an exact int never is).
    stake = round(base_unit, 2)
    if stake <= 0:
        raise ValueError(f"base_unit {base_unit!r} rounds to {stake!r}: the stake must be more than 0")
    if type(loss_limit) is not int and loss_limit == math.inf:
        raise ValueError(f"max_loss {max_loss!r} leaves no loss limit: it must be finite")
    red_numbers = list(RED_NUMBERS)
    # The loss side adds the base unit as given, the stakes are rounded.
    while balance >= initial_balance - loss_limit + base_unit and balance < initial_balance + goal:
        # With a plain int or float stake and balance the debit runs no user code, so a stake
        # that would leave the balance unchanged is refused before its spin; with other number
        # types their own arithmetic keeps its place after the spin, and the refusal, by their
        # own ==, follows it.
        debited = None
        if _plain(base_unit) and _plain(balance):
            bet_amount = round(base_unit, 2)
            try:
                debited = round(balance - bet_amount, 2)
            except Exception:  # any error (an int too large for a float): the module clears it
                debited = None  # made again after the spin, where its error belongs
            else:
                _refuse_stuck(debited, bet_amount, balance)
        result = Percentages.spin_wheel()
        if debited is None:
            bet_amount = round(base_unit, 2)
            debited = round(balance - bet_amount, 2)
            _refuse_stuck(debited, bet_amount, balance)
        balance = debited
        # A red number wins; at a la partage table, as in the live run's settlement, only when it
        # is not 0 as well, and a 0 gives half the stake back (not rounded again).
        if result in red_numbers and (not la_partage or result != 0):
            balance = round(balance + round(2 * bet_amount, 2), 2)
        if la_partage and result == 0:
            balance = balance + round(0.5 * bet_amount, 2)
    return balance >= initial_balance + goal, balance


def _plain(value):
    return type(value) is int or type(value) is float


def _refuse_stuck(debited, bet_amount, balance):
    # Compared as a list compares: an object equals itself.
    if debited is balance or debited == balance:
        raise ValueError(f"the stake {bet_amount!r} leaves the balance {balance!r} unchanged: "
                         "the balance is too large for 2-decimal steps")


def Chromatrail_Simulator(base_unit, initial_balance, goal, max_loss):
    reached, _ = simulated_run(base_unit, initial_balance, goal, max_loss)
    return "yes" if reached else "no"


def la_partage_simulator(base_unit, initial_balance, goal, max_loss):
    """Chromatrail_Simulator at a la partage table; bound in its place, the estimate and the
    search play that table."""
    reached, _ = simulated_run(base_unit, initial_balance, goal, max_loss, la_partage=True)
    return "yes" if reached else "no"


def quiet_estimate(base_unit, initial_balance, goal, max_loss):
    """The goal probability in percent, from 1000 runs of whatever `Chromatrail_Simulator` is at
    each run; prints nothing."""
    result = 0
    repetition = REPETITION
    for _ in range(repetition):
        answer = Chromatrail_Simulator(base_unit, initial_balance, goal, max_loss)
        # Exactly the text "yes": the answer's own __eq__ is not asked.
        if isinstance(answer, str) and str.__eq__(answer, "yes"):
            result += 1
    return round(result * 100 / repetition, 2)


def Chromatrail_Percentage(base_unit, initial_balance, goal, max_loss):
    print(PROBABILITY_LINE)
    return quiet_estimate(base_unit, initial_balance, goal, max_loss)


def admissible(base_unit, initial_balance, goal, max_loss):
    """At most the goal, the starting balance and the loss limit, tested in this order (the
    first test that fails decides), and a stake of more than 0."""
    for limit in (goal, initial_balance, max_loss):
        if not base_unit <= limit:
            return False
    return round(base_unit, 2) > 0


def best_base_unit(base_units, initial_balance, goal, max_loss, estimate):
    """The search's choice among `base_units`: each admissible one estimated by
    `estimate(base_unit, initial_balance, goal, max_loss)`, 0.0 for the others; the first of the
    best, as the host gave it, and its estimate."""
    percentages = []
    for base_unit in base_units:
        if admissible(base_unit, initial_balance, goal, max_loss):
            percentages.append(estimate(base_unit, initial_balance, goal, max_loss))
        else:
            percentages.append(0.0)
    max_percentage = max(percentages)
    index = percentages.index(max_percentage)
    return base_units[index], max_percentage


def Chromatrail_Optimal_Base_Unit(casino, table, currency, initial_balance, goal, max_loss):
    print(SEARCH_LINE)
    base_units = Spinward.get_base_units(casino, table, currency)
    return best_base_unit(base_units, initial_balance, goal, max_loss, quiet_estimate)
