"""The options' rules and the edges of the output, one table run against both commands:
chromatrail-demo and chromatrail-odds."""

import argparse
import csv
import os
import subprocess
import sys

import pytest

from chromatrail_odds_cli.options import base_unit_value, check_loss_limit, money_value, positive_money

# Each command with the option it names each quantity by, and arguments that are valid on their own.
COMMANDS = {
    "chromatrail-demo": {
        "run": ["-m", "spinward_sim.demo", "--light", "0"],
        "options": {"balance": "--balance", "goal": "--goal", "max-loss": "--max-loss", "base-unit": "--base-unit",
                    "stake": "--play-base-unit"},
    },
    "chromatrail-odds": {
        "run": ["-m", "chromatrail_odds_cli"],
        "options": {"balance": "--initial-balance", "goal": "--goal", "max-loss": "--max-loss",
                    "base-unit": "--base-unit", "stake": "--base-unit"},
    },
}
VALID = {"balance": "100", "goal": "25", "max-loss": "50", "base-unit": "2"}

REFUSED = [
    ("balance", "0", "a positive amount, not '0'"),
    ("balance", "-100", "a positive amount, not '-100'"),
    ("goal", "0", "a positive amount, not '0'"),
    ("goal", "-5", "a positive amount, not '-5'"),
    ("goal", "0.00", "a positive amount, not '0.00'"),
    ("max-loss", "-0.01", "a positive amount, not '-0.01'"),
    ("base-unit", "0", "a base unit whose stake (rounded to 2 decimals) is more than 0, not '0'"),
    ("base-unit", "0.004", "a base unit whose stake (rounded to 2 decimals) is more than 0, not '0.004'"),
    ("base-unit", "-2", "a base unit whose stake (rounded to 2 decimals) is more than 0, not '-2'"),
    ("base-unit", "inf", "not a finite number: 'inf'"),
    ("goal", "nan", "not a finite number: 'nan'"),
    ("balance", "inf", "not a finite number: 'inf'"),
    ("balance", "1e400", "not a finite number: '1e400'"),
    ("max-loss", "five", "not a number: 'five'"),
    ("goal", "", "not a number: ''"),
    ("balance", "100000000000000000000.01", "an amount of at most 1000000000000 (1e12), not '100000000000000000000.01'"),
    ("stake", "0.001", "a base unit whose stake (rounded to 2 decimals) is more than 0, not '0.001'"),
    ("balance", "1000000000000.01", "an amount of at most 1000000000000 (1e12), not '1000000000000.01'"),
    ("stake", "1e13", "a base unit of at most 1000000000000 (1e12), not '1e13'"),
    ("goal", "9" * 5000, "too many digits: '99999999999999999999...99999999' (5000 characters)"),
]


def run(tmp_path, command, **values):
    """The command with valid money values, some replaced; the demo writes into tmp_path/out."""
    options = COMMANDS[command]["options"]
    args = [f"{options[quantity]}={value}" for quantity, value in {**VALID, **values}.items()]
    if command == "chromatrail-demo":
        args += ["--output", str(tmp_path / "out")]
    return subprocess.run([sys.executable, *COMMANDS[command]["run"], *args], capture_output=True, text=True,
                          timeout=120)


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("quantity, value, error", REFUSED)
def test_a_money_value_is_refused_alike_by_both_commands(tmp_path, command, quantity, value, error):
    done = run(tmp_path, command, **{quantity: value})
    assert done.returncode == 2, done.stdout + done.stderr
    option = COMMANDS[command]["options"][quantity]
    assert done.stderr == f"{command}: error: argument {option}: {error}\n"  # one line, no usage block
    assert done.stdout == "" and not (tmp_path / "out").exists()


@pytest.mark.parametrize("command", COMMANDS)
def test_a_loss_limit_above_the_balance_is_refused_by_both_commands(tmp_path, command):
    done = run(tmp_path, command, balance="40", **{"max-loss": "40.01"})
    assert done.returncode == 2, done.stdout + done.stderr
    balance = COMMANDS[command]["options"]["balance"]
    assert done.stderr.splitlines() == [f"{command}: error: --max-loss may not exceed {balance}: "
                                        "the casino does not lend"]
    assert done.stdout == "" and not (tmp_path / "out").exists()


