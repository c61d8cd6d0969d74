"""chromatrail-odds: exact odds of the Chromatrail money management on the command line.

Prints the exact goal probability and expected number of spins of a base unit, the session plan
of a list of candidate base units (goal probability, expected spins, total staked, loss and time
at the table of each, the best one marked), and the Wilson interval of a sampled estimate; with
--json, the plan as JSON lines; with --plot, the goal probability and the expected loss against
the base unit, drawn in the format that the file's suffix names.
"""

from __future__ import annotations

import argparse
import io
import json
import math
import os
import sys
from decimal import Decimal
from typing import Sequence

import chromatrail_odds
from chromatrail_odds_cli.console import (OUTPUT_FAILED, PIPE_CLOSED, OutputFailed, Parser, error_line,
                                          guarded_stdout, pipe_closed)
from chromatrail_odds_cli.options import (MAX_SECONDS, base_unit_value, check_loss_limit, clock_time, count_value,
                                          number_value, positive_money, run_count, seconds_value, shown, z_value)

__all__ = ["demo_seconds_per_spin", "main", "number_text", "plot_session_plan"]

PROG = "chromatrail-odds"

# The table the demo plays by default; its pace is the default time of a spin.
DEMO_TABLE = "European Roulette"

USAGE = f"""\
{PROG} --initial-balance X --goal X --max-loss X [--base-unit X] [--candidates X [X ...]]
                        [--la-partage] [--seconds-per-spin S] [--json] [--plot FILE]
                        [--runs N --successes K [--z Z]]
       {PROG} --runs N --successes K [--z Z]"""

EPILOG = (
    "Exit status: 0 when everything asked for was computed and written; 2 for a usage error or a value "
    "without an exact answer (one line on standard error says which; what was printed before it stays); "
    f"{OUTPUT_FAILED} when standard output is closed or cannot take what is printed (a full disk); "
    f"130 when interrupted; {PIPE_CLOSED}, quietly, when the reader of standard output goes away (a pipe into head)."
)

# Why the search does not estimate a candidate, by the test that refused it.
REFUSALS = {
    "goal": "above the goal",
    "initial_balance": "above the starting balance",
    "max_loss": "above the loss limit",
}


def number_text(value) -> str:
    """A number in one canonical form: plain digits, no exponent, no trailing zeros, no ".0"
    (1e9 is "1000000000", 2.50 is "2.5", 1e-07 is "0.0000001"); a float stands for the
    decimal its shortest repr shows."""
    if isinstance(value, float):
        if not math.isfinite(value):
            return repr(value)
        value = Decimal(repr(value))
    elif not isinstance(value, (int, Decimal)):
        return str(value)
    if value == 0:
        return "0"
    if isinstance(value, int):
        return str(int(value))  # also for bool and other int subclasses
    return format(value.normalize(), "f")


def _json_number(value):
    """The number for JSON in the same canonical form: an int when whole, else the float."""
    if value is None or isinstance(value, bool):
        return value
    if isinstance(value, int):
        return int(value)
    if not math.isfinite(value):
        return None
    return int(value) if value.is_integer() else value


def _percent(fraction: float, digits: int = 2) -> str:
    return f"{fraction * 100:.{digits}f}%"


def _duration(seconds: float) -> str:
    return clock_time(round(seconds))


