"""The chromatrail-odds command."""

import json
import os
import struct
import subprocess
import sys
import sysconfig

import pytest

import chromatrail_odds as odds
from chromatrail_odds_cli import demo_seconds_per_spin, main, number_text, plot_session_plan

MONEY = ["--initial-balance", "100", "--goal", "50", "--max-loss", "100"]


def command():
    name = "chromatrail-odds.exe" if sys.platform == "win32" else "chromatrail-odds"
    path = os.path.join(sysconfig.get_path("scripts"), name)
    assert os.path.exists(path), "the console script is installed with the package"
    return path


def run(*args):
    return subprocess.run([command(), *args], capture_output=True, text=True, timeout=120)


def test_command_prints_exact_values_plan_and_interval():
    result = run(*MONEY, "--base-unit", "5", "--candidates", "1", "2", "5", "10", "25", "50", "100",
                 "--runs", "1000", "--successes", "473")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    p = odds.goal_probability(5, 100, 50, 100)
    spins = odds.expected_spins(5, 100, 50, 100)
    best, best_p = odds.optimal_base_unit([1, 2, 5, 10, 25, 50, 100], 100, 50, 100)
    assert lines[0] == "Starting balance 100, goal 50, loss limit 100; a zero loses the stake."
    assert lines[1] == f"Base unit 5: goal probability {p * 100:.2f}% (exact), expected spins {spins:.2f}"
    assert lines[2] == f"Best base unit {best}: goal probability {best_p * 100:.2f}% (exact)"
    assert lines[3] == ("Session plan: exact expectations, the time at 35 seconds a spin; the loss is the house "
                        "edge times the total staked, 1/37 of every stake.")
    assert lines[4].split("  ") == ["", "base unit", "goal probability", "expected spins", "expected staked",
                                    "expected loss", "expected time"]
    assert lines[5:12] == [
        "          1             6.67%         3329.82          3329.82          90.00       32:22:24",
        "          2            24.57%         1168.10          2336.20          63.14       11:21:23",
        "          5            47.96%          207.67          1038.37          28.06        2:01:09",
        "         10            57.36%           51.63           516.25          13.95        0:30:07",
        "         25            63.00%            8.13           203.25           5.49        0:04:45",
        "         50            64.85%            2.02           100.88           2.73        0:01:11  <- best",
        "        100             0.00%  not admissible: above the goal",
    ]
    assert lines[12:] == ["Estimate of 1000 runs: 47.3% (44.2 to 50.4), exact 47.96%"]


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
    table = lines[header + 1:]
    assert len(table) == len(candidates)
    reasons = {0.001: "not admissible: its stake rounds to 0, not above 0",
               150: "not admissible: above the starting balance", 101: "not admissible: above the starting balance"}
    for line, row, candidate in zip(table, rows, candidates):
        cells = line.split()
        assert cells[0] == str(candidate)
        assert cells[1] == f"{row['goal_probability'] * 100:.2f}%"
        if candidate in reasons:
            assert line.endswith(reasons[candidate])
            continue
        seconds = round(row["expected_spins"] * 12.5)
        assert cells[2:6] == [f"{row['expected_spins']:.2f}", f"{row['expected_staked']:.2f}",
                              f"{row['expected_loss']:.2f}",
                              f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"]
        assert cells[6:] == (["<-", "best"] if row["best"] else [])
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
    assert lines[1] == f"Best base unit 1: goal probability {p * 100:.2f}% (exact)"
    assert lines[-2].split()[:2] == ["0.001", "0.00%"]
    assert lines[-2].endswith("0.00%  not admissible: its stake rounds to 0, not above 0")
    assert lines[-1].endswith("<- best") and lines[-1].split()[:2] == ["1", f"{p * 100:.2f}%"]


@pytest.mark.parametrize(
    "args, echoed",
    [
        (["--initial-balance", "1e9", "--goal", "50.0", "--max-loss", "1E2", "--base-unit", "5.00"],
         ["Starting balance 1000000000, goal 50, loss limit 100;", "Base unit 5: "]),
        (["--initial-balance", "100.50", "--goal", "0.5e2", "--max-loss", "100", "--candidates", "2.50", "1e1"],
         ["Starting balance 100.5, goal 50, loss limit 100;", "Best base unit 10: ", "\n        2.5  ",
          "\n         10  "]),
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
     (-3, "-3"), (123456789.01, "123456789.01"), (2.675, "2.675"), (True, "1")],
)
def test_number_text(value, text):
    assert number_text(value) == text


def test_la_partage_flag_changes_the_odds(capsys):
    assert main([*MONEY, "--base-unit", "5", "--la-partage"]) == 0
    out = capsys.readouterr().out
    p = odds.goal_probability(5, 100, 50, 100, la_partage=True)
    assert "a zero gives half the stake back" in out
    assert f"goal probability {p * 100:.2f}% (exact)" in out


def test_interval_alone_needs_no_money(capsys):
    assert main(["--runs", "1000", "--successes", "487"]) == 0
    low, high = odds.wilson_interval(487, 1000)
    assert capsys.readouterr().out == f"Estimate of 1000 runs: 48.7% ({low * 100:.1f} to {high * 100:.1f})\n"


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
        (["--plot", "x.png", *MONEY, "--base-unit", "5"], "--plot needs --candidates"),
        (["--json", *MONEY, "--base-unit", "5"], "--json needs --candidates"),
        (["--seconds-per-spin", "3", *MONEY, "--base-unit", "5"], "--seconds-per-spin needs --candidates"),
        (["--json", *MONEY, "--candidates", "5", "--base-unit", "5"], "--json prints the session plan"),
        (["--json", *MONEY, "--candidates", "5", "--runs", "4", "--successes", "2"], "--json prints the session plan"),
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
    assert captured.out.startswith("Starting balance 100")
    assert captured.err == "chromatrail-odds: interrupted\n"


def test_module_entry_runs_the_command():
    result = subprocess.run([sys.executable, "-m", "chromatrail_odds_cli", "--runs", "4", "--successes", "2"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0 and result.stdout.startswith("Estimate of 4 runs: 50.0% (")
