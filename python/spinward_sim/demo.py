"""Plays Chromatrail once at the simulated Spinward casino, end to end.

Registers the strategy in a sample host page, estimates the goal probability, searches the best
base unit among the table's candidates, plays a live run with it at a table paced in virtual time,
and checks the strategy's final balance against the casino's own ledger.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import random
import sys
import tempfile
from pathlib import Path

from chromatrail_odds_cli.console import (OUTPUT_FAILED, PIPE_CLOSED, Parser, error_line, guarded_stdout,
                                          package_version, pipe_closed)
from chromatrail_odds_cli import progress
from chromatrail_odds_cli.options import (base_unit_value, check_loss_limit, positive_money, seconds_value, shown,
                                          whole_number)
from chromatrail_odds_cli.texts import Percent, duration_text, money_text, number_text
from spinward_sim import HOST_MODULES, graph, money
from spinward_sim.host import OUTBOX, RECORDS_CSV, SERIES_CSV, SimHost, StorageError, install, single_mailbox
from spinward_sim.table import CATALOGUE

SAMPLE_PAGE = Path(__file__).resolve().parent / "sample_page" / "index.html"
PAGE = "index.html"
ANCHOR = '<option value="Orvanta">Orvanta</option> '
OPTION_LINE = " " * 44 + '<option value="Chromatrail">Chromatrail</option>'
STRATEGY = "Chromatrail"
PROG = "chromatrail-demo"

# Exit statuses.
LEDGER_EQUAL = 0
LEDGER_DIFFERENT = 1
USAGE = 2  # a bad option: one line, nothing done
FILES = 3  # a file or folder of the output cannot be made or written
INTERRUPTED = 130
# With chromatrail-odds (chromatrail_odds_cli.console): OUTPUT_FAILED (4), standard output closed or
# unable to take the summary, and PIPE_CLOSED (141), its reader gone, as a shell reports SIGPIPE.

MAX_LIGHT_SECONDS = 3600
INSTALL_HINT = "pip install 'chromatrail[demo]'"


_NO_BUNDLE = object()  # sys._MEIPASS was not set


class DemoError(Exception):
    """An error the user can mend (a path that cannot be written): one line, exit status FILES."""


light_seconds = seconds_value(0, MAX_LIGHT_SECONDS)


def address(text: str) -> str:
    """One plain e-mail address (the host's rule, `single_mailbox`)."""
    try:
        return single_mailbox(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def table_name(text: str) -> str:
    if text not in CATALOGUE:
        raise argparse.ArgumentTypeError(f"no table {shown(text)} at the casino; its tables are "
                                         f"{', '.join(map(repr, CATALOGUE))}")
    return text


def output_folder(text: str) -> Path:
    if not text or "\0" in text:
        raise argparse.ArgumentTypeError(f"not a folder name: {shown(text)}")
    return Path(text)


def describe(rules) -> str:
    chips = ", ".join(number_text(money.from_cents(c)) for c in rules.chips)
    parts = [f"chips {chips}", f"colour maximum {number_text(money.from_cents(rules.colour_maximum))}"]
    parts.append("la partage (half the stake back on zero)" if rules.la_partage else "even money, zero loses")
    if rules.name == "Instant Roulette":
        parts.append("the player starts each spin; the first colour is drawn at random")
    return ", ".join(parts)


def parse_args(argv):
    tables = "; ".join(f"{name}: {describe(rules)}" for name, rules in CATALOGUE.items())
    parser = Parser(
        prog=PROG,
        description="Play Chromatrail once at the simulated Spinward casino: register it in a sample host page, "
                    "estimate its goal probability, search the best base unit and play a live run with it, "
                    "then check the final balance against the casino's ledger.",
        epilog=f"Money values are positive, with at most two decimals; the loss limit is at most the starting "
               f"balance. Exit status: {LEDGER_EQUAL} when the casino's ledger equals the strategy's final "
               f"balance, {LEDGER_DIFFERENT} when they differ, {USAGE} for a bad option, {FILES} when a file or "
               f"folder of the output cannot be made or written (the run's outcome is printed first when the "
               f"run was played), {OUTPUT_FAILED} when standard output is closed or cannot take the summary (a full "
               f"disk), {INTERRUPTED} when interrupted, {PIPE_CLOSED} when its output pipe closes. Without matplotlib ({INSTALL_HINT}) the live "
               f"run goes without its graph. Set CHROMATRAIL_FROM_ADDR to choose the report's sender address.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {package_version()}")
    parser.add_argument("--seed", type=whole_number, default=2026, help="seed of the table's wheel and of the "
                        "practice wheel of the estimates, a whole number (default: %(default)s)")
    parser.add_argument("--table", default="European Roulette", type=table_name, metavar="NAME",
                        help=f"the table to play (default: %(default)s). {tables}")
    parser.add_argument("--balance", type=positive_money, default=100, help="starting balance, deposited at the "
                        "casino (default: %(default)s)")
    parser.add_argument("--goal", type=positive_money, default=25, help="profit to reach above the starting "
                        "balance (default: %(default)s)")
    parser.add_argument("--max-loss", type=positive_money, default=50, help="loss limit below the starting balance, "
                        "at most the starting balance (default: %(default)s)")
    parser.add_argument("--base-unit", type=base_unit_value, default=2, help="base unit of the first goal "
                        "probability estimate (default: %(default)s)")
    parser.add_argument("--play-base-unit", type=base_unit_value, default=None, help="play this base unit instead of "
                        "the one the search finds")
    parser.add_argument("--to", type=address, default="player@example.com", help="recipient of the report e-mail "
                        "(default: %(default)s)")
    parser.add_argument("--light", type=light_seconds, default=10.0, help="seconds of table time, from 0 to "
                        f"{MAX_LIGHT_SECONDS}, for which the table's light is on when the run starts "
                        "(default: %(default)s)")
    parser.add_argument("--output", type=output_folder, default=Path("demo-output"), help="folder for the page, the "
                        "CSV files, the outbox and the graph (default: %(default)s)")
    parser.add_argument("--no-window", action="store_true", help="never open the graph window; the graph is saved "
                        "as a PNG either way")
    args = parser.parse_args(argv)
    check_loss_limit(parser, args.balance, args.max_loss, balance_option="--balance")
    sender = os.environ.get("CHROMATRAIL_FROM_ADDR")
    if sender:  # the plug-in reads it at the live run; empty or unset is its built-in address
        try:
            single_mailbox(sender)
        except ValueError as error:
            parser.error(f"CHROMATRAIL_FROM_ADDR: {error}")
    return args


def os_error_text(error: OSError) -> str:
    cause = error.strerror or str(error)
    return f"{error.filename}: {cause}" if error.filename is not None else cause


def prepare_output(output: Path, host: SimHost) -> None:
    """Checks before any work that the output folder is a folder that can be written, and makes it
    and the outbox."""
    try:
        if output.exists() and not output.is_dir():
            raise DemoError(f"--output {output} is a file, not a folder")
    except OSError as error:  # a name too long for the file system
        raise DemoError(f"cannot use the output folder {output}: {error.strerror or error}") from None
    try:
        output.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise DemoError(f"cannot create the output folder {output}: {error.strerror or error}") from None
    try:
        fd, probe = tempfile.mkstemp(dir=output, prefix=".chromatrail-demo-", suffix=".probe")
        os.close(fd)
        os.unlink(probe)
    except OSError as error:
        raise DemoError(f"cannot write in the output folder {output}: {error.strerror or error}") from None
    if (output / PAGE).is_dir() and not (output / PAGE).is_symlink():  # a link is replaced, never followed
        raise DemoError(f"{output / PAGE} is a folder, not a file")
    try:
        host.prepare_storage()
    except StorageError as error:
        raise DemoError(str(error)) from None
    except OSError as error:
        raise DemoError(f"cannot prepare the host's storage: {os_error_text(error)}") from None


def copy_page(page: Path) -> None:
    """A fresh copy of the sample page at `page`: written to a temporary file in the same folder and
    moved into place with os.replace, so that a reader never sees half a page and a link standing at
    `page` is replaced by the copy, its target left untouched."""
    fd, temp = tempfile.mkstemp(dir=page.parent, prefix=f".{page.name}.", suffix=".tmp")
    try:
        with open(fd, "wb") as file:
            file.write(SAMPLE_PAGE.read_bytes())
        os.chmod(temp, 0o644)
        os.replace(temp, page)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise


def register(output: Path) -> tuple[Path, int | None]:
    """Registers the strategy in a fresh copy of the sample page, found through sys._MEIPASS."""
    page = output / PAGE
    try:
        copy_page(page)
    except OSError as error:
        if error.filename is not None and os.fspath(error.filename) == os.fspath(SAMPLE_PAGE):
            raise DemoError(f"cannot read the sample page {SAMPLE_PAGE}: {error.strerror or error}") from None
        raise DemoError(f"cannot write the page {page}: {error.strerror or error}") from None
    if "Add_strategy_Chromatrail" in sys.modules:
        raise RuntimeError("Add_strategy_Chromatrail was imported before: it registers once per process")
    # Frozen, sys._MEIPASS is the bundle folder, which the freezer's importer goes on using: it is
    # set back as it was.
    bundle = getattr(sys, "_MEIPASS", _NO_BUNDLE)
    sys._MEIPASS = str(output.resolve())
    try:
        import Add_strategy_Chromatrail  # noqa: F401  (the import registers the strategy)
    finally:
        if bundle is _NO_BUNDLE:
            del sys._MEIPASS
        else:
            sys._MEIPASS = bundle
    lines = page.read_text(encoding="utf-8").splitlines()
    for number, line in enumerate(lines[:-1], start=1):
        if ANCHOR in line and lines[number] == OPTION_LINE:
            return page, number + 1
    return page, None


def import_strategy(host: SimHost):
    """Imports Chromatrail bound to the simulated host modules, with the table's clock as its `time`."""
    from spinward_sim.host import current

    # A host module already loaded is taken when it is one of the simulated host's, wherever it was
    # loaded from (a host's own copy, a frozen bundle): it calls the installed host. Another host's
    # module would take the strategy's calls away from the simulated casino.
    for name in ("Spinward", "Percentages", "Live_Graph"):
        loaded = sys.modules.get(name)
        if loaded is not None and getattr(loaded, "current", None) is not current:
            raise RuntimeError(f"another host module {name} is already loaded: {loaded!r}")
    if HOST_MODULES not in sys.path:
        sys.path.insert(0, HOST_MODULES)
    install(host)
    import Chromatrail

    # Table time instead of the wall clock: the light wait's pause and the run's duration pass on the
    # table's virtual clock, so the demo never sleeps.
    Chromatrail.time = host.clock
    return Chromatrail


def odds_module():
    try:
        import chromatrail_odds
    except ImportError:
        return None
    return chromatrail_odds


def percent(value) -> str:
    """A percentage as the strategy returned it, in the one number form (48.7%, 58%, 100%)."""
    return f"{number_text(value)}%"


def expected_work(answer) -> float | None:
    """What the odds module answers for the work ahead; None when it cannot tell (no odds module, or
    one without that callable): the progress then shows a count only."""
    try:
        return answer()
    except Exception:
        return None


@contextlib.contextmanager
def counting_spins(host: SimHost, description: str, total: float | None):
    """Progress of the plug-in's simulated runs, measured from the outside: every spin of the host's
    practice wheel is counted (on a terminal, for work that lasts; else the wheel is left alone)."""
    with progress.counted(description, total, "spin") as bar:
        if getattr(bar, "disable", True):
            yield
            return
        spin, pending = host.spin_wheel, 0

        def counted_spin():
            nonlocal pending
            pending += 1
            if pending == 4096:
                bar.update(pending)
                pending = 0
            return spin()

        host.spin_wheel = counted_spin
        try:
            yield
        finally:
            host.spin_wheel = spin


def print_estimates(chromatrail, odds, host: SimHost, args, rules):
    """The plug-in's estimate and search, which play even money, beside the exact figures: at even
    money, and on a la partage table also under its rules, with what la partage adds. Returns the
    best base unit the plug-in found."""
    money_args = (args.balance, args.goal, args.max_loss)
    currency = host.currency
    even_money = ", at even money as the plug-in's estimate plays" if rules.la_partage else ""
    partage = f"  at {rules.name}, with la partage:"

    work = expected_work(lambda: 1000 * odds.expected_spins(args.base_unit, *money_args))
    with counting_spins(host, f"{PROG}: estimate", work):
        estimate = chromatrail.Chromatrail_Percentage(args.base_unit, *money_args)
    line = f"Goal probability with base unit {money_text(args.base_unit, currency)}: estimate {percent(estimate)}"
    if odds is not None:
        low, high = odds.wilson_interval(round(estimate * 10), 1000)
        even = odds.goal_probability(args.base_unit, *money_args)
        shared = odds.goal_probability(args.base_unit, *money_args, la_partage=True) if rules.la_partage else None
        exact = Percent([even, shared])
        line += f" ({100 * low:.1f} to {100 * high:.1f}), exact {exact(even)}{even_money}"
    print(line)
    if odds is not None and rules.la_partage:
        print(f"{partage} exact {exact(shared)}{worth(shared, even, exact)}")

    candidates = host.get_base_units(host.casino, rules.name, host.currency)
    plan = expected_work(lambda: odds.session_plan(candidates, *money_args))  # the search's admissible candidates
    work = None if plan is None else 1000 * sum(row["expected_spins"] or 0 for row in plan)
    with counting_spins(host, f"{PROG}: search", work):
        best, best_percentage = chromatrail.Chromatrail_Optimal_Base_Unit(host.casino, rules.name, host.currency,
                                                                          *money_args)
    line = (f"Optimal base unit among the table's candidates {', '.join(map(number_text, candidates))} "
            f"({currency}): {number_text(best)} ({percent(best_percentage)})")
    if odds is not None:
        even_best, even = odds.optimal_base_unit(candidates, *money_args)
        if rules.la_partage:
            shared_best, shared = odds.optimal_base_unit(candidates, *money_args, la_partage=True)
        exact = Percent([even, shared] if rules.la_partage else [even])
        line += f"; exact best {number_text(even_best)} ({exact(even)}){even_money}"
    print(line)
    if odds is not None and rules.la_partage:
        print(f"{partage} exact best {number_text(shared_best)} ({exact(shared)}){worth(shared, even, exact)}")
    if odds is not None and hasattr(odds, "search_reliability"):
        print(f"  {search_reliability_text(odds.search_reliability(candidates, *money_args))}")
    return best


def search_reliability_text(reliability) -> str:
    """How often the plug-in's sampled search picks the exact best, and what it costs when it does not."""
    share = Percent([reliability["best_picked"], reliability["best_missed"]], least=1)
    best = [row for row in reliability["candidates"] if row["exact_best"]]
    named = f"the exact best {number_text(best[0]['base_unit'])}" if len(best) == 1 else "an exact best"
    return (f"reliability of the search: with {reliability['runs']} sampled runs of even money per candidate it "
            f"picks {named} with {share(reliability['best_picked'])}, another with "
            f"{share(reliability['best_missed'])}; expected shortfall {reliability['expected_shortfall_points']:.2f} "
            f"points")


def session_in_time_text(odds, base_unit, args, rules) -> str | None:
    """The base unit's sessions at the table's pace after the expected session's time: won, lost and
    still playing, with the median session length; None without the odds module."""
    if odds is None or not hasattr(odds, "session_horizon"):
        return None
    money_args = (args.balance, args.goal, args.max_loss)
    per_spin = rules.window_seconds + rules.spin_seconds
    expected = odds.expected_spins(base_unit, *money_args, la_partage=rules.la_partage)
    h = odds.session_horizon(base_unit, *money_args, spins=int(expected), seconds_per_spin=per_spin,
                             la_partage=rules.la_partage)
    share = Percent(least=1)
    median = ("beyond the spins followed" if h["median_spins"] is None
              else f"{duration_text(h['median_seconds'])} ({h['median_spins']} spins)")
    return (f"  at {number_text(per_spin)} s a spin, after the expected session of {duration_text(h['seconds'])} "
            f"({h['spins']} spins): won {share(h['goal_reached'])}, lost {share(h['loss_limit_reached'])}, "
            f"still playing {share(h['still_playing'])}; median session {median}")


def worth(with_partage, even, exact: Percent) -> str:
    """What la partage adds to an exact goal probability, in percentage points, to the decimals shown."""
    points = round(100 * with_partage, exact.decimals) - round(100 * even, exact.decimals)
    if points == 0:
        return ", the same as at even money"
    return f", {points:+.{exact.decimals}f} points for la partage"


def chips_warning(at, base_unit, currency) -> str | None:
    """Before play: why the casino will book other stakes than the strategy, when the table's chips
    cannot make the base unit's stake; None when they can (or when no spin will be played)."""
    stake = money.nearest_cents(base_unit)
    if stake > at.rules.colour_maximum:
        return None
    made = sum(chip * count for chip, count in at.split(stake).items())
    if made == stake:
        return None
    chips = ", ".join(number_text(money.from_cents(c)) for c in at.rules.chips)
    return (f"warning: the chips of {at.rules.name} ({chips} {currency}) cannot make a stake of "
            f"{money_text(money.from_cents(stake), currency)}: the casino will take "
            f"{money_text(money.from_cents(made), currency)} a spin, so its ledger will differ from the strategy's "
            f"balance; play a base unit the chips make (--play-base-unit)")


def no_spin_reason(args, base_unit, at, currency) -> str:
    """Why the live run played no spin, by the tests of its spin loop in their order."""
    stake = round(base_unit, 2)
    if stake > round(args.max_loss, 2):
        return (f"no spin was played: one lost stake of {money_text(stake, currency)} would take the balance "
                f"below the loss limit of {money_text(args.max_loss, currency)}")
    maximum = money.from_cents(at.rules.colour_maximum)
    if money.nearest_cents(base_unit) > at.rules.colour_maximum:
        return (f"no spin was played: the stake of {money_text(stake, currency)} is above the colour maximum of "
                f"{at.rules.name}, {money_text(maximum, currency)}")
    return "no spin was played: the table never opened for a bet"


def report_run(host: SimHost, at, args=None, base_unit=None):
    """What the host and the table know of the live run: the outcome, the spins (and why none was
    played), the final balance against the casino's ledger. Returns the ledger difference (None when
    no final balance is known)."""
    rules = at.rules
    currency = host.currency
    record = host.records[-1] if host.records else None
    if record is not None:
        final, outcome, duration = record[6], record[7], record[8]
        settled = host.series[-2][-1]
        print(f"Outcome: {outcome} after {settled} spins played (the casino counts {at.spins_played} spins with "
              f"chips), table time {duration}")
        if settled == 0 and args is not None:
            print(f"  {no_spin_reason(args, base_unit, at, currency)}")
    else:
        # The run ended before it stored its record: its last balance point is the host's (kept before
        # writing) or the graph's, which follows the run's own lists.
        final = spins = None
        if len(host.series) >= 2:
            spins, final = host.series[-2][-1], host.series[-1][-1]
        elif host.graphs:
            spins, final = host.graphs[-1].spins[-1], host.graphs[-1].balances[-1]
        played = "" if spins is None else f" after {spins} spins played"
        print(f"Outcome: not stored{played} (the casino counts {at.spins_played} spins with chips)")
    staked = -sum(e.cents for e in host.ledger.statement if e.what.startswith("chip"))
    paid = sum(e.cents for e in host.ledger.statement if e.cents > 0 and e.what != "deposit")
    refunds = sum(1 for e in host.ledger.statement if e.what.startswith("la partage"))
    ledger = (f"the casino's ledger: {cents_text(host.ledger.balance, currency)} ({cents_text(staked, currency)} "
              f"staked, {cents_text(paid, currency)} paid out"
              f"{f', {refunds} la partage refunds' if rules.la_partage else ''})")
    if final is None:
        print(ledger[0].upper() + ledger[1:])
        return None
    print(f"Final balance: {money_text(final, currency)}; {ledger}")
    difference = money.strategy_minus_casino(final, host.ledger.balance)
    if difference == 0:
        print("Ledger check: the casino's ledger equals the strategy's final balance")
    else:
        sign = "+" if difference > 0 else ""
        print(f"Ledger check: DIFFERENT: the strategy's balance is {sign}{number_text(difference)} {currency} off "
              f"the casino's")
    if host.divergence is not None:
        d = host.divergence
        print(f"  the books first differed at spin {d.spin}: the strategy held {number_text(d.told)}, the casino "
              f"{number_text(money.from_cents(d.casino_cents))}")
    return difference


def cents_text(cents: int, currency: str) -> str:
    return money_text(money.from_cents(cents), currency)


def print_outputs(host: SimHost, output: Path, page: Path) -> None:
    """Where the run's results landed: each file that was written, and which were not."""
    written = set(host.written)
    records, series = output / RECORDS_CSV, output / SERIES_CSV
    if records in written:
        print(f"Stored record: {' | '.join(map(str, host.records[-1]))}")
    graph_png = "none (matplotlib is not installed)"
    if host.graphs:
        graph_png = str(host.graphs[-1].png_path) if host.graphs[-1].saved else "not written"
    print(f"Graph:   {graph_png}")
    stored = [str(path) for path in (records, series) if path in written]
    missing = [path.name for path in (records, series) if path not in written]
    print(f"CSV:     {', '.join(stored) or 'none'}" + (f" ({', '.join(missing)} not written)" if missing else ""))
    print(f"E-mail:  {host.mails[-1] if host.mails else 'not written'} (outbox {output / OUTBOX})")
    print(f"Page:    {page}")


def play(args) -> int:
    output = args.output
    draws = graph.available()
    if not draws:
        say(f"notice: matplotlib is not installed: the live run goes without its graph ({INSTALL_HINT} "
            "draws it)")
    host = SimHost(output, seed=args.seed, light_seconds=args.light,
                   show_window=False if args.no_window or not draws else None)
    prepare_output(output, host)
    random.seed(args.seed)  # the interpreter's generator, which draws the first colour on "Instant Roulette"
    host.deposit(args.balance)
    host.graph_levels = {
        "goal": money.from_cents(money.to_cents(args.balance) + money.to_cents(args.goal)),
        "loss limit": money.from_cents(money.to_cents(args.balance) - money.to_cents(args.max_loss)),
    }
    table = args.table
    currency = host.currency
    print(f"Chromatrail demo at {host.casino}, table {table!r}, seed {args.seed}: starting balance "
          f"{money_text(args.balance, currency)}, goal +{money_text(args.goal, currency)}, loss limit "
          f"{money_text(args.max_loss, currency)}")

    page, line = register(output)
    if line is None:
        print(f"Registration: the Chromatrail option is NOT below Orvanta in {page}")
    else:
        print(f"Registration: {page} holds the Chromatrail option at line {line}, below Orvanta")

    chromatrail = import_strategy(host)
    at = host.table(table)
    rules = at.rules
    odds = odds_module()
    best = print_estimates(chromatrail, odds, host, args, rules)

    base_unit = best if args.play_base_unit is None else args.play_base_unit
    print(f"Live run with base unit {money_text(base_unit, currency)} at {table} ({describe(rules)}):")
    in_time = session_in_time_text(odds, base_unit, args, rules)
    if in_time is not None:
        print(in_time)
    warning = chips_warning(at, base_unit, currency)
    if warning is not None:
        say(warning)
    if host.show_window:
        print("  (the graph window follows the run and stays open until you close it)")
    work = expected_work(lambda: odds.expected_spins(base_unit, args.balance, args.goal, args.max_loss,
                                                     la_partage=rules.la_partage))
    try:
        with progress.counted(f"{PROG}: live run", work, "spin") as bar:
            at.on_settled = lambda: bar.update(1)
            try:
                chromatrail.Chromatrail_Strategy(host.casino, table, host.currency, base_unit, args.balance,
                                                 args.goal, args.max_loss, None, args.to, host.version, draws)
            finally:
                at.on_settled = None
    except BrokenPipeError:
        raise
    except OSError as error:
        # The host's storage failed: the run ended there, as the plug-in ends on a host error.
        report_run(host, at, args, base_unit)
        print_outputs(host, output, page)
        raise DemoError(f"the live run could not store its results: {os_error_text(error)} (what was written is "
                        f"listed above)") from None
    difference = report_run(host, at, args, base_unit)
    print_outputs(host, output, page)
    return LEDGER_EQUAL if difference == 0 else LEDGER_DIFFERENT


def say(line: str) -> None:
    """A line on standard error, after what is already printed on standard output."""
    error_line(PROG, line)


def main(argv=None) -> int:
    if sys.stdout is None:
        say("error: standard output is closed: there is nowhere to print the run's summary, so nothing was "
            "played (give it a file, a pipe or /dev/null)")
        return OUTPUT_FAILED
    with guarded_stdout(keep_going=True) as out:
        try:
            try:
                args = parse_args(argv)
            except SystemExit as stop:
                if not stop.code:
                    sys.stdout.flush()  # the help: whether standard output took it shows below
                    if out.failure is not None:
                        say(f"error: cannot write to standard output: {out.failure}")
                        return OUTPUT_FAILED
                raise
            status = play(args)
            sys.stdout.flush()  # a closed pipe shows here, not at exit
        except DemoError as error:
            say(f"error: {error}")
            return FILES
        except KeyboardInterrupt:
            say("interrupted")
            return INTERRUPTED
        except BrokenPipeError:
            return pipe_closed()
        if out.failure is not None:
            say(f"error: cannot write to standard output: {out.failure}; the run was played to its end and "
                f"its files are in {args.output}")
            return OUTPUT_FAILED
        return status


if __name__ == "__main__":
    sys.exit(main())
