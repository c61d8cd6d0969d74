"""The chromatrail-odds command."""

import json
import os
import struct
import subprocess
import sys
import sysconfig
from decimal import Decimal

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import chromatrail_odds as odds
from chromatrail_odds_cli import demo_seconds_per_spin, main, number_text, plot_session_plan

MONEY = ["--initial-balance", "100", "--goal", "50", "--max-loss", "100"]
# The line under the plan on the plug-in's own sampled search (its figures: test_odds_within.py).
RELIABILITY = "The plug-in's own search (1000 sampled runs of even money per candidate) picks "


def command():
    name = "chromatrail-odds.exe" if sys.platform == "win32" else "chromatrail-odds"
    path = os.path.join(sysconfig.get_path("scripts"), name)
    assert os.path.exists(path), "the console script is installed with the package"
    return path


def run(*args):
    return subprocess.run([command(), *args], capture_output=True, text=True, timeout=120)


def shows(cell, fraction):
    """Whether a percentage cell shows `fraction` to the digits it prints ("47.96%", "1.8e-10%")."""
    number = cell.removesuffix("%")
    if "e" in number:
        return float(number) == pytest.approx(fraction * 100, rel=0.05)
    decimals = len(number.partition(".")[2])
    return abs(float(number) - fraction * 100) <= 0.5 * 10 ** -decimals * (1 + 1e-9)


def test_command_prints_exact_values_plan_and_interval():
    result = run(*MONEY, "--base-unit", "5", "--candidates", "1", "2", "5", "10", "25", "50", "100",
                 "--runs", "1000", "--successes", "473")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    p = odds.goal_probability(5, 100, 50, 100)
    spins = odds.expected_spins(5, 100, 50, 100)
    best, best_p = odds.optimal_base_unit([1, 2, 5, 10, 25, 50, 100], 100, 50, 100)
    assert lines[0] == "Starting balance 100 EUR, goal 50 EUR, loss limit 100 EUR; a zero loses the stake."
    assert lines[1] == (f"Base unit 5 EUR: goal probability {p * 100:.2f}% (exact), expected spins {spins:.2f} "
                        "(2:01:09 at the table)")
    assert lines[2] == f"Best base unit: {best} EUR, goal probability {best_p * 100:.2f}% (exact)"
    assert lines[3] == ("Session plan: exact expectations, the time at 35 seconds a spin; the loss is the house "
                        "edge times the total staked, 1/37 of every stake.")
    assert lines[4].split("  ") == ["", "base unit (EUR)", "goal probability", "expected spins",
                                    "expected staked (EUR)", "expected loss (EUR)", "expected time"]
    assert lines[5:12] == [
        "                1             6.67%         3329.82                3329.82                90.00  1 day 8:22:24",
        "                2            24.57%         1168.10                2336.20                63.14       11:21:23",
        "                5            47.96%          207.67                1038.37                28.06        2:01:09",
        "               10            57.36%           51.63                 516.25                13.95        0:30:07",
        "               25            63.00%            8.13                 203.25                 5.49        0:04:45",
        "               50            64.85%            2.02                 100.88                 2.73        0:01:11"
        "  <- best",
        "              100             0.00%  not admissible: above the goal",
    ]
    assert lines[12].startswith(RELIABILITY)
    assert lines[13:] == ["Estimate of 1000 runs: 47.3% (44.2 to 50.4, 95% interval), exact 47.96%"]


