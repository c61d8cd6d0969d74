"""The demo end to end, in a child interpreter, on a temporary folder: its summary and its files."""

import csv
import email
import email.policy
import os
import re
import subprocess
import sys

import pytest

from spinward_sim.demo import ANCHOR, OPTION_LINE
from spinward_sim.host import REPORT_FIELDS

OUTCOMES = {"Won", "Lost", "Tied", "Table Limit"}
SMALL = ["--balance", "20", "--goal", "5", "--max-loss", "10", "--base-unit", "1"]
FROM_ADDR = "desk@chromatrail.example"


def run_demo(tmp_path, *args, extra_path=None, timeout=300):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "MPLBACKEND", "PYTHONPATH")}
    env["CHROMATRAIL_FROM_ADDR"] = FROM_ADDR
    if extra_path:
        env["PYTHONPATH"] = str(extra_path)
    output = tmp_path / "out"
    done = subprocess.run([sys.executable, "-m", "spinward_sim.demo", "--output", str(output), *args], cwd=tmp_path,
                          env=env, capture_output=True, text=True, timeout=timeout)
    return done, output


def summary(stdout, label):
    (line,) = [line for line in stdout.splitlines() if line.startswith(label)]
    return line[len(label):].strip()


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as file:
        return list(csv.reader(file))


@pytest.fixture(scope="module")
def default_run(tmp_path_factory):
    tmp_path = tmp_path_factory.mktemp("demo")
    done, output = run_demo(tmp_path, "--seed", "11", "--table", "French Roulette", *SMALL)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout, output


def test_the_page_has_the_option_below_orvanta(default_run):
    stdout, output = default_run
    lines = (output / "index.html").read_text(encoding="utf-8").splitlines()
    (at,) = [i for i, line in enumerate(lines) if ANCHOR in line]
    assert lines[at].endswith(ANCHOR) and lines[at + 1] == OPTION_LINE
    assert sum(OPTION_LINE in line for line in lines) == 1
    assert f"at line {at + 2}, below Orvanta" in stdout


def test_the_record_holds_the_nine_values_of_the_run(default_run):
    stdout, output = default_run
    header, row = read_csv(output / "run_records.csv")
    assert len(header) == len(row) == 9
    assert row == summary(stdout, "Stored record:").split(" | ")
    date, casino, strategy, base_unit, initial_balance, goal, balance, outcome, total_time = row
    assert re.fullmatch(r"\d\d/\d\d/\d{4}", date) and casino == "Spinward Demo Casino" and strategy == "Chromatrail"
    assert (initial_balance, goal) == ("20", "5") and outcome in OUTCOMES
    assert re.fullmatch(r"\d+:\d\d:\d\d", total_time)
    assert f"with base unit {base_unit} at French Roulette" in stdout
    assert summary(stdout, "Final balance:").startswith(f"{balance} EUR")
    series_header, series = read_csv(output / "balance_series.csv")
    spins, balances = series[2].split(), series[3].split()
    assert series_header == ["run", "points", "spins", "balances"] and series[:2] == ["1", str(len(spins))]
    assert spins == [str(i) for i in range(len(spins))] and len(balances) == len(spins)
    assert balances[0] == "20" and balances[-1] == balance


def test_the_mail_is_a_standard_message_with_the_eleven_report_values(default_run):
    stdout, output = default_run
    (path,) = (output / "outbox").glob("*.eml")
    assert str(path) in stdout
    message = email.message_from_bytes(path.read_bytes(), policy=email.policy.default)
    assert message["To"] == "player@example.com" and message["From"] == FROM_ADDR
    report = dict(line.split(": ", 1) for line in message.get_content().splitlines()[2:])
    assert list(report) == list(REPORT_FIELDS)
    record = read_csv(output / "run_records.csv")[1]
    assert report == {
        "Casino": record[1], "Table": "French Roulette", "Recipient": "player@example.com", "Result": record[7],
        "Currency": "EUR", "Base unit": record[3], "Initial balance": record[4], "Final balance": record[6],
        "Goal": record[5], "Total time": record[8], "Strategy": "Chromatrail",
    }


def test_the_graph_is_a_png_of_the_balance_series(default_run):
    import matplotlib.image
    import numpy

    stdout, output = default_run
    png = output / "live_stats.png"
    assert summary(stdout, "Graph:") == str(png)
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    image = matplotlib.image.imread(png)
    assert image.shape[:2] == (500, 900)
    line_colour = numpy.array([0x1F, 0x77, 0xB4]) / 255  # the balance line
    assert (numpy.abs(image[:, :, :3] - line_colour).max(axis=2) < 0.02).sum() > 200


