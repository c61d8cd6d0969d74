"""Plays Chromatrail once at the simulated Spinward casino, end to end.

Registers the strategy in a sample host page, estimates the goal probability, searches the best
base unit among the table's candidates, plays a live run with it at a table paced in virtual time,
and checks the strategy's final balance against the casino's own ledger.
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import sys
from decimal import Decimal, InvalidOperation
from pathlib import Path

from spinward_sim import HOST_MODULES, money
from spinward_sim.host import OUTBOX, RECORDS_CSV, SERIES_CSV, SimHost, install
from spinward_sim.table import CATALOGUE

SAMPLE_PAGE = Path(__file__).resolve().parent / "sample_page" / "index.html"
ANCHOR = '<option value="Orvanta">Orvanta</option> '
OPTION_LINE = " " * 44 + '<option value="Chromatrail">Chromatrail</option>'
STRATEGY = "Chromatrail"


def money_value(text: str):
    """A money amount with at most two decimals, as the host passes it: int when whole, else float."""
    try:
        amount = Decimal(text)
    except InvalidOperation:
        raise argparse.ArgumentTypeError(f"not an amount: {text!r}") from None
    if not amount.is_finite() or amount != amount.quantize(Decimal("0.01")):
        raise argparse.ArgumentTypeError(f"an amount with at most two decimals, not {text!r}")
    return int(amount) if amount == amount.to_integral_value() else float(amount)


def positive_money(text: str):
    value = money_value(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"a positive amount, not {text!r}")
    return value


def describe(rules) -> str:
    parts = [f"chips {', '.join(money.text(c) for c in rules.chips)}", f"colour maximum {money.text(rules.colour_maximum)}"]
    parts.append("la partage (half the stake back on zero)" if rules.la_partage else "even money, zero loses")
    if rules.name == "Instant Roulette":
        parts.append("the player starts each spin; the first colour is drawn at random")
    return ", ".join(parts)


def parse_args(argv):
    tables = "; ".join(f"{name}: {describe(rules)}" for name, rules in CATALOGUE.items())
    parser = argparse.ArgumentParser(
        prog="chromatrail-demo",
        description="Play Chromatrail once at the simulated Spinward casino: register it in a sample host page, "
                    "estimate its goal probability, search the best base unit and play a live run with it, "
                    "then check the final balance against the casino's ledger.",
        epilog="Money values take at most two decimals. Exit status 0 when the casino's ledger equals the "
               "strategy's final balance, 1 when they differ. Set CHROMATRAIL_FROM_ADDR to choose the report's "
               "sender address.",
    )
    parser.add_argument("--seed", type=int, default=2026, help="seed of the table's wheel and of the practice "
                        "wheel of the estimates (default: %(default)s)")
    parser.add_argument("--table", default="European Roulette", choices=list(CATALOGUE),
                        help=f"the table to play (default: %(default)s). {tables}")
    parser.add_argument("--balance", type=positive_money, default=100, help="starting balance, deposited at the "
                        "casino (default: %(default)s)")
    parser.add_argument("--goal", type=money_value, default=25, help="profit to reach above the starting balance "
                        "(default: %(default)s)")
    parser.add_argument("--max-loss", type=positive_money, default=50, help="loss limit below the starting balance, "
                        "at most the starting balance (default: %(default)s)")
    parser.add_argument("--base-unit", type=positive_money, default=2, help="base unit of the first goal "
                        "probability estimate (default: %(default)s)")
    parser.add_argument("--play-base-unit", type=positive_money, default=None, help="play this base unit instead of "
                        "the one the search finds")
    parser.add_argument("--to", default="player@example.com", help="recipient of the report e-mail "
                        "(default: %(default)s)")
    parser.add_argument("--light", type=float, default=10.0, help="seconds of table time for which the table's "
                        "light is on when the run starts (default: %(default)s)")
    parser.add_argument("--output", type=Path, default=Path("demo-output"), help="folder for the page, the CSV "
                        "files, the outbox and the graph (default: %(default)s)")
    parser.add_argument("--no-window", action="store_true", help="never open the graph window; the graph is saved "
                        "as a PNG either way")
    args = parser.parse_args(argv)
    if args.max_loss > args.balance:
        parser.error("--max-loss may not exceed --balance: the casino does not lend")
    return args


def register(output: Path) -> tuple[Path, int | None]:
    """Registers the strategy in a fresh copy of the sample page, found through sys._MEIPASS."""
    page = output / "index.html"
    shutil.copyfile(SAMPLE_PAGE, page)
    if "Add_strategy_Chromatrail" in sys.modules:
        raise RuntimeError("Add_strategy_Chromatrail was imported before: it registers once per process")
    sys._MEIPASS = str(output.resolve())
    try:
        import Add_strategy_Chromatrail  # noqa: F401  (the import registers the strategy)
    finally:
        del sys._MEIPASS
    lines = page.read_text(encoding="utf-8").splitlines()
    for number, line in enumerate(lines[:-1], start=1):
        if ANCHOR in line and lines[number] == OPTION_LINE:
            return page, number + 1
    return page, None


def import_strategy(host: SimHost):
    """Imports Chromatrail bound to the simulated host modules, with the table's clock as its `time`."""
    for name in ("Spinward", "Percentages", "Live_Graph"):
        loaded = sys.modules.get(name)
        if loaded is not None and not os.path.dirname(getattr(loaded, "__file__", "") or "") == HOST_MODULES:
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
    """A percentage as the strategy returned it (48.7, 58.0, 100.0)."""
    return f"{value}%"