@pytest.mark.parametrize("la_partage", [False, True])
def test_plan_rows_are_the_modules_exact_values(la_partage):
    candidates = [0.5, 1, 2.004, 5, 10, 25, 50, 60, 0.001, 150, 101]
    flag = ["--la-partage"] if la_partage else []
    result = run("--initial-balance", "100", "--goal", "200", "--max-loss", "100", "--candidates",
                 *map(str, candidates), "--seconds-per-spin", "12.5", *flag)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    rows = odds.session_plan(candidates, 100, 200, 100, la_partage=la_partage)
    header = next(i for i, line in enumerate(lines) if line.strip().startswith("base unit"))
    table = lines[header + 1:-1]
    assert lines[-1].startswith(RELIABILITY)
    assert len(table) == len(candidates)
    reasons = {0.001: "not admissible: its stake rounds to 0, not above 0",
               150: "not admissible: above the starting balance", 101: "not admissible: above the starting balance"}
    for line, row, candidate in zip(table, rows, candidates):
        cells = line.split()
        assert cells[0] == str(candidate)
        assert shows(cells[1], row["goal_probability"])
        assert (float(cells[1].removesuffix("%")) == 0) == (row["goal_probability"] == 0)  # small values as small
        if candidate in reasons:
            assert line.endswith(reasons[candidate])
            continue
        assert cells[2:5] == [f"{row['expected_spins']:.2f}", f"{row['expected_staked']:.2f}",
                              f"{row['expected_loss']:.2f}"]
        days, seconds = divmod(round(row["expected_spins"] * 12.5), 86400)
        time = f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"
        if days:
            time = f"{days} {'day' if days == 1 else 'days'} {time}"
        assert line.removesuffix("  <- best").endswith(f"  {time}") and line.endswith("<- best") == row["best"]
    rule = ("(stake - refund) / 37 a spin, the refund round(0.5 * stake, 2) as the live run pays it" if la_partage
            else "1/37 of every stake")
    assert f"the time at 12.5 seconds a spin; the loss is the house edge times the total staked, {rule}." in lines[2]


def test_json_lines_are_the_plan():
    candidates = ["1e1", "2.50", "5", "0.001", "100"]
    result = run(*MONEY, "--la-partage", "--json", "--candidates", *candidates)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    records = [json.loads(line) for line in lines]
    rows = odds.session_plan([10.0, 2.5, 5, 0.001, 100], 100, 50, 100, la_partage=True)
    pace = demo_seconds_per_spin()
    assert [r["base_unit"] for r in records] == [10, 2.5, 5, 0.001, 100]
    assert '"base_unit": 10,' in lines[0] and '"stake": 10,' in lines[0]
    for record, row in zip(records, rows):
        assert list(record) == [*row, "expected_seconds"]
        for key in ("admissible", "refused_by", "best", "goal_probability", "expected_spins", "expected_staked",
                    "expected_loss"):
            assert record[key] == row[key], key
        assert record["stake"] == row["stake"]
        spins = row["expected_spins"]
        assert record["expected_seconds"] == (None if spins is None else spins * pace)
    assert [r["refused_by"] for r in records] == [None, None, None, "stake", "goal"]
    assert [r["best"] for r in records] == [True, False, False, False, False]


def test_default_pace_is_the_demo_tables():
    from spinward_sim.demo import parse_args
    from spinward_sim.table import CATALOGUE

    rules = CATALOGUE[parse_args([]).table]
    assert demo_seconds_per_spin() == rules.window_seconds + rules.spin_seconds
    assert f"the time at {number_text(demo_seconds_per_spin())} seconds a spin" in run(
        *MONEY, "--candidates", "5").stdout


def test_the_search_skips_what_the_plug_in_skips(capsys):
    assert main(["--initial-balance", "100", "--goal", "10", "--max-loss", "50", "--candidates", "0.001", "1"]) == 0
    lines = capsys.readouterr().out.splitlines()
    p = odds.goal_probability(1, 100, 10, 50)
    assert lines[1] == f"Best base unit: 1 EUR, goal probability {p * 100:.2f}% (exact)"
    assert lines[-3].split()[:2] == ["0.001", "0.00%"]
    assert lines[-3].endswith("0.00%  not admissible: its stake rounds to 0, not above 0")
    assert lines[-2].endswith("<- best") and lines[-2].split()[:2] == ["1", f"{p * 100:.2f}%"]
    assert lines[-1].startswith(RELIABILITY + "the exact best 1 with 100.0%")


