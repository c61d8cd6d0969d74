"""chromatrail-odds: exact odds of the Chromatrail money management on the command line.

Prints the exact goal probability and expected number of spins of a base unit, the best of a
list of candidate base units, and the Wilson interval of a sampled estimate; with --plot, draws
the exact goal probability against the base unit over the candidates as a PNG.
"""

from __future__ import annotations

import argparse
import math
import sys
from typing import Sequence

import chromatrail_odds
from chromatrail_odds_cli.options import check_loss_limit, positive_money

__all__ = ["main", "parse_money", "plot_goal_probability"]


def parse_money(text: str) -> int | float:
    """A money value as the host passes it: an int when written as one, else a float."""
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


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text!r}")
    return value


def _percent(fraction: float, digits: int = 2) -> str:
    return f"{fraction * 100:.{digits}f}%"


def _admissible(candidate, initial_balance, goal, max_loss) -> bool:
    return candidate <= goal and candidate <= initial_balance and candidate <= max_loss


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="chromatrail-odds",
        description="Exact odds of the Chromatrail flat-stake money management: the probability of "
        "reaching the goal before the loss limit, the expected number of spins, the best base unit, "
        "and the 95%% interval of a sampled estimate.",
    )
    money = parser.add_argument_group("money values (in the table's currency)")
    money.add_argument("--initial-balance", type=positive_money, metavar="X", help="starting balance")
    money.add_argument("--goal", type=positive_money, metavar="X", help="profit to reach")
    money.add_argument("--max-loss", type=positive_money, metavar="X", help="loss limit")
    money.add_argument("--base-unit", type=positive_money, metavar="X", help="stake of every spin")
    money.add_argument(
        "--candidates", type=positive_money, nargs="+", metavar="X", help="candidate base units, in the host's order"
    )
    parser.add_argument("--la-partage", action="store_true", help="a zero gives half the stake back")
    sampled = parser.add_argument_group("interval of a sampled estimate")
    sampled.add_argument("--runs", type=_count, metavar="N", help="number of sampled runs")
    sampled.add_argument("--successes", type=_count, metavar="K", help="runs of those that reached the goal")
    sampled.add_argument("--z", type=float, default=1.96, help="standard deviations of the interval (1.96: 95%%)")
    parser.add_argument("--plot", metavar="FILE", help="draw the goal probability over the candidates as a PNG")
    return parser


def plot_goal_probability(path, candidates, probabilities, best_index, admissible, title) -> None:
    """Draws the exact goal probability (percent) against the base unit, the best one marked."""
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise RuntimeError("--plot needs matplotlib: pip install 'chromatrail[plot]'") from None

    xs = [float(c) for c in candidates]
    ys = [p * 100 for p in probabilities]
    figure = Figure(figsize=(8, 4.8), dpi=100)
    axes = figure.add_subplot()
    inside = [i for i, ok in enumerate(admissible) if ok]
    outside = [i for i, ok in enumerate(admissible) if not ok]
    axes.plot([xs[i] for i in inside], [ys[i] for i in inside], color="tab:blue", linewidth=1.2, zorder=1)
    axes.scatter([xs[i] for i in inside], [ys[i] for i in inside], color="tab:blue", s=28, zorder=2,
                 label="exact goal probability")
    if outside:
        axes.scatter([xs[i] for i in outside], [ys[i] for i in outside], facecolors="none", edgecolors="tab:gray",
                     s=28, zorder=2, label="not admissible (0%)")
    bx, by = xs[best_index], ys[best_index]
    axes.scatter([bx], [by], marker="*", color="tab:red", s=220, zorder=3,
                 label=f"best: {candidates[best_index]} ({by:.2f}%)")
    axes.annotate(f"best {candidates[best_index]}\n{by:.2f}%", (bx, by), textcoords="offset points",
                  xytext=(10, 8), color="tab:red")
    positive = all(x > 0 for x in xs)
    if positive and len(xs) > 1 and max(xs) / min(xs) > 20:
        axes.set_xscale("log")
    if len(xs) <= 12:
        axes.set_xticks(xs, [str(c) for c in candidates], minor=False)
        axes.minorticks_off()
    axes.set_xlabel("base unit")
    axes.set_ylabel("goal probability (%)")
    axes.set_ylim(bottom=-2, top=max(100.0 if max(ys) > 90 else max(ys) * 1.2, 1.0))
    axes.set_title(title)
    axes.grid(True, alpha=0.3)
    axes.legend(loc="best", fontsize="small")
    figure.tight_layout()
    figure.savefig(path, format="png")


