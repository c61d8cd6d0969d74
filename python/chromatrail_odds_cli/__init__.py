"""chromatrail-odds: exact odds of the Chromatrail money management on the command line.

Prints the exact goal probability and expected number of spins of a base unit, the session plan
of a list of candidate base units (goal probability, expected spins, total staked, loss and time
at the table of each, the best one marked), even money and la partage side by side, and the
Wilson interval of a sampled estimate; under the plan, how often the plug-in's own sampled search
would pick the exact best; with --within, the sessions won, lost and still playing within a budget
and the spread of a session's length; with --json, the plan as JSON lines; with --plot, the goal
probability and the expected loss against the base unit (with --within, the sessions against
time too), drawn in the format that the file's suffix names.
"""

from __future__ import annotations

import argparse
import io
import math
import os
import re
import sys

import chromatrail_odds
from chromatrail_odds_cli.console import (OUTPUT_FAILED, PIPE_CLOSED, OutputFailed, Parser, error_line,
                                          guarded_stdout, package_version, pipe_closed)
from chromatrail_odds_cli.options import (MAX_SECONDS, base_unit_value, check_loss_limit, count_value,
                                          currency_code, number_value, positive_money, run_count, seconds_value,
                                          shown, z_value)
from chromatrail_odds_cli.session_time import (budget_text, horizon_of, reliability_line, session_time_figure,
                                                within_columns, within_json, within_value)
from chromatrail_odds_cli.texts import Percent, duration_text, money_text, number_text

# The start of the command imports what every run needs, and no more: json, the progress display
# (threading, tqdm) and decimal arithmetic are imported where they are used, and of the simulated
# casino only its catalogue of tables (spinward_sim.catalogue, which imports nothing) for the default pace.
TYPE_CHECKING = False  # true for type checkers; typing itself is not imported for it
if TYPE_CHECKING:
    from collections.abc import Sequence

__all__ = ["demo_seconds_per_spin", "main", "number_text", "player_words", "plot_session_plan", "session_plan_figure"]

PROG = "chromatrail-odds"

# The table the demo plays by default; its pace is the default time of a spin, its currency the default.
DEMO_TABLE = "European Roulette"
DEFAULT_CURRENCY = "EUR"

USAGE = f"""\
{PROG} --initial-balance X --goal X --max-loss X [--currency C] [--base-unit X]
                        [--candidates X [X ...]] [--la-partage | --compare] [--seconds-per-spin S]
                        [--within DURATION] [--json] [--plot FILE] [--runs N --successes K [--z Z]]
       {PROG} --runs N --successes K [--z Z]
       {PROG} --version"""

EPILOG = (
    "Exit status: 0 when everything asked for was computed and written; 2 for a usage error or a value "
    "without an exact answer (one line on standard error says which, before anything is printed); "
    f"{OUTPUT_FAILED} when standard output is closed or cannot take what is printed (a full disk); "
    f"130 when interrupted; {PIPE_CLOSED}, quietly, when the reader of standard output goes away (a pipe into head). "
    "On a terminal, a la partage solve that lasts more than a second shows its time on standard error."
)

# Why the search does not estimate a candidate, by the test that refused it.
REFUSALS = {
    "goal": "above the goal",
    "initial_balance": "above the starting balance",
    "max_loss": "above the loss limit",
}


def _json_number(value):
    """The number for JSON in the same canonical form: an int when whole, else the float."""
    if value is None or isinstance(value, bool):
        return value
    if isinstance(value, int):
        return int(value)
    if not math.isfinite(value):
        return None
    return int(value) if value.is_integer() else value


def demo_seconds_per_spin() -> float:
    """One spin of the demo's table: its betting window and the spin until the number shows."""
    from spinward_sim.catalogue import CATALOGUE

    rules = CATALOGUE[DEMO_TABLE]
    return rules.window_seconds + rules.spin_seconds