@pytest.mark.parametrize(
    "args, echoed",
    [
        (["--initial-balance", "1e9", "--goal", "50.0", "--max-loss", "1E2", "--base-unit", "5.00"],
         ["Starting balance 1000000000 EUR, goal 50 EUR, loss limit 100 EUR;", "Base unit 5 EUR: "]),
        (["--initial-balance", "100.50", "--goal", "0.5e2", "--max-loss", "100", "--candidates", "2.50", "1e1",
          "--currency", "USD"],
         ["Starting balance 100.5 USD, goal 50 USD, loss limit 100 USD;", "Best base unit: 10 USD, ",
          "\n              2.5  ", "\n               10  "]),
    ],
)
def test_numbers_are_echoed_in_one_canonical_form(capsys, args, echoed):
    assert main(args) == 0
    out = capsys.readouterr().out
    for text in echoed:
        assert text in out
    assert "e+" not in out and ".0," not in out and ".0 " not in out


@pytest.mark.parametrize(
    "value, text",
    [(1e9, "1000000000"), (5.0, "5"), (2.5, "2.5"), (0.1, "0.1"), (1e-07, "0.0000001"), (-0.0, "0"), (0, "0"),
     (-3, "-3"), (123456789.01, "123456789.01"), (2.675, "2.675"), (True, "1"), (Decimal("2.50"), "2.5"),
     (Decimal("1E+3"), "1000"), (Decimal("-0.00"), "0"), (1e23, "100000000000000000000000")],
)
def test_number_text(value, text):
    assert number_text(value) == text


# A whole float below 2**53 is written as its int, without the decimal module: the same text as the
# decimal of its repr, which every other float is written from.
@settings(max_examples=500, deadline=None)
@given(st.floats(allow_nan=False, allow_infinity=False)
       | st.integers(-2**54, 2**54).map(float)
       | st.sampled_from([2.0**53 - 1, 2.0**53, -(2.0**53), 2.0**53 + 2, 1e15, 1e16, 1e22, 5e-324]))
def test_number_text_of_a_float_is_the_decimal_of_its_repr(value):
    exact = Decimal(repr(value))
    assert number_text(value) == ("0" if exact == 0 else format(exact.normalize(), "f"))


def test_la_partage_flag_changes_the_odds(capsys):
    assert main([*MONEY, "--base-unit", "5", "--la-partage"]) == 0
    out = capsys.readouterr().out
    p = odds.goal_probability(5, 100, 50, 100, la_partage=True)
    assert "a zero gives half the stake back" in out
    assert f"goal probability {p * 100:.2f}% (exact)" in out


def test_interval_alone_needs_no_money(capsys):
    assert main(["--runs", "1000", "--successes", "487"]) == 0
    low, high = odds.wilson_interval(487, 1000)
    assert capsys.readouterr().out == (f"Estimate of 1000 runs: 48.7% ({low * 100:.1f} to {high * 100:.1f}, "
                                       "95% interval)\n")


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
    return struct.unpack(">II", head[16:24])


def test_plot_is_written(tmp_path):
    target = tmp_path / "odds.png"
    result = run(*MONEY, "--candidates", "0.5", "1", "2", "5", "10", "20", "25", "50", "100", "--plot", str(target))
    assert result.returncode == 0, result.stderr
    assert f"Plot written to {target}" in result.stdout
    assert png_size(target) == (800, 700)


@pytest.mark.parametrize(
    "name, head",
    [("plan.svg", b"<?xml"), ("plan.pdf", b"%PDF"), ("plan.PNG", b"\x89PNG"), ("plan.eps", b"%!PS-Adobe")],
)
def test_plot_format_comes_from_the_suffix(tmp_path, name, head):
    target = tmp_path / name
    result = run(*MONEY, "--candidates", "1", "5", "100", "--plot", str(target))
    assert result.returncode == 0, result.stderr
    assert target.read_bytes().startswith(head)