def test_the_odds_command_takes_the_smallest_amounts_and_a_loss_limit_of_the_whole_balance(tmp_path):
    done = run(tmp_path, "chromatrail-odds", balance="0.05", goal="0.01", **{"max-loss": "0.05"},
               **{"base-unit": "0.01"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("Starting balance 0.05 EUR, goal 0.01 EUR, loss limit 0.05 EUR;")


@pytest.mark.parametrize("text, value", [
    ("25", 25), ("+7", 7), ("2.5", 2.5), ("2.50", 2.5), ("0.01", 0.01), ("1e2", 100.0), ("1_000", 1000),
    (" 3 ", 3), ("-5", -5), ("0.000", 0.0),
])
def test_a_money_value_is_what_was_typed(text, value):
    parsed = money_value(text)
    assert parsed == value and type(parsed) is type(value)  # an int when written as one, as the host passes it


def test_positive_money_and_the_loss_limit_rule():
    assert positive_money("0.01") == 0.01
    with pytest.raises(argparse.ArgumentTypeError, match=r"^a positive amount, not '-0'$"):
        positive_money("-0")
    parser = argparse.ArgumentParser(prog="p")
    check_loss_limit(parser, 50, 50, balance_option="--balance")  # the whole balance may be lost
    check_loss_limit(parser, None, 80, balance_option="--balance")  # nothing to check against
    with pytest.raises(SystemExit) as stop:
        check_loss_limit(parser, 50, 50.01, balance_option="--balance")
    assert stop.value.code == 2


def test_a_base_unit_is_taken_as_the_host_passes_it():
    # More decimals than money has are the host's to pass: the stake is the rounding, 2.675 -> 2.67.
    assert base_unit_value("2.675") == 2.675 and base_unit_value("0.005") == 0.005
    assert type(base_unit_value("3")) is int


def test_candidates_the_search_skips_are_not_usage_errors(tmp_path):
    done = subprocess.run([sys.executable, "-m", "chromatrail_odds_cli", "--initial-balance", "100", "--goal", "10",
                           "--max-loss", "50", "--candidates", "0.001", "0", "-1", "1"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "Best base unit: 1 EUR," in done.stdout


# Every option of both commands against the extreme values: each is taken, or refused with one line
# that names the option and exit status 2, before anything is printed or written.
HUGE = "9" * 30
TOO_LONG = "9" * 5000  # more digits than the interpreter converts to an int
EXTREMES = ["0", "-0", "1e308", "inf", "nan", HUGE, TOO_LONG, ""]
DEMO_MONEY = {"--balance": "20", "--goal": "5", "--max-loss": "10", "--base-unit": "1"}
ODDS_MONEY = {"--initial-balance": "100", "--goal": "50", "--max-loss": "100", "--base-unit": "5"}
# command, option, the other options it is given with, and the extremes it takes with their exit status
# (anything else is refused with status 2).
EVERY_OPTION = [
    ("chromatrail-demo", "--seed", DEMO_MONEY, {"0": 0, "-0": 0, HUGE: 0}),
    ("chromatrail-demo", "--table", DEMO_MONEY, {}),
    *[("chromatrail-demo", option, DEMO_MONEY, {}) for option in DEMO_MONEY],
    ("chromatrail-demo", "--play-base-unit", DEMO_MONEY, {}),
    ("chromatrail-demo", "--to", DEMO_MONEY, {}),
    ("chromatrail-demo", "--light", DEMO_MONEY, {"0": 0, "-0": 0}),
    # Any name but the empty one is a folder; one too long for the file system is a file error (3).
    ("chromatrail-demo", "--output", DEMO_MONEY, {**{v: 0 for v in EXTREMES if v}, TOO_LONG: 3}),
    *[("chromatrail-odds", option, ODDS_MONEY, {}) for option in ODDS_MONEY],
    ("chromatrail-odds", "--candidates", ODDS_MONEY, {"0": 0, "-0": 0, "1e308": 0, HUGE: 0}),
    ("chromatrail-odds", "--seconds-per-spin", {**ODDS_MONEY, "--candidates": "5"}, {}),
    ("chromatrail-odds", "--plot", {**ODDS_MONEY, "--candidates": "5"}, {}),
    ("chromatrail-odds", "--runs", {"--successes": "0"}, {}),
    ("chromatrail-odds", "--successes", {"--runs": "10"}, {"0": 0, "-0": 0}),
    ("chromatrail-odds", "--z", {"--runs": "10", "--successes": "5"}, {}),
]


@pytest.mark.parametrize("value", EXTREMES, ids=["0", "-0", "1e308", "inf", "nan", "huge", "too-long", "empty"])
@pytest.mark.parametrize("command, option, others, taken", EVERY_OPTION,
                         ids=[f"{c[len('chromatrail-'):]}{o}" for c, o, _, _ in EVERY_OPTION])
def test_every_option_takes_or_refuses_every_extreme_value(tmp_path, command, option, others, taken, value):
    args = {**others, option: value}
    if command == "chromatrail-demo":
        args = {"--light": "0", "--output": "out", **args}
    done = subprocess.run([sys.executable, *COMMANDS[command]["run"], *(f"{k}={v}" for k, v in args.items())],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert "Traceback" not in done.stderr
    status = taken.get(value, 2)
    assert done.returncode == status, done.stdout + done.stderr
    if status == 0:
        assert done.stderr == ""
        assert "Ledger check: the casino's ledger equals" in done.stdout or command == "chromatrail-odds"
        return
    (line,) = done.stderr.splitlines()
    assert line.startswith(f"{command}: error: ") and (option in line or status == 3)
    if status == 2:
        assert done.stdout == "" and list(tmp_path.iterdir()) == []  # refused before any work


def closed_stdout(args):
    """The command line run with its standard output closed (`>&-`)."""
    return ["sh", "-c", 'exec "$0" "$@" >&-', sys.executable, *args]


SHORT_RUNS = {
    "chromatrail-demo": [*COMMANDS["chromatrail-demo"]["run"], "--balance", "20", "--goal", "5", "--max-loss", "10",
                         "--base-unit", "1", "--output", "out"],
    "chromatrail-odds": [*COMMANDS["chromatrail-odds"]["run"], "--initial-balance", "100", "--goal", "50",
                         "--max-loss", "100", "--base-unit", "5", "--candidates", "1", "5", "10"],
}


@pytest.mark.parametrize("command", COMMANDS)
def test_a_closed_standard_output_is_refused_before_any_work(tmp_path, command):
    done = subprocess.run(closed_stdout(SHORT_RUNS[command]), cwd=tmp_path, stderr=subprocess.PIPE, text=True,
                          timeout=120)
    assert done.returncode == 4
    (line,) = done.stderr.splitlines()
    assert line.startswith(f"{command}: error: standard output is closed: there is nowhere to print ")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full, a device that is always full")
@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("help", [False, True], ids=["work", "help"])
def test_a_full_standard_output_is_one_line_and_loses_nothing_written(tmp_path, command, help):
    args = [sys.executable, *COMMANDS[command]["run"], "--help"] if help else [sys.executable, *SHORT_RUNS[command]]
    with open("/dev/full", "w") as full:
        done = subprocess.run(args, cwd=tmp_path, stdout=full, stderr=subprocess.PIPE, text=True, timeout=120)
    assert done.returncode == 4
    (line,) = done.stderr.splitlines()
    assert line.startswith(f"{command}: error: cannot write to standard output: No space left on device")
    if command == "chromatrail-demo" and not help:  # the run was played to its end: every file is there
        out = tmp_path / "out"
        assert line.endswith(f"; the run was played to its end and its files are in {out.name}")
        with open(out / "run_records.csv", newline="", encoding="utf-8") as file:
            assert len(list(csv.reader(file))) == 2
        assert len(list((out / "outbox").glob("*.eml"))) == 1
        assert (out / "live_stats.png").read_bytes()[:4] == b"\x89PNG"