def _report(args, parser, out) -> None:
    needs_money = args.base_unit is not None or args.candidates is not None
    money = (args.initial_balance, args.goal, args.max_loss)
    if needs_money and any(v is None for v in money):
        parser.error("--initial-balance, --goal and --max-loss are needed with --base-unit or --candidates")
    if (args.runs is None) != (args.successes is None):
        parser.error("--runs and --successes go together")
    if args.plot is not None and args.candidates is None:
        parser.error("--plot needs --candidates")
    if not needs_money and args.runs is None:
        parser.error("nothing to compute: give --base-unit, --candidates, or --runs with --successes")

    initial_balance, goal, max_loss = money
    la_partage = args.la_partage
    if needs_money:
        rules = "a zero gives half the stake back" if la_partage else "a zero loses the stake"
        print(f"Starting balance {initial_balance}, goal {goal}, loss limit {max_loss}; {rules}.", file=out)

    exact = None
    if args.base_unit is not None:
        exact = chromatrail_odds.goal_probability(args.base_unit, initial_balance, goal, max_loss,
                                                  la_partage=la_partage)
        spins = chromatrail_odds.expected_spins(args.base_unit, initial_balance, goal, max_loss,
                                                la_partage=la_partage)
        print(f"Base unit {args.base_unit}: goal probability {_percent(exact)} (exact), "
              f"expected spins {spins:.2f}", file=out)

    if args.candidates is not None:
        candidates = args.candidates
        best, best_probability = chromatrail_odds.optimal_base_unit(candidates, initial_balance, goal, max_loss,
                                                                    la_partage=la_partage)
        best_index = next(i for i, c in enumerate(candidates) if c is best)
        admissible = [_admissible(c, initial_balance, goal, max_loss) for c in candidates]
        probabilities = [
            chromatrail_odds.goal_probability(c, initial_balance, goal, max_loss, la_partage=la_partage) if ok else 0.0
            for c, ok in zip(candidates, admissible)
        ]
        print(f"Best base unit {best}: goal probability {_percent(best_probability)} (exact)", file=out)
        width = max(len(str(c)) for c in candidates)
        for i, (c, p, ok) in enumerate(zip(candidates, probabilities, admissible)):
            mark = "  <- best" if i == best_index else ""
            note = "" if ok else "  (not admissible)"
            print(f"  {str(c):>{width}}  {_percent(p):>7}{note}{mark}", file=out)
        if args.plot is not None:
            title = f"Exact goal probability: balance {initial_balance}, goal {goal}, loss limit {max_loss}"
            if la_partage:
                title += ", la partage"
            plot_goal_probability(args.plot, candidates, probabilities, best_index, admissible, title)
            print(f"Plot written to {args.plot}", file=out)

    if args.runs is not None:
        low, high = chromatrail_odds.wilson_interval(args.successes, args.runs, args.z)
        line = (f"Estimate of {args.runs} runs: {args.successes * 100 / args.runs:.1f}% "
                f"({low * 100:.1f} to {high * 100:.1f})")
        if exact is not None:
            line += f", exact {_percent(exact)}"
        print(line, file=out)


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    check_loss_limit(parser, args.initial_balance, args.max_loss, balance_option="--initial-balance")
    try:
        _report(args, parser, sys.stdout)
    except (ValueError, TypeError, RuntimeError, OSError) as error:
        print(f"chromatrail-odds: error: {error}", file=sys.stderr)
        return 2
    return 0