@pytest.mark.parametrize(
    "name, message",
    [
        ("x.txt", "matplotlib writes no 'txt' files; it writes "),
        ("x", "the file needs a suffix that names its format ("),
        ("missing/x.png", "there is no folder "),
    ],
)
def test_plot_target_is_refused_before_any_work(tmp_path, name, message):
    target = tmp_path / name
    result = run(*MONEY, "--candidates", "5", "--plot", str(target))
    assert result.returncode == 2
    assert result.stdout == ""
    (last,) = result.stderr.splitlines()  # one line, no usage block
    assert last.startswith(f"chromatrail-odds: error: --plot {target}: ") and message in last
    assert "Traceback" not in result.stderr
    assert not target.exists()


def test_plot_that_cannot_be_drawn_leaves_no_file(tmp_path, monkeypatch, capsys):
    # A format matplotlib lists but fails to draw (pgf needs a TeX installation).
    import matplotlib.figure

    def fail(self, *args, **kwargs):
        raise RuntimeError("no TeX here")

    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", fail)
    target = tmp_path / "plan.pgf"
    assert main([*MONEY, "--candidates", "5", "--plot", str(target)]) == 2
    captured = capsys.readouterr()
    assert "<- best" in captured.out  # what was printed stays
    assert captured.err == "chromatrail-odds: error: cannot draw the plot as pgf: no TeX here\n"
    assert not target.exists()


def test_plot_marks_the_best_candidate(tmp_path):
    from matplotlib.image import imread

    def red_columns(best_index):
        target = tmp_path / f"best{best_index}.png"
        rows = odds.session_plan([1, 2, 5], 100, 50, 100)
        for i, row in enumerate(rows):
            row["best"] = i == best_index
        plot_session_plan(target, rows, "title")
        image = imread(target)
        r, g, b = image[..., 0], image[..., 1], image[..., 2]
        red = (r > 0.75) & (g < 0.3) & (b < 0.3)  # tab:red is (0.84, 0.15, 0.16)
        columns = red.nonzero()[1]
        assert len(columns) > 100
        return columns.mean()  # mostly the stars and the label; the legend's star is small

    # The stars and the label sit at the best candidate: further right for a later one.
    assert red_columns(0) < red_columns(1) < red_columns(2)


def test_help_shows_the_required_money_and_the_percent_sign():
    result = run("--help")
    assert result.returncode == 0
    text = result.stdout
    assert "95% interval" in text and "(1.96: 95%)" in text and "%%" not in text
    usage = text.split("\n\n")[0]
    assert usage.startswith("usage: chromatrail-odds --initial-balance X --goal X --max-loss X ")
    assert "[--initial-balance" not in usage and "[--goal" not in usage and "[--max-loss" not in usage
    group = text.split("required arguments (with --base-unit or --candidates)")[1].split("\n\n")[0]
    assert [line.split()[0] for line in group.splitlines()[1:]] == ["--initial-balance", "--goal", "--max-loss"]
    assert "Exit status: 0 " in text


@pytest.mark.parametrize(
    "args, message",
    [
        (["--plot", "x.png", "--runs", "4", "--successes", "2"], "--plot needs --base-unit or --candidates"),
        (["--json", "--runs", "4", "--successes", "2"], "--json needs --base-unit or --candidates"),
        (["--seconds-per-spin", "3", "--runs", "4", "--successes", "2"], "--seconds-per-spin needs --base-unit"),
        (["--compare", "--runs", "4", "--successes", "2"], "--compare needs --base-unit or --candidates"),
        (["--currency", "USD", "--runs", "4", "--successes", "2"], "--currency needs --base-unit or --candidates"),
        (["--json", *MONEY, "--candidates", "5", "--base-unit", "5"], "--json prints one plan: give --candidates, "
                                                                      "or --base-unit alone"),
        (["--json", *MONEY, "--candidates", "5", "--runs", "4", "--successes", "2"], "--json prints the exact plan"),
        (["--json", *MONEY, "--candidates", "5", "--compare"], "--json prints the exact plan only"),
        ([*MONEY, "--candidates", "5", "--compare", "--la-partage"], "argument --la-partage: not allowed with "
                                                                     "argument --compare"),
        ([*MONEY, "--candidates", "5", "--currency", "euro"], "argument --currency: a currency code of three "
                                                               "capital letters"),
        ([*MONEY, "--candidates", "5", "--seconds-per-spin", "0"], "seconds above 0, at most 3600, not '0'"),
        ([*MONEY, "--candidates", "5", "--seconds-per-spin", "inf"], "seconds above 0, at most 3600, not 'inf'"),
        (["--runs", "10", "--successes", "11"], "--successes 11 is more than --runs 10"),
        (["--base-unit", "5"], "the following arguments are required with --base-unit or --candidates: "
                               "--initial-balance, --goal, --max-loss"),
        (["--candidates", "5", "--goal", "5", "--initial-balance", "9"], "the following arguments are required "
                                                                        "with --base-unit or --candidates: --max-loss"),
        (["--runs", "10"], "--runs and --successes go together"),
        ([], "nothing to compute"),
        ([*MONEY, "--base-unit", "nan"], "not a finite number"),
        ([*MONEY, "--base-unit", "five"], "not a number"),
    ],
)
def test_usage_errors(args, message):
    result = run(*args)
    assert result.returncode == 2
    assert result.stdout == ""
    (last,) = result.stderr.splitlines()  # one line, no usage block
    assert last.startswith("chromatrail-odds: error: ") and message in last
    assert "Traceback" not in result.stderr