def main(argv=None) -> int:
    args = parse_args(argv)
    output = args.output
    output.mkdir(parents=True, exist_ok=True)
    random.seed(args.seed)  # the interpreter's generator, which draws the first colour on "Instant Roulette"
    host = SimHost(output, seed=args.seed, light_seconds=args.light,
                   show_window=False if args.no_window else None)
    host.deposit(args.balance)
    table = args.table
    print(f"Chromatrail demo at {host.casino}, table {table!r}, seed {args.seed}: starting balance {args.balance} "
          f"{host.currency}, goal +{args.goal}, loss limit {args.max_loss}")

    page, line = register(output)
    if line is None:
        print(f"Registration: the Chromatrail option is NOT below Orvanta in {page}")
    else:
        print(f"Registration: {page} holds the Chromatrail option at line {line}, below Orvanta")

    chromatrail = import_strategy(host)
    odds = odds_module()

    estimate = chromatrail.Chromatrail_Percentage(args.base_unit, args.balance, args.goal, args.max_loss)
    line = f"Goal probability with base unit {args.base_unit}: estimate {percent(estimate)}"
    if odds is not None:
        low, high = odds.wilson_interval(round(estimate * 10), 1000)
        exact = odds.goal_probability(args.base_unit, args.balance, args.goal, args.max_loss)
        line += f" ({100 * low:.1f} to {100 * high:.1f}), exact {100 * exact:.2f}%"
    print(line)

    candidates = host.get_base_units(host.casino, table, host.currency)
    best, best_percentage = chromatrail.Chromatrail_Optimal_Base_Unit(host.casino, table, host.currency,
                                                                      args.balance, args.goal, args.max_loss)
    line = (f"Optimal base unit among the table's candidates {', '.join(map(str, candidates))}: {best} "
            f"({percent(best_percentage)})")
    if odds is not None:
        exact_best, exact_probability = odds.optimal_base_unit(candidates, args.balance, args.goal, args.max_loss)
        line += f"; exact best {exact_best} ({100 * exact_probability:.2f}%)"
    print(line)

    base_unit = best if args.play_base_unit is None else args.play_base_unit
    at = host.table(table)
    rules = at.rules
    print(f"Live run with base unit {base_unit} at {table} ({describe(rules)}):")
    if host.show_window:
        print("  (the graph window follows the run and stays open until you close it)")
    chromatrail.Chromatrail_Strategy(host.casino, table, host.currency, base_unit, args.balance, args.goal,
                                     args.max_loss, None, args.to, host.version, True)

    record = host.records[-1]
    final, outcome, duration = record[6], record[7], record[8]
    settled = host.series[-2][-1]
    print(f"Outcome: {outcome} after {settled} spins played (the casino counts {at.spins_played} spins with chips), "
          f"table time {duration}")
    staked = -sum(e.cents for e in host.ledger.statement if e.what.startswith("chip"))
    paid = sum(e.cents for e in host.ledger.statement if e.cents > 0 and e.what != "deposit")
    refunds = sum(1 for e in host.ledger.statement if e.what.startswith("la partage"))
    print(f"Final balance: {final} {host.currency}; the casino's ledger: {money.text(host.ledger.balance)} "
          f"({money.text(staked)} staked, {money.text(paid)} paid out"
          f"{f', {refunds} la partage refunds' if rules.la_partage else ''})")
    difference = money.strategy_minus_casino(final, host.ledger.balance)
    if difference == 0:
        print("Ledger check: the casino's ledger equals the strategy's final balance")
    else:
        print(f"Ledger check: DIFFERENT: the strategy's balance is {difference:+} {host.currency} off the casino's")
    if host.divergence is not None:
        d = host.divergence
        print(f"  the books first differed at spin {d.spin}: the strategy held {d.told}, the casino "
              f"{money.text(d.casino_cents)}")
    print(f"Stored record: {' | '.join(map(str, record))}")
    print(f"Graph:   {host.graphs[-1].png_path if host.graphs else 'none'}")
    print(f"CSV:     {output / RECORDS_CSV}, {output / SERIES_CSV}")
    print(f"E-mail:  {host.mails[-1] if host.mails else 'none'} (outbox {output / OUTBOX})")
    print(f"Page:    {page}")
    return 0 if difference == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