@pytest.mark.parametrize("table, seed", [
    ("European Roulette", 1),
    ("European Roulette", 2),
    ("French Roulette", 3),
    ("French Roulette", 4),
    ("Instant Roulette", 5),
    ("Instant Roulette", 6),
])
def test_the_casino_ledger_equals_the_strategy_balance(tmp_path, table, seed):
    done, output = run_demo(tmp_path, "--seed", str(seed), "--table", table, "--light", "0",
                            "--balance", "60", "--goal", "30", "--max-loss", "40", "--play-base-unit", "1")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Ledger check: the casino's ledger equals the strategy's final balance" in done.stdout
    assert "first differed" not in done.stdout
    played = re.search(r"after (\d+) spins played \(the casino counts (\d+) spins with chips\)", done.stdout)
    assert played[1] == played[2] and int(played[1]) >= 10  # one stake per spin, each settled once
    assert "[Spinward]" not in done.stdout  # no light, no notice
    refunds = re.search(r"(\d+) la partage refunds", done.stdout)
    assert (table == "French Roulette") == (refunds is not None) and (refunds is None or int(refunds[1]) > 0)


def test_a_base_unit_the_chips_cannot_make_shows_the_difference(tmp_path):
    done, _ = run_demo(tmp_path, "--seed", "3", "--light", "0", *SMALL, "--play-base-unit", "2.67")
    assert done.returncode == 1, done.stdout + done.stderr
    assert "Ledger check: DIFFERENT" in done.stdout
    told, casino = re.search(r"the books first differed at spin 2: the strategy held ([\d.]+), the casino ([\d.]+)",
                             done.stdout).groups()
    assert abs(float(told) - float(casino)) == pytest.approx(0.67)  # a stake of 2.67 booked, 2.00 in chips


def test_the_light_wait_gives_its_notice_without_waiting(tmp_path):
    done, output = run_demo(tmp_path, "--seed", "8", *SMALL, "--light", "30")
    assert done.returncode == 0, done.stdout + done.stderr
    notices = [line for line in done.stdout.splitlines() if line.startswith("[Spinward]")]
    assert len(notices) == 3 and "muted" in notices[0]  # one mute, two spoken notices


def test_exact_odds_are_printed_beside_the_estimates_when_available(tmp_path):
    odds = tmp_path / "odds"
    odds.mkdir()
    (odds / "chromatrail_odds.py").write_text(
        "def goal_probability(base_unit, initial_balance, goal, max_loss, *, la_partage=False):\n"
        "    return 0.4796\n"
        "def optimal_base_unit(candidates, initial_balance, goal, max_loss, *, la_partage=False):\n"
        "    return candidates[-1], 0.5123\n"
        "def wilson_interval(successes, n, z=1.96):\n"
        "    assert n == 1000\n"
        "    return (successes - 31) / n, (successes + 31) / n\n", encoding="utf-8")
    done, _ = run_demo(tmp_path, "--seed", "3", "--light", "0", *SMALL, extra_path=odds)
    assert done.returncode == 0, done.stdout + done.stderr
    estimate = summary(done.stdout, "Goal probability with base unit 1:")
    value = float(re.match(r"estimate ([\d.]+)%", estimate)[1])
    assert estimate == f"estimate {value}% ({value - 3.1:.1f} to {value + 3.1:.1f}), exact 47.96%"
    assert re.search(r"candidates 1, 2, 3, 4, 5, 6, 7, 10: \d+ \([\d.]+%\); exact best 10 \(51\.23%\)$",
                     done.stdout, re.M)


def test_help_describes_every_option(tmp_path):
    done = subprocess.run([sys.executable, "-m", "spinward_sim.demo", "--help"], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0
    text = " ".join(done.stdout.split())
    for option in ("--seed", "--table", "--balance", "--goal", "--max-loss", "--base-unit", "--play-base-unit",
                   "--to", "--light", "--output", "--no-window", "Instant Roulette: chips",
                   "French Roulette: chips 1.00, 2.00, 5.00, 10.00, colour maximum 20.00, la partage"):
        assert option in text


@pytest.mark.parametrize("args, error", [
    (["--balance", "10", "--max-loss", "20"], "may not exceed --balance"),
    (["--goal", "1.005"], "at most two decimals"),
    (["--table", "Mini Roulette"], "invalid choice"),
])
def test_wrong_options_are_refused(tmp_path, args, error):
    done, output = run_demo(tmp_path, *args)
    assert done.returncode == 2 and error in done.stderr and not output.exists()