def demo_seconds_per_spin() -> float:
    """One spin of the demo's table: its betting window and the spin until the number shows."""
    from spinward_sim.table import CATALOGUE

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
    required = parser.add_argument_group(
        "required arguments (with --base-unit or --candidates), in the table's currency"
    )
    required.add_argument("--initial-balance", type=positive_money, metavar="X", help="starting balance")
    required.add_argument("--goal", type=positive_money, metavar="X", help="profit to reach")
    required.add_argument("--max-loss", type=positive_money, metavar="X", help="loss limit")
    money = parser.add_argument_group("what to compute")
    money.add_argument("--base-unit", type=base_unit_value, metavar="X", help="stake of every spin: its exact odds")
    money.add_argument(
        "--candidates", type=number_value, nargs="+", metavar="X",
        help="candidate base units, in the host's order: the session plan, the best one marked",
    )
    parser.add_argument("--la-partage", action="store_true", help="a zero gives half the stake back")
    plan = parser.add_argument_group("session plan")
    plan.add_argument(
        "--seconds-per-spin", type=seconds_value(0, MAX_SECONDS, above=True), metavar="S",
        help="seconds at the table per spin, for the expected time (default: the pace of the demo's "
        f"{DEMO_TABLE} table, {number_text(demo_seconds_per_spin())})",
    )
    plan.add_argument("--json", action="store_true", help="print the plan as JSON lines, one object per candidate")
    plan.add_argument(
        "--plot", metavar="FILE",
        help="draw the goal probability and the expected loss against the base unit; the suffix names "
        "the format (png, pdf, svg, ...: those matplotlib writes)",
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


def plot_session_plan(path, rows, title, file_format="png") -> None:
    """Draws the goal probability (percent) and the expected loss of the plan's rows against the
    base unit, the best one marked (rows that were not solved are left out), and writes the figure to `path` in `file_format`. The figure
    is drawn in memory first: a failure leaves no file behind."""
    from matplotlib.figure import Figure

    rows = [row for row in rows if row["not_solved"] is None]  # no value to draw
    xs = [float(row["base_unit"]) for row in rows]
    labels = [number_text(row["base_unit"]) for row in rows]
    inside = [i for i, row in enumerate(rows) if row["admissible"]]
    outside = [i for i, row in enumerate(rows) if not row["admissible"]]
    best = next(i for i, row in enumerate(rows) if row["best"])
    probabilities = [row["goal_probability"] * 100 for row in rows]

    figure = Figure(figsize=(8, 7), dpi=100)
    top, bottom = figure.subplots(2, 1, sharex=True)
    top.plot([xs[i] for i in inside], [probabilities[i] for i in inside], color="tab:blue", linewidth=1.2, zorder=1)
    top.scatter([xs[i] for i in inside], [probabilities[i] for i in inside], color="tab:blue", s=28, zorder=2,
                label="exact goal probability")
    if outside:
        top.scatter([xs[i] for i in outside], [probabilities[i] for i in outside], facecolors="none",
                    edgecolors="tab:gray", s=28, zorder=2, label="not admissible (0%)")
    bx, by = xs[best], probabilities[best]
    top.scatter([bx], [by], marker="*", color="tab:red", s=220, zorder=3, label=f"best: {labels[best]} ({by:.2f}%)")
    top.annotate(f"best {labels[best]}\n{by:.2f}%", (bx, by), textcoords="offset points", xytext=(10, 8),
                 color="tab:red")
    top.set_ylabel("goal probability (%)")
    top.set_ylim(bottom=-2, top=max(100.0 if max(probabilities) > 90 else max(probabilities) * 1.2, 1.0))
    top.set_title(title)
    top.legend(loc="best", fontsize="small")

    losses = [rows[i]["expected_loss"] for i in inside]
    bottom.plot([xs[i] for i in inside], losses, color="tab:orange", linewidth=1.2, zorder=1)
    bottom.scatter([xs[i] for i in inside], losses, color="tab:orange", s=28, zorder=2, label="exact expected loss")
    if rows[best]["admissible"]:
        bottom.scatter([bx], [rows[best]["expected_loss"]], marker="*", color="tab:red", s=220, zorder=3)
    bottom.set_ylabel("expected loss")
    bottom.set_xlabel("base unit")
    bottom.set_ylim(bottom=0)
    if inside:
        bottom.legend(loc="best", fontsize="small")

    if all(x > 0 for x in xs) and len(xs) > 1 and max(xs) / min(xs) > 20:
        bottom.set_xscale("log")
    if len(xs) <= 12:
        bottom.set_xticks(xs, labels, minor=False)
        bottom.minorticks_off()
    for axes in (top, bottom):
        axes.grid(True, alpha=0.3)
    figure.tight_layout()
    image = io.BytesIO()
    figure.savefig(image, format=file_format)
    with open(path, "wb") as f:
        f.write(image.getvalue())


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
        parser.error("--runs and --successes go together")
    if args.runs is not None and args.successes > args.runs:
        parser.error(f"--successes {args.successes} is more than --runs {args.runs}: "
                     "at most every run reaches the goal")
    for option, given in (("--plot", args.plot), ("--json", args.json), ("--seconds-per-spin", args.seconds_per_spin)):
        if given not in (None, False) and args.candidates is None:
            parser.error(f"{option} needs --candidates")
    if args.json and (args.base_unit is not None or args.runs is not None):
        parser.error("--json prints the session plan of --candidates only: leave out --base-unit and --runs")
    if not needs_money and args.runs is None:
        parser.error("nothing to compute: give --base-unit, --candidates, or --runs with --successes")
    if args.plot is not None:
        args.plot_format = _plot_format(parser, args.plot)


def _loss_rule(la_partage: bool) -> str:
    if la_partage:
        return "(stake - refund) / 37 a spin, the refund round(0.5 * stake, 2) as the live run pays it"
    return "1/37 of every stake"


def _plan_table(rows, seconds_per_spin) -> list[str]:
    headers = ["base unit", "goal probability", "expected spins", "expected staked", "expected loss", "expected time"]
    cells = []
    for row in rows:
        probability = row["goal_probability"]
        first = [number_text(row["base_unit"]), "-" if probability is None else _percent(probability)]
        if row["not_solved"] is not None:
            cells.append([number_text(row["base_unit"]), "-", f"not solved: {row['not_solved']}"])
        elif row["admissible"]:
            cells.append(first + [f"{row['expected_spins']:.2f}", f"{row['expected_staked']:.2f}",
                                  f"{row['expected_loss']:.2f}", _duration(row["expected_spins"] * seconds_per_spin)])
        else:
            refused_by = row["refused_by"]
            why = REFUSALS.get(refused_by) or f"its stake rounds to {number_text(row['stake'])}, not above 0"
            cells.append(first + [f"not admissible: {why}"])
    # A row that is not admissible, or was not solved, has its reason in place of the last four columns.
    widths = [max([len(h)] + [len(c[i]) for c in cells if len(c) == len(headers) or i < 2])
              for i, h in enumerate(headers)]
    lines = ["  " + "  ".join(h.rjust(w) for h, w in zip(headers, widths))]
    for row, c in zip(rows, cells):
        text = "  ".join(v.rjust(w) for v, w in zip(c[:len(headers)], widths))
        if len(c) < len(headers):
            text = "  ".join(v.rjust(w) for v, w in zip(c[:2], widths)) + "  " + c[2]
        lines.append("  " + text + ("  <- best" if row["best"] else ""))
    return lines


def _json_row(row, seconds_per_spin) -> str:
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
    return json.dumps(record, allow_nan=False)


def _report(args, out) -> None:
    initial_balance, goal, max_loss = args.initial_balance, args.goal, args.max_loss
    la_partage = args.la_partage
    money_text = (f"Starting balance {number_text(initial_balance)}, goal {number_text(goal)}, "
                  f"loss limit {number_text(max_loss)}")
    if (args.base_unit is not None or args.candidates is not None) and not args.json:
        rules = "a zero gives half the stake back" if la_partage else "a zero loses the stake"
        print(f"{money_text}; {rules}.", file=out)

    exact = None
    if args.base_unit is not None:
        exact = chromatrail_odds.goal_probability(args.base_unit, initial_balance, goal, max_loss,
                                                  la_partage=la_partage)
        spins = chromatrail_odds.expected_spins(args.base_unit, initial_balance, goal, max_loss,
                                                la_partage=la_partage)
        print(f"Base unit {number_text(args.base_unit)}: goal probability {_percent(exact)} (exact), "
              f"expected spins {spins:.2f}", file=out)

    if args.candidates is not None:
        rows = chromatrail_odds.session_plan(args.candidates, initial_balance, goal, max_loss, la_partage=la_partage)
        seconds_per_spin = args.seconds_per_spin
        if seconds_per_spin is None:
            seconds_per_spin = demo_seconds_per_spin()
        if args.json:
            for row in rows:
                print(_json_row(row, seconds_per_spin), file=out)
        else:
            best = next(row for row in rows if row["best"])
            print(f"Best base unit {number_text(best['base_unit'])}: goal probability "
                  f"{_percent(best['goal_probability'])} (exact)", file=out)
            print(f"Session plan: exact expectations, the time at {number_text(seconds_per_spin)} seconds a spin; "
                  f"the loss is the house edge times the total staked, {_loss_rule(la_partage)}.", file=out)
            for line in _plan_table(rows, seconds_per_spin):
                print(line, file=out)
        if args.plot is not None:
            title = f"Exact session plan: {money_text.lower()}" + (", la partage" if la_partage else "")
            try:
                plot_session_plan(args.plot, rows, title, args.plot_format)
            except OSError as error:
                raise OSError(f"cannot write the plot {args.plot}: {error.strerror or error}") from None
            except Exception as error:  # a format matplotlib lists but cannot draw here (pgf without TeX)
                raise RuntimeError(f"cannot draw the plot as {args.plot_format}: {error}") from None
            print(f"Plot written to {args.plot}", file=sys.stderr if args.json else out)

    if args.runs is not None:
        low, high = chromatrail_odds.wilson_interval(args.successes, args.runs, args.z)
        line = (f"Estimate of {args.runs} runs: {args.successes * 100 / args.runs:.1f}% "
                f"({low * 100:.1f} to {high * 100:.1f})")
        if exact is not None:
            line += f", exact {_percent(exact)}"
        print(line, file=out)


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
        _report(args, sys.stdout)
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