def _parser() -> argparse.ArgumentParser:
    parser = Parser(
        prog=PROG,
        usage=USAGE,
        description="Exact odds of the Chromatrail flat-stake money management: the probability of "
        "reaching the goal before the loss limit, the expected number of spins, the session plan of "
        "candidate base units with the best one, and the 95% interval of a sampled estimate.",
        epilog=EPILOG,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {package_version()}")
    required = parser.add_argument_group(
        "required arguments (with --base-unit or --candidates), in the table's currency"
    )
    required.add_argument("--initial-balance", type=positive_money, metavar="X", help="starting balance")
    required.add_argument("--goal", type=positive_money, metavar="X", help="profit to reach")
    required.add_argument("--max-loss", type=positive_money, metavar="X", help="loss limit")
    money = parser.add_argument_group("what to compute")
    money.add_argument("--currency", type=currency_code, default=DEFAULT_CURRENCY, metavar="C",
                       help="the table's currency, named beside every amount (default: %(default)s, the demo's)")
    money.add_argument("--base-unit", type=base_unit_value, metavar="X",
                       help="stake of every spin: its exact odds (alone with --json or --plot: its plan)")
    money.add_argument(
        "--candidates", type=number_value, nargs="+", metavar="X",
        help="candidate base units, in the host's order: the session plan, the best one marked",
    )
    rules = parser.add_mutually_exclusive_group()
    rules.add_argument("--la-partage", action="store_true", help="a zero gives half the stake back")
    rules.add_argument("--compare", action="store_true",
                       help="even money and la partage side by side, in one table (and one plot)")
    plan = parser.add_argument_group("session plan")
    plan.add_argument(
        "--seconds-per-spin", type=seconds_value(0, MAX_SECONDS, above=True), metavar="S",
        help="seconds at the table per spin, for the expected time (default: the pace of the demo's "
        f"{DEMO_TABLE} table, {number_text(demo_seconds_per_spin())})",
    )
    plan.add_argument(
        "--within", type=within_value, metavar="DURATION",
        help="a budget of spins (102) or of time at --seconds-per-spin (1h, 90m, 1h30m): each plan row adds the "
        "sessions won, lost and still playing by then, and the median and 90th percentile of a session's length; "
        "with --plot, a picture of them against time")
    plan.add_argument("--json", action="store_true", help="print the plan as JSON lines, one object per candidate")
    plan.add_argument(
        "--plot", metavar="FILE",
        help="draw the goal probability and the expected loss against the base unit, with the sampled "
        "estimate of --runs at --base-unit; the suffix names the format (png, pdf, svg, ...: those "
        "matplotlib writes)",
    )
    sampled = parser.add_argument_group("interval of a sampled estimate")
    sampled.add_argument("--runs", type=run_count, metavar="N", help="number of sampled runs")
    sampled.add_argument("--successes", type=count_value(0), metavar="K", help="runs of those that reached the goal")
    sampled.add_argument("--z", type=z_value, default=1.96, help="standard deviations of the interval (1.96: 95%%)")
    return parser


def _plot_format(parser: argparse.ArgumentParser, path: str) -> str:
    """The file format that the suffix of `path` names; an argparse error when there is none to write."""
    try:
        from matplotlib.backend_bases import FigureCanvasBase
    except ImportError:
        parser.error("--plot needs matplotlib: pip install 'chromatrail[plot]'")
    formats = sorted(FigureCanvasBase.get_supported_filetypes())
    if not path or "\0" in path:
        parser.error(f"--plot {shown(path)}: not a file name")
    if os.path.isdir(path):
        parser.error(f"--plot {path}: is a folder; give the file to write")
    suffix = os.path.splitext(path)[1][1:].lower()
    known = ", ".join(formats)
    if not suffix:
        parser.error(f"--plot {path}: the file needs a suffix that names its format ({known})")
    if suffix not in formats:
        parser.error(f"--plot {path}: matplotlib writes no {suffix!r} files; it writes {known}")
    folder = os.path.dirname(path) or os.curdir
    if not os.path.isdir(folder):
        parser.error(f"--plot {path}: there is no folder {folder}")
    return suffix


def plot_session_plan(path, rows, title, file_format="png", **drawn) -> None:
    """Writes the figure of `session_plan_figure(rows, title, **drawn)` to `path` in `file_format`.
    The figure is drawn in memory first: a failure leaves no file behind."""
    figure = session_plan_figure(rows, title, **drawn)
    image = io.BytesIO()
    figure.savefig(image, format=file_format)
    with open(path, "wb") as f:
        f.write(image.getvalue())


def session_plan_figure(rows, title, *, currency=None, partage_rows=None, base_unit=None, estimate=None,
                        mark_best=True, horizon=None):
    """The goal probability (percent) and the expected loss of the plan's rows against the base
    unit, the best one marked (rows that were not solved are left out). With `partage_rows`, the plan
    under la partage is drawn beside it; with `base_unit` (the base unit and its exact goal
    probability), its exact point is marked, and `estimate` (the sampled share, the interval's low
    and high ends and its label) is drawn there as a point with its interval. The axes name the
    currency and the scale of the base unit. `mark_best` False leaves the best unmarked (the plan
    of one base unit)."""
    from matplotlib.figure import Figure
    from matplotlib.transforms import offset_copy

    money = f" ({currency})" if currency else ""
    plans = [("even money" if partage_rows is not None else "", rows, "tab:blue", "tab:orange")]
    if partage_rows is not None:
        plans.append(("la partage", partage_rows, "tab:green", "tab:purple"))
    if horizon is None:
        figure = Figure(figsize=(8, 7), dpi=100)
        top, bottom = figure.subplots(2, 1, sharex=True)
    else:
        figure = Figure(figsize=(8, 10.5), dpi=100)
        top, bottom, in_time = figure.subplots(3, 1)
        bottom.sharex(top)
        top.tick_params(labelbottom=False)
    xs_all, highest = [], 1.0
    for rule, plan_rows, colour, loss_colour in plans:
        drawn = [row for row in plan_rows if row["not_solved"] is None]  # no value to draw
        xs = [float(row["base_unit"]) for row in drawn]
        xs_all += xs
        probabilities = [row["goal_probability"] * 100 for row in drawn]
        highest = max([highest, *probabilities])
        inside = [i for i, row in enumerate(drawn) if row["admissible"]]
        outside = [i for i, row in enumerate(drawn) if not row["admissible"]]
        named = {"": "", "even money": " at even money", "la partage": " with la partage"}[rule]
        top.plot([xs[i] for i in inside], [probabilities[i] for i in inside], color=colour, linewidth=1.2, zorder=1)
        top.scatter([xs[i] for i in inside], [probabilities[i] for i in inside], color=colour, s=28, zorder=2,
                    label=f"exact goal probability{named}")
        if outside and rule != "la partage":
            top.scatter([xs[i] for i in outside], [probabilities[i] for i in outside], facecolors="none",
                        edgecolors="tab:gray", s=28, zorder=2, label="not admissible (0%)")
        losses = [drawn[i]["expected_loss"] for i in inside]
        bottom.plot([xs[i] for i in inside], losses, color=loss_colour, linewidth=1.2, zorder=1)
        bottom.scatter([xs[i] for i in inside], losses, color=loss_colour, s=28, zorder=2,
                       label=f"exact expected loss{named}")
        best = next((i for i, row in enumerate(drawn) if row["best"] and row["admissible"] and mark_best), None)
        if best is not None:
            bx, by = xs[best], probabilities[best]
            label = number_text(drawn[best]["base_unit"])
            percent = Percent(probabilities[i] / 100 for i in inside)
            top.scatter([bx], [by], marker="*", color="tab:red", s=220, zorder=3,
                        label=f"best{named}: {label} ({percent(by / 100)})")
            top.annotate(f"best {label}\n{percent(by / 100)}", (bx, by), textcoords="offset points",
                         xytext=(10, 8 if rule != "la partage" else -28), color="tab:red")
            bottom.scatter([bx], [drawn[best]["expected_loss"]], marker="*", color="tab:red", s=220, zorder=3)
    if base_unit is not None:
        x, fraction = float(base_unit[0]), base_unit[1]
        xs_all.append(x)
        top.scatter([x], [fraction * 100], marker="D", color="black", s=36, zorder=4,
                    label=f"base unit {number_text(base_unit[0])}: exact {Percent([fraction])(fraction)}")
        if estimate is not None:
            share, low, high, label = estimate
            beside = offset_copy(top.transData, fig=figure, x=9, units="points")  # beside the exact point
            top.errorbar([x], [share * 100], yerr=[[(share - low) * 100], [(high - share) * 100]], fmt="o",
                         color="tab:brown", ecolor="tab:brown", capsize=5, zorder=4, label=label, transform=beside)
            highest = max(highest, high * 100)
    top.set_ylabel("goal probability (%)")
    top.set_ylim(bottom=-2, top=max(100.0 if highest > 90 else highest * 1.2, 1.0))
    top.set_title(title, fontsize="medium")
    top.legend(loc="best", fontsize="small")
    bottom.set_ylabel(f"expected loss{money}")
    bottom.set_ylim(bottom=0)
    if bottom.get_legend_handles_labels()[0]:
        bottom.legend(loc="best", fontsize="small")
    xs = sorted(set(xs_all))
    log = all(x > 0 for x in xs) and len(xs) > 1 and max(xs) / min(xs) > 20
    if log:
        bottom.set_xscale("log")
    bottom.set_xlabel(f"base unit{money}, {'log' if log else 'linear'} scale")
    if len(xs) <= 12:
        bottom.set_xticks(xs, [number_text(int(x) if x.is_integer() else x) for x in xs], minor=False)
        bottom.minorticks_off()
    for axes in (top, bottom):
        axes.grid(True, alpha=0.3)
    if horizon is not None:
        drawn, budget = horizon
        session_time_figure(in_time, drawn, f"base unit {number_text(drawn['base_unit'])}{money}: the sessions "
                            f"against time at {number_text(drawn['seconds_per_spin'])} s a spin",
                            budget["spins"], budget["seconds"])
    figure.tight_layout()
    return figure


def _check(args, parser) -> None:
    """Usage errors, all before any work."""
    needs_money = args.base_unit is not None or args.candidates is not None
    if needs_money:
        missing = [name for name, value in (("--initial-balance", args.initial_balance), ("--goal", args.goal),
                                            ("--max-loss", args.max_loss)) if value is None]
        if missing:
            parser.error(f"the following arguments are required with --base-unit or --candidates: "
                         f"{', '.join(missing)}")
    if (args.runs is None) != (args.successes is None):
        parser.error("--runs and --successes go together: give both, the runs sampled and those that reached "
                     "the goal")
    if args.runs is not None and args.successes > args.runs:
        parser.error(f"--successes {args.successes} is more than --runs {args.runs}: at most every run reaches "
                     f"the goal, so give --successes from 0 to {args.runs}")
    for option, given in (("--plot", args.plot), ("--json", args.json), ("--seconds-per-spin", args.seconds_per_spin),
                          ("--within", args.within),
                          ("--compare", args.compare), ("--currency", args.currency != DEFAULT_CURRENCY)):
        if given not in (None, False) and not needs_money:
            parser.error(f"{option} needs --base-unit or --candidates (with the money values)")
    if args.json and args.base_unit is not None and args.candidates is not None:
        parser.error("--json prints one plan: give --candidates, or --base-unit alone for the plan of that one")
    if args.json and (args.runs is not None or args.compare):
        parser.error("--json prints the exact plan only: leave out --runs and --compare")
    if args.within is not None and args.compare:
        parser.error("--within adds to the plan of one rule: leave out --compare, or give --la-partage for that rule")
    if not needs_money and args.runs is None:
        parser.error("nothing to compute: give --base-unit, --candidates, or --runs with --successes")
    if args.plot is not None:
        args.plot_format = _plot_format(parser, args.plot)


def _loss_rule(la_partage: bool) -> str:
    if la_partage:
        return "(stake - refund) / 37 a spin, the refund round(0.5 * stake, 2) as the live run pays it"
    return "1/37 of every stake"


TOO_LARGE = r"the la partage chain has (\d+) balance states with a stake of (\d+) lattice steps"  # compiled when used
CHANGES = ("a smaller starting balance, goal or loss limit, or a stake of whole even cents (5 rather than 5.01), "
           "solves sooner; without --la-partage the even-money odds are exact at any size")


def player_words(reason: str, *, short: bool = False) -> str:
    """Why the exact solver left a la partage chain unsolved, in a player's words: with what to
    change, or `short` for a row of the plan."""
    found = re.search(TOO_LARGE, reason)
    if found:
        if short:
            return f"{int(found[1]):,} balances, beyond the work the exact solver takes"
        return (f"its odds need {int(found[1]):,} balances solved, more work than the exact solver takes "
                f"(about a minute and a half); {CHANGES}")
    if "memory" in reason.lower():
        return "not enough memory" if short else f"there was not enough memory to solve its odds; {CHANGES}"
    return reason


def _base_unit_odds(base_unit, money, la_partage: bool) -> tuple[float, float]:
    """The goal probability and expected spins of one base unit, from one solve of its chain: the
    plan's row where the search would play it, else (a base unit the search skips) the two values
    asked for one by one."""
    row = chromatrail_odds.session_plan([base_unit], *money, la_partage=la_partage)[0]
    if row["admissible"]:
        return row["goal_probability"], row["expected_spins"]
    return (chromatrail_odds.goal_probability(base_unit, *money, la_partage=la_partage),
            chromatrail_odds.expected_spins(base_unit, *money, la_partage=la_partage))


def _rules(args) -> list[bool]:
    """The table rules asked for: la partage or not, or both side by side."""
    return [False, True] if args.compare else [args.la_partage]


class Results:
    """What the command computed, before anything is printed."""

    def __init__(self):
        self.base = {}  # la partage -> (goal probability, expected spins)
        self.plans = {}  # la partage -> rows of the session plan
        self.interval = None
        self.horizons = {}  # la partage -> the plan rows' sessions within --within (None: not played)
        self.base_horizon = None  # --base-unit's session within --within
        self.plot_horizon = None  # the session drawn against time, beyond the budget
        self.reliability = None  # the line on the plug-in's own search


def _compute(args) -> Results:
    """Every value the report shows, computed before it prints anything. A la partage solve that
    lasts shows its time on a terminal (the solver tells nothing of its progress)."""
    money = (args.initial_balance, args.goal, args.max_loss)
    results = Results()
    plan_of = args.candidates
    if plan_of is None and args.base_unit is not None and (args.json or args.plot is not None):
        plan_of = [args.base_unit]  # the plan of the one base unit
    rules = _rules(args)
    if any(rules) and (args.base_unit is not None or plan_of is not None):
        from chromatrail_odds_cli import progress

        with progress.spinner("chromatrail-odds: solving the exact la partage odds"):
            _solve(args, results, money, plan_of, rules)
    else:
        _solve(args, results, money, plan_of, rules)
    if args.within is not None:
        _compute_within(args, results, money)
    if args.candidates is not None and not args.json:
        results.reliability = reliability_line(args.candidates, money, Percent())
    if args.runs is not None:
        results.interval = chromatrail_odds.wilson_interval(args.successes, args.runs, args.z)
    return results


def _solve(args, results: Results, money, plan_of, rules) -> None:
    """The odds of --base-unit and the plan of each rule asked for."""
    for la_partage in rules:
        if args.base_unit is not None:
            try:
                results.base[la_partage] = _base_unit_odds(args.base_unit, money, la_partage)
            except ValueError as error:
                rule = " with la partage" if la_partage else ""
                raise ValueError(f"--base-unit {number_text(args.base_unit)}{rule}: "
                                 f"{player_words(str(error))}") from None
        if plan_of is not None:
            try:
                results.plans[la_partage] = chromatrail_odds.session_plan(plan_of, *money, la_partage=la_partage)
            except ValueError as error:
                raise ValueError(f"--candidates: none could be solved exactly with la partage: "
                                 f"{player_words(str(error))}") from None


def _seconds_per_spin(args) -> float:
    return args.seconds_per_spin if args.seconds_per_spin is not None else demo_seconds_per_spin()


def _compute_within(args, results: Results, money) -> None:
    """The sessions within --within: of --base-unit, of every plan row that is played, and the one
    drawn with --plot (the best, or --base-unit), followed to its 90th percentile."""
    per_spin = _seconds_per_spin(args)
    main_rule = False if args.compare else args.la_partage

    def session(base_unit, la_partage):
        try:
            return horizon_of(base_unit, money, la_partage, args.within, per_spin)
        except ValueError as error:
            raise ValueError(f"--within {args.within.text} for base unit {number_text(base_unit)}: {error}") from None

    if args.base_unit is not None:
        results.base_horizon = session(args.base_unit, main_rule)
    for la_partage, rows in results.plans.items():
        results.horizons[la_partage] = [
            session(row["base_unit"], la_partage) if row["admissible"] and row["not_solved"] is None else None
            for row in rows]
    if args.plot is not None:
        drawn = results.base_horizon
        if args.base_unit is None:
            rows = results.plans[main_rule]
            best = next((i for i, row in enumerate(rows) if row["best"] and row["admissible"]), None)
            drawn = None if best is None else results.horizons[main_rule][best]
        if drawn is not None:
            # Beyond the budget: to the session's 90th percentile, and a quarter past the budget at least.
            spins = max(drawn["spins"] + max(1, drawn["spins"] // 4), drawn["p90_spins"] or drawn["spins_followed"])
            results.plot_horizon = (chromatrail_odds.session_horizon(
                drawn["base_unit"], *money, spins=spins, seconds_per_spin=per_spin, la_partage=main_rule), drawn)


def _plan_table(rows, seconds_per_spin, percent, currency, horizons=None, within_percent=None) -> list[str]:
    money = f" ({currency})" if currency else ""
    headers = [f"base unit{money}", "goal probability", "expected spins", f"expected staked{money}",
               f"expected loss{money}", "expected time"]
    if horizons is not None:
        headers += ["won", "lost", "playing", "median", "90th pct"]
    cells = []
    none_admissible = not any(row["admissible"] for row in rows)
    for index, row in enumerate(rows):
        probability = row["goal_probability"]
        first = [number_text(row["base_unit"]), percent(probability)]
        if row["not_solved"] is not None:
            cells.append([number_text(row["base_unit"]), "-",
                          f"not solved: {player_words(row['not_solved'], short=True)}"])
        elif row["admissible"]:
            cells.append(first + [f"{row['expected_spins']:.2f}", f"{row['expected_staked']:.2f}",
                                  f"{row['expected_loss']:.2f}",
                                  duration_text(row["expected_spins"] * seconds_per_spin)]
                         + ([] if horizons is None else within_columns(horizons[index], within_percent)))
        else:
            cells.append(first + [f"not admissible: {_refusal(row)}"])
    # A row that is not admissible, or was not solved, has its reason in place of the last four columns.
    widths = [max([len(h)] + [len(c[i]) for c in cells if len(c) == len(headers) or i < 2])
              for i, h in enumerate(headers)]
    lines = ["  " + "  ".join(h.rjust(w) for h, w in zip(headers, widths))]
    for row, c in zip(rows, cells):
        text = "  ".join(v.rjust(w) for v, w in zip(c[:len(headers)], widths))
        if len(c) < len(headers):
            text = "  ".join(v.rjust(w) for v, w in zip(c[:2], widths)) + "  " + c[2]
        lines.append("  " + text + ("  <- best" if row["best"] and not none_admissible else ""))
    return lines


def _refusal(row) -> str:
    """Why the search skips a candidate, by the test that refused it."""
    return REFUSALS.get(row["refused_by"]) or f"its stake rounds to {number_text(row['stake'])}, not above 0"


def _compared_table(even_rows, partage_rows, percent, currency) -> list[str]:
    """Even money and la partage side by side: the goal probability and the expected loss of each."""
    money = f" ({currency})" if currency else ""
    headers = [f"base unit{money}", "even money", "la partage", "la partage adds", f"expected loss{money}",
               f"with la partage{money}"]
    rows = []
    for even, shared in zip(even_rows, partage_rows):
        if not even["admissible"]:
            rows.append([number_text(even["base_unit"]), f"not admissible: {_refusal(even)}"])
            continue
        adds = "-"
        if even["not_solved"] is None and shared["not_solved"] is None:
            adds = f"{100 * (shared['goal_probability'] - even['goal_probability']):+.{percent.decimals}f} points"
        loss = "-" if shared["expected_loss"] is None else f"{shared['expected_loss']:.2f}"
        cells = [number_text(even["base_unit"]), percent(even["goal_probability"]),
                 percent(shared["goal_probability"]), adds, f"{even['expected_loss']:.2f}", loss]
        marks = [rule for rule, row in (("even money", even), ("la partage", shared)) if row["best"]]
        if shared["not_solved"] is not None:
            cells[2] = "not solved"
        rows.append(cells + ([f"<- best at {' and '.join(marks)}"] if marks else []))
    widths = [max([len(h)] + [len(r[i]) for r in rows if len(r) >= len(headers)]) for i, h in enumerate(headers)]
    lines = ["  " + "  ".join(h.rjust(w) for h, w in zip(headers, widths))]
    for cells in rows:
        if len(cells) == 2:
            lines.append("  " + cells[0].rjust(widths[0]) + "  " + cells[1])
        else:
            lines.append("  " + "  ".join(v.rjust(w) for v, w in zip(cells, widths))
                         + (f"  {cells[-1]}" if len(cells) > len(headers) else ""))
    return lines


def _json_row(row, seconds_per_spin, horizon=None, within=False) -> str:
    import json

    spins = row["expected_spins"]
    record = {
        "base_unit": _json_number(row["base_unit"]),
        "admissible": row["admissible"],
        "refused_by": row["refused_by"],
        "best": row["best"],
        "stake": _json_number(row["stake"]),
        "not_solved": row["not_solved"],
        "goal_probability": row["goal_probability"],
        "expected_spins": spins,
        "expected_staked": row["expected_staked"],
        "expected_loss": row["expected_loss"],
        "expected_seconds": None if spins is None else spins * seconds_per_spin,
    }
    if within:
        record.update(within_json(horizon))
    return json.dumps(record, allow_nan=False)


def _best_line(rows, percent, currency, rule="") -> str:
    if not any(row["admissible"] for row in rows):
        return (f"No candidate is admissible{rule}: each is above the goal, the starting balance or the loss limit, "
                f"or its stake rounds to 0; the plug-in's search would return the first, "
                f"{money_text(rows[0]['base_unit'], currency)}, at 0%.")
    best = next(row for row in rows if row["best"])
    return (f"Best base unit{rule}: {money_text(best['base_unit'], currency)}, goal probability "
            f"{percent(best['goal_probability'])} (exact)")


def _confidence(z: float) -> str:
    """The confidence of an interval of z standard deviations, in percent (1.96: 95%)."""
    return f"{100 * math.erf(z / math.sqrt(2)):.3g}%"


def _report(args, results: Results, out) -> None:
    initial_balance, goal, max_loss = args.initial_balance, args.goal, args.max_loss
    currency = args.currency
    rules = _rules(args)
    money_values = (f"Starting balance {money_text(initial_balance, currency)}, goal {money_text(goal, currency)}, "
                    f"loss limit {money_text(max_loss, currency)}")
    seconds_per_spin = args.seconds_per_spin if args.seconds_per_spin is not None else demo_seconds_per_spin()
    exact_values = [p for p, _ in results.base.values()]
    exact_values += [row["goal_probability"] for rows in results.plans.values() for row in rows]
    percent = Percent(exact_values)
    if (args.base_unit is not None or args.candidates is not None) and not args.json:
        if args.compare:
            rule_text = "even money (a zero loses the stake) and la partage (a zero gives half the stake back)"
        else:
            rule_text = "a zero gives half the stake back" if args.la_partage else "a zero loses the stake"
        print(f"{money_values}; {rule_text}.", file=out)

    if results.base and not args.json:
        unit = money_text(args.base_unit, currency)
        if args.compare:
            (even, even_spins), (shared, shared_spins) = results.base[False], results.base[True]
            print(f"Base unit {unit}: goal probability {percent(even)} at even money, {percent(shared)} with "
                  f"la partage (exact); expected spins {even_spins:.2f} and {shared_spins:.2f}", file=out)
        else:
            exact, spins = results.base[args.la_partage]
            print(f"Base unit {unit}: goal probability {percent(exact)} (exact), expected spins {spins:.2f} "
                  f"({duration_text(spins * seconds_per_spin)} at the table)", file=out)
        if results.base_horizon is not None:
            print(_within_line(results.base_horizon), file=out)

    if results.plans:
        if args.json:
            horizons = results.horizons.get(args.la_partage)
            for index, row in enumerate(results.plans[args.la_partage]):
                print(_json_row(row, seconds_per_spin, horizons[index] if horizons else None,
                                within=args.within is not None), file=out)
        elif args.candidates is not None:
            if args.compare:
                print(_best_line(results.plans[False], percent, currency, " at even money"), file=out)
                print(_best_line(results.plans[True], percent, currency, " with la partage"), file=out)
                print("Even money and la partage side by side: exact goal probabilities, and the expected loss, "
                      "the house edge times the total staked.", file=out)
                for line in _compared_table(results.plans[False], results.plans[True], percent, currency):
                    print(line, file=out)
            else:
                rows = results.plans[args.la_partage]
                print(_best_line(rows, percent, currency), file=out)
                print(f"Session plan: exact expectations, the time at {number_text(seconds_per_spin)} seconds a "
                      f"spin; the loss is the house edge times the total staked, {_loss_rule(args.la_partage)}.",
                      file=out)
                horizons = results.horizons.get(args.la_partage)
                if horizons is not None:
                    budget = next((h for h in horizons if h is not None), None)
                    if budget is not None:
                        print(f"Within {budget_text(budget)}: the sessions that reached the goal (won), the loss "
                              f"limit (lost) or are still playing, and the median and 90th percentile of a "
                              f"session's length.", file=out)
                within_percent = None if horizons is None else _within_percent(horizons)
                for line in _plan_table(rows, seconds_per_spin, percent, currency, horizons, within_percent):
                    print(line, file=out)
                if any(row["not_solved"] is not None for row in rows):
                    print(f"Not solved: {CHANGES}.", file=out)
        if results.reliability is not None:
            print(results.reliability, file=out)
        if args.plot is not None:
            _plot(args, results, money_values)
            print(f"Plot written to {args.plot}", file=sys.stderr if args.json else out)

    if results.interval is not None:
        low, high = results.interval
        line = (f"Estimate of {args.runs} runs: {args.successes * 100 / args.runs:.1f}% "
                f"({low * 100:.1f} to {high * 100:.1f}, {_confidence(args.z)} interval)")
        if results.base:
            exact = results.base[False if args.compare else args.la_partage][0]
            line += f", exact {percent(exact)}" + (" at even money" if args.compare else "")
        print(line, file=out)


def _within_percent(horizons) -> Percent:
    """Shares of sessions to one decimal (a small one as a small value): a player's figures."""
    return Percent(least=1)


def _within_line(horizon) -> str:
    percent = _within_percent([horizon])
    median = horizon["median_seconds"]
    length = (f"median session {duration_text(median)} ({horizon['median_spins']} spins)" if median is not None
              else "median session beyond the spins followed")
    return (f"Within {budget_text(horizon)}: won {percent(horizon['goal_reached'])}, lost "
            f"{percent(horizon['loss_limit_reached'])}, still playing {percent(horizon['still_playing'])}; "
            f"{length}")


def _plot(args, results: Results, money_values: str) -> None:
    rules = "\neven money and la partage side by side" if args.compare else (", la partage" if args.la_partage else "")
    title = f"Exact session plan: {money_values[0].lower()}{money_values[1:]}{rules}"
    main_rule = False if args.compare else args.la_partage
    base_unit = estimate = None
    if results.base:
        base_unit = (args.base_unit, results.base[main_rule][0])
        if results.interval is not None:
            low, high = results.interval
            estimate = (args.successes / args.runs, low, high,
                        f"sampled estimate, {args.runs} runs ({_confidence(args.z)} interval)")
    try:
        plot_session_plan(args.plot, results.plans[main_rule], title, args.plot_format, currency=args.currency,
                          partage_rows=results.plans.get(True) if args.compare else None, base_unit=base_unit,
                          estimate=estimate, mark_best=args.candidates is not None, horizon=results.plot_horizon)
    except OSError as error:
        raise OSError(f"cannot write the plot {args.plot}: {error.strerror or error}") from None
    except Exception as error:  # a format matplotlib lists but cannot draw here (pgf without TeX)
        raise RuntimeError(f"cannot draw the plot as {args.plot_format}: {error}") from None


def main(argv: Sequence[str] | None = None) -> int:
    if sys.stdout is None:
        error_line(PROG, "error: standard output is closed: there is nowhere to print the odds "
                         "(give it a file, a pipe or /dev/null)")
        return OUTPUT_FAILED
    with guarded_stdout(keep_going=False):
        try:
            return _main(argv)
        except OutputFailed as failure:
            error_line(PROG, f"error: cannot write to standard output: {failure}")
            return OUTPUT_FAILED
        except BrokenPipeError:
            return pipe_closed()


def _main(argv) -> int:
    parser = _parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as stop:
        if not stop.code:
            sys.stdout.flush()  # the help: whether standard output took it shows here
        raise
    _check(args, parser)
    check_loss_limit(parser, args.initial_balance, args.max_loss, balance_option="--initial-balance")
    try:
        results = _compute(args)  # a value without an exact answer is told before anything is printed
        _report(args, results, sys.stdout)
        sys.stdout.flush()
    except (ValueError, TypeError, RuntimeError, OSError) as error:
        if isinstance(error, BrokenPipeError):
            raise
        error_line(PROG, f"error: {error}")
        return 2
    except KeyboardInterrupt:
        error_line(PROG, "interrupted")
        return 130
    return 0