def test_a_closed_pipe_ends_the_command_quietly():
    read_end, write_end = os.pipe()
    os.close(read_end)  # every write into the pipe fails
    try:
        result = subprocess.run([command(), *MONEY, "--candidates", "1", "5", "--json"], stdout=write_end,
                                stderr=subprocess.PIPE, text=True, timeout=120)
    finally:
        os.close(write_end)
    assert result.returncode == 141
    assert result.stderr == ""


def test_interrupt_is_one_line(monkeypatch, capsys):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(odds, "session_plan", interrupted)
    assert main([*MONEY, "--candidates", "5"]) == 130
    captured = capsys.readouterr()
    assert captured.out == ""  # everything is computed before anything is printed
    assert captured.err == "chromatrail-odds: interrupted\n"


def test_module_entry_runs_the_command():
    result = subprocess.run([sys.executable, "-m", "chromatrail_odds_cli", "--runs", "4", "--successes", "2"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0 and result.stdout.startswith("Estimate of 4 runs: 50.0% (")


# Speaking to a player -----------------------------------------------------------------------------
@pytest.mark.parametrize("fractions, texts", [
    ([0.573648, 0.573588], ["57.365%", "57.359%"]),  # as many digits as tell the rows apart
    ([0.5736, 0.5736, 0.4796], ["57.36%", "57.36%", "47.96%"]),  # equal values need no more
    ([1.8e-12, 1.3e-6, 0.0045], ["1.8e-10%", "0.00013%", "0.45%"]),  # small values as small values
    ([2.5e-240, 0.0], ["2.5e-238%", "0.00%"]),  # 0 is 0: not admissible
    ([0.99999, 1.0], ["99.999%", "100.000%"]),
    ([1 - 1e-15], ["> 99.9999999999%"]),  # below 100, however many digits it would take
    ([None, 0.5], ["-", "50.00%"]),  # not solved
])
def test_percentages_show_the_digits_that_tell_them_apart(fractions, texts):
    from chromatrail_odds_cli.texts import Percent

    percent = Percent(fractions)
    assert [percent(f) for f in fractions] == texts


@pytest.mark.parametrize("seconds, text", [
    (0, "0:00:00"), (3599.6, "1:00:00"), (86399, "23:59:59"), (86400, "1 day 0:00:00"), (90061, "1 day 1:01:01"),
    (3597 * 3600 + 13 * 60 + 20, "149 days 21:13:20"),
])
def test_long_times_are_told_in_days(seconds, text):
    from chromatrail_odds_cli.texts import duration_text

    assert duration_text(seconds) == text


def test_tiny_goal_probabilities_are_not_shown_as_zero():
    result = run("--initial-balance", "1000", "--goal", "500", "--max-loss", "1000", "--candidates", "1", "2", "5")
    assert result.returncode == 0, result.stderr
    rows = odds.session_plan([1, 2, 5], 1000, 500, 1000)
    table = result.stdout.splitlines()[-4:-1]
    cells = [line.split()[1] for line in table]
    assert all(shows(cell, row["goal_probability"]) for cell, row in zip(cells, rows))
    assert "0.00%" not in cells and len(set(cells)) == 3
    assert cells[0] == f"{rows[0]['goal_probability'] * 100:.2g}%"  # 1.8e-10%


def test_no_admissible_candidate_is_said_in_words():
    result = run("--initial-balance", "100", "--goal", "10", "--max-loss", "50", "--candidates", "0", "-1", "20")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[1] == (
        "No candidate is admissible: each is above the goal, the starting balance or the loss limit, or its stake "
        "rounds to 0; the plug-in's search would return the first, 0 EUR, at 0%.")
    assert "<- best" not in result.stdout and "Best base unit" not in result.stdout


@pytest.mark.parametrize("args, error", [
    (["--initial-balance", "1e13", "--goal", "1", "--max-loss", "1", "--base-unit", "1"],
     "argument --initial-balance: an amount of at most 1000000000000 (1e12), not '1e13'"),
    (["--runs", "1000", "--successes", "1001"],
     "--successes 1001 is more than --runs 1000: at most every run reaches the goal, so give --successes from 0 to "
     "1000"),
    (["--initial-balance", "1000000", "--goal", "100000", "--max-loss", "1000000", "--base-unit", "5.01",
      "--la-partage"],
     "--base-unit 5.01 with la partage: its odds need 109,999,499 balances solved, more work than the exact "
     "solver takes (about a minute and a half); a smaller starting balance, goal or loss limit, or a stake of whole even cents (5 "
     "rather than 5.01), solves sooner; without --la-partage the even-money odds are exact at any size"),
    (["--initial-balance", "1000000", "--goal", "100000", "--max-loss", "1000000", "--candidates", "5.01",
      "--la-partage"],
     "--candidates: none could be solved exactly with la partage: its odds need 109,999,499 balances solved, more work"),
])
def test_errors_are_told_in_a_players_words_before_anything_is_printed(args, error):
    result = run(*args)
    assert result.returncode == 2
    assert result.stdout == ""
    (line,) = result.stderr.splitlines()
    assert line.startswith(f"chromatrail-odds: error: {error}")
    assert not any(word in line for word in ("lattice", "entries", "n (", "initial_balance"))


def test_a_candidate_not_solved_says_why_in_its_row_and_what_to_change_below():
    result = run("--initial-balance", "1000000", "--goal", "100000", "--max-loss", "1000000", "--candidates",
                 "5.01", "5", "--la-partage")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[-4].split() == ["5.01", "-", "not", "solved:", "109,999,499", "balances,", "beyond", "the", "work",
                                 "the", "exact", "solver", "takes"]
    assert lines[-3].endswith("<- best")
    assert lines[-2].startswith("Not solved: a smaller starting balance, goal or loss limit, or a stake of whole")
    assert lines[-1].startswith(RELIABILITY)


@pytest.mark.parametrize("command", ["chromatrail_odds_cli", "spinward_sim.demo"])
def test_both_commands_tell_their_version(command):
    from importlib.metadata import version

    done = subprocess.run([sys.executable, "-m", command, "--version"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0
    name = "chromatrail-odds" if command == "chromatrail_odds_cli" else "chromatrail-demo"
    assert done.stdout == f"{name} {version('chromatrail')}\n"


def test_json_of_a_base_unit_alone_is_its_plan_row():
    result = run(*MONEY, "--base-unit", "5", "--json", "--la-partage")
    assert result.returncode == 0, result.stderr
    (line,) = result.stdout.splitlines()
    (row,) = odds.session_plan([5], 100, 50, 100, la_partage=True)
    record = json.loads(line)
    assert {key: record[key] for key in row} == row


def test_even_money_and_la_partage_side_by_side():
    candidates = [1, 5, 10, 50, 100]
    result = run(*MONEY, "--compare", "--base-unit", "5", "--candidates", *map(str, candidates))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    even_rows, shared_rows = (odds.session_plan(candidates, 100, 50, 100, la_partage=rule) for rule in (False, True))
    even, shared = (odds.goal_probability(5, 100, 50, 100, la_partage=rule) for rule in (False, True))
    assert lines[0].endswith("; even money (a zero loses the stake) and la partage (a zero gives half the stake "
                             "back).")
    assert lines[1].startswith(f"Base unit 5 EUR: goal probability {even * 100:.2f}% at even money, "
                               f"{shared * 100:.2f}% with la partage (exact)")
    header = next(i for i, line in enumerate(lines) if line.strip().startswith("base unit"))
    assert lines[header].split("  ")[1:] == ["base unit (EUR)", "even money", "la partage", "la partage adds",
                                             "expected loss (EUR)", "with la partage (EUR)"]
    for line, e, s in zip(lines[header + 1:], even_rows, shared_rows):
        cells = line.split()
        if not e["admissible"]:
            assert line.endswith("not admissible: above the goal")
            continue
        assert shows(cells[1], e["goal_probability"]) and shows(cells[2], s["goal_probability"])
        assert float(cells[3]) == pytest.approx(100 * (s["goal_probability"] - e["goal_probability"]), abs=0.006)
        assert cells[5:7] == [f"{e['expected_loss']:.2f}", f"{s['expected_loss']:.2f}"]
        marks = [rule for rule, row in (("even money", e), ("la partage", s)) if row["best"]]
        assert line.endswith(f"<- best at {' and '.join(marks)}") if marks else "<-" not in line


def test_the_plot_names_its_units_and_draws_the_estimate_beside_the_exact_curve(tmp_path):
    from chromatrail_odds_cli import session_plan_figure

    rows = odds.session_plan([1, 2, 5, 10, 25, 50], 100, 50, 100)
    low, high = odds.wilson_interval(473, 1000)
    figure = session_plan_figure(rows, "title", currency="EUR", base_unit=(5, odds.goal_probability(5, 100, 50, 100)),
                                 estimate=(0.473, low, high, "sampled estimate, 1000 runs (95% interval)"))
    top, bottom = figure.axes
    assert bottom.get_xlabel() == "base unit (EUR), log scale" and bottom.get_xscale() == "log"
    assert bottom.get_ylabel() == "expected loss (EUR)" and top.get_ylabel() == "goal probability (%)"
    (bars,) = top.containers  # the estimate with its interval
    (point,) = bars.lines[0].get_ydata()
    assert point == pytest.approx(47.3)
    labels = top.get_legend_handles_labels()[1]
    assert "sampled estimate, 1000 runs (95% interval)" in labels and "base unit 5: exact 47.96%" in labels
    narrow = session_plan_figure(rows[2:4], "title", currency="USD")
    assert narrow.axes[1].get_xlabel() == "base unit (USD), linear scale"
    both = session_plan_figure(rows, "title", partage_rows=odds.session_plan([1, 2, 5, 10, 25, 50], 100, 50, 100,
                                                                              la_partage=True))
    assert {"exact goal probability at even money", "exact goal probability with la partage"} <= set(
        both.axes[0].get_legend_handles_labels()[1])


@pytest.mark.parametrize("args", [["--base-unit", "5"], ["--base-unit", "5", "--runs", "1000", "--successes", "473"],
                                  ["--compare", "--candidates", "1", "5", "50"]])
def test_plot_with_a_base_unit_alone_or_both_rules(tmp_path, args):
    target = tmp_path / "plot.png"
    result = run(*MONEY, *args, "--plot", str(target))
    assert result.returncode == 0, result.stderr
    assert png_size(target) == (800, 700)


# What the command's start does without, and what would need it. Each of these used to be imported
# on every start (the host and the metadata each cost more than the whole solve of a small plan;
# dataclasses alone, with inspect, ast and dis, about 13 ms).
LEFT_OUT = {
    "spinward_sim.host": "the simulated host (mail, storage): the demo table's pace is in its catalogue",
    "email": "the simulated host's mail",
    "importlib.metadata": "the installed package's metadata: the odds module knows its version",
    "spinward_sim.table": "the table as the casino runs it (its wheel, its ledger)",
    "random": "the simulated table's wheel",
    "dataclasses": "a few plain records",
    "inspect": "dataclasses",
    "typing": "annotations, for type checkers only",
    "json": "--json",
    "decimal": "amounts written with decimals",
    "contextlib": "the progress display of a la partage solve",
    "threading": "the progress display, on a terminal",
    "tqdm": "the progress display, on a terminal",
    "shutil": "the terminal's width, for the help",
}
STARTUP_PROBE = """
import runpy, sys
before = set(sys.modules)
sys.argv = ["chromatrail-odds", *sys.argv[1:]]
try:
    runpy.run_module("chromatrail_odds_cli", run_name="__main__")
except SystemExit:
    pass
sys.stdout.flush()
print("LOADED", *sorted(set(sys.modules) - before), file=sys.stderr)
"""


@pytest.mark.parametrize("args, needed", [
    ((*MONEY, "--base-unit", "5"), set()),
    ((*MONEY, "--base-unit", "5", "--la-partage"), {"contextlib"}),  # its progress display, off the terminal
    (("--version",), {"shutil"}),  # argparse writes the version through its help formatter
], ids=["base-unit", "la-partage", "version"])
def test_the_command_starts_without_what_it_does_not_use(args, needed):
    done = subprocess.run([sys.executable, "-c", STARTUP_PROBE, *args], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip(), "the command printed nothing"
    loaded = set(done.stderr.strip().splitlines()[-1].split()[1:])
    assert "chromatrail_odds_cli" in loaded
    unneeded = {name: why for name, why in LEFT_OUT.items() if name in loaded and name not in needed}
    assert unneeded == {}


# A currency code is three capital letters A to Z, nothing around them (not "EUR\n", "eur", "ÉUR").
@settings(max_examples=300, deadline=None)
@given(st.text(alphabet=st.sampled_from("AEUZaz \nÉİK\u212a1"), max_size=5) | st.text(max_size=4))
def test_a_currency_code_is_three_capital_letters(text):
    import argparse
    import re

    from chromatrail_odds_cli.options import currency_code

    if re.fullmatch("[A-Z]{3}", text):
        assert currency_code(text) == text
    else:
        with pytest.raises(argparse.ArgumentTypeError, match="a currency code of three capital letters"):
            currency_code(text)


# The help formatter takes the terminal's width only when it writes: the help is argparse's own.
def test_the_help_is_argparses_own_at_the_terminals_width(monkeypatch):
    import argparse

    from chromatrail_odds_cli import _parser

    helps = set()
    for columns in ("30", "80", "200"):
        monkeypatch.setenv("COLUMNS", columns)
        parser = _parser()
        ours = parser.format_help()
        parser.formatter_class = argparse.HelpFormatter
        assert ours == parser.format_help(), f"COLUMNS={columns}"
        helps.add(ours)
    assert len(helps) == 3  # each at its width


@pytest.mark.parametrize("base_unit, solves", [("5", {"session_plan": 1}),
                                               # a base unit the search skips is asked for value by value
                                               ("100", {"session_plan": 1, "goal_probability": 1, "expected_spins": 1})])
def test_a_base_unit_is_solved_once(monkeypatch, capsys, base_unit, solves):
    calls = {}
    for name in ("session_plan", "goal_probability", "expected_spins"):
        def counted(*args, _name=name, _real=getattr(odds, name), **kwargs):
            calls[_name] = calls.get(_name, 0) + 1
            return _real(*args, **kwargs)
        monkeypatch.setattr(odds, name, counted)
    assert main([*MONEY, "--base-unit", base_unit, "--la-partage"]) == 0
    assert calls == solves
    assert "goal probability" in capsys.readouterr().out
