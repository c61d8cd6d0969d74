"""The money options' rules, one table run against both commands: chromatrail-demo and chromatrail-odds."""

import argparse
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
    ("balance", "100000000000000000000.01", "too many digits for an amount: '100000000000000000000.01'"),
    ("stake", "0.001", "a base unit whose stake (rounded to 2 decimals) is more than 0, not '0.001'"),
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
    assert done.stderr.splitlines()[-1] == f"{command}: error: argument {option}: {error}"
    assert done.stdout == "" and not (tmp_path / "out").exists()


@pytest.mark.parametrize("command", COMMANDS)
def test_a_loss_limit_above_the_balance_is_refused_by_both_commands(tmp_path, command):
    done = run(tmp_path, command, balance="40", **{"max-loss": "40.01"})
    assert done.returncode == 2, done.stdout + done.stderr
    balance = COMMANDS[command]["options"]["balance"]
    assert done.stderr.splitlines()[-1] == (f"{command}: error: --max-loss may not exceed {balance}: "
                                            "the casino does not lend")
    assert done.stdout == "" and not (tmp_path / "out").exists()


def test_the_odds_command_takes_the_smallest_amounts_and_a_loss_limit_of_the_whole_balance(tmp_path):
    done = run(tmp_path, "chromatrail-odds", balance="0.05", goal="0.01", **{"max-loss": "0.05"},
               **{"base-unit": "0.01"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("Starting balance 0.05, goal 0.01, loss limit 0.05;")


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
    assert "Best base unit 1:" in done.stdout
