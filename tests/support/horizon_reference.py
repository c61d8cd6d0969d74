"""Plain-Python references of the session in time and of the sampled search's pick.

`session_in_time` walks the balances a simulated run can reach with the interpreter's own float
arithmetic and round(), exactly as the run computes them (the live run's la partage refund added
to the rounded balance without rounding again), and follows the distribution of the balance spin
by spin in exact rationals: after t spins every probability is an integer over 37**t, so the
masses are kept as those integers. Nothing of it is shared with the module.

`search_picks` enumerates every combination of the candidates' counts of successes and applies
the plug-in's search to it: percentages round(count * 100 / runs, 2), 0.0 for a candidate it does
not estimate, the first of the highest.
"""

import itertools
import math
from fractions import Fraction

QUANTILES = (0.5, 0.9, 0.99)


def run_rules(base_unit, initial_balance, goal, max_loss, la_partage=False):
    """The start, the stop test and the moves of one spin (balance, weight out of 37)."""
    initial_balance = round(initial_balance, 2)
    start = round(initial_balance, 2)
    max_loss = round(max_loss, 2)
    goal = round(goal, 2)

    def plays(balance):
        return balance >= initial_balance - max_loss + base_unit and balance < initial_balance + goal

    def reached(balance):
        return balance >= initial_balance + goal

    def moves(balance):
        bet = round(base_unit, 2)
        lost = round(balance - bet, 2)
        won = round(lost + round(2 * bet, 2), 2)
        zero = lost + round(0.5 * bet, 2) if la_partage else lost
        return [(won, 18), (lost, 18), (zero, 1)]

    return start, plays, reached, moves


class SessionInTime:
    """goal[t], loss[t], playing[t] as Fractions for t = 0 .. budget, the quantiles of the length
    (None when not reached within `followed` spins) and the number of balances that play."""

    def __init__(self, goal, loss, playing, quantiles, followed, balances):
        self.goal, self.loss, self.playing = goal, loss, playing
        self.quantiles, self.followed, self.balances = quantiles, followed, balances


def session_in_time(base_unit, initial_balance, goal, max_loss, budget, la_partage=False, spin_limit=10_000):
    start, plays, reached, moves = run_rules(base_unit, initial_balance, goal, max_loss, la_partage)
    if not plays(start):
        at_goal = reached(start)
        ones = [Fraction(1)] * (budget + 1)
        zeros = [Fraction(0)] * (budget + 1)
        return SessionInTime(ones if at_goal else zeros, zeros if at_goal else ones, zeros, [0, 0, 0], budget, 0)
    thresholds = [Fraction(q) for q in QUANTILES]  # the doubles the module compares with, exactly
    mass = {start: 1}  # integers over 37**t
    goal_mass = loss_mass = 0
    goal_curve, loss_curve, playing_curve = [Fraction(0)], [Fraction(0)], [Fraction(1)]
    quantiles = [None] * len(QUANTILES)
    seen = {start}
    t = 0
    while t < spin_limit and (t < budget or None in quantiles):
        following = {}
        goal_mass *= 37
        loss_mass *= 37
        for balance, m in mass.items():
            for nxt, weight in moves(balance):
                if plays(nxt):
                    following[nxt] = following.get(nxt, 0) + weight * m
                    seen.add(nxt)
                elif reached(nxt):
                    goal_mass += weight * m
                else:
                    loss_mass += weight * m
        mass = following
        t += 1
        scale = 37**t
        if t <= budget:
            goal_curve.append(Fraction(goal_mass, scale))
            loss_curve.append(Fraction(loss_mass, scale))
            playing_curve.append(Fraction(sum(mass.values()), scale))
        ended = goal_mass + loss_mass
        for i, q in enumerate(thresholds):
            if quantiles[i] is None and ended * q.denominator >= q.numerator * scale:
                quantiles[i] = t
    return SessionInTime(goal_curve, loss_curve, playing_curve, quantiles, t, len(seen))


def plugin_pick(counts, admissible, runs):
    """The index the plug-in's search returns for these counts of successes."""
    percentages = [round(k * 100 / runs, 2) if ok else 0.0 for k, ok in zip(counts, admissible)]
    return percentages.index(max(percentages))


def binomial(runs, k, p):
    return math.comb(runs, k) * p**k * (1 - p) ** (runs - k)


def search_picks(probabilities, admissible, runs):
    """P(the search returns candidate i) for each i, as Fractions, by enumerating every count of
    every admissible candidate (one not admissible is never estimated); the probabilities are
    taken exactly as given (Fraction of a float is its exact value)."""
    probabilities = [Fraction(p) for p in probabilities]
    ranges = [range(runs + 1) if ok else range(1) for ok in admissible]
    picks = [Fraction(0)] * len(probabilities)
    for counts in itertools.product(*ranges):
        weight = Fraction(1)
        for k, p, ok in zip(counts, probabilities, admissible):
            if ok:
                weight *= binomial(runs, k, p)
        picks[plugin_pick(counts, admissible, runs)] += weight
    return picks
