"""The chromatrail-odds command."""

import os
import struct
import subprocess
import sys
import sysconfig

import pytest

import chromatrail_odds as odds
from chromatrail_odds_cli import main, plot_goal_probability

MONEY = ["--initial-balance", "100", "--goal", "50", "--max-loss", "100"]


def command():
    name = "chromatrail-odds.exe" if sys.platform == "win32" else "chromatrail-odds"
    path = os.path.join(sysconfig.get_path("scripts"), name)
    assert os.path.exists(path), "the console script is installed with the package"
    return path


def run(*args):
    return subprocess.run([command(), *args], capture_output=True, text=True, timeout=120)


def test_command_prints_exact_values_search_and_interval():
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
    assert "   50   64.85%  <- best" in lines
    assert "  100    0.00%  (not admissible)" in lines
    assert lines[-1] == "Estimate of 1000 runs: 47.3% (44.2 to 50.4), exact 47.96%"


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
    assert png_size(target) == (800, 480)


def test_plot_marks_the_best_candidate(tmp_path):
    from matplotlib.image import imread

    def red_columns(best_index):
        target = tmp_path / f"best{best_index}.png"
        plot_goal_probability(target, [1, 2, 5], [0.3, 0.5, 0.4], best_index, [True, True, True], "title")
        image = imread(target)
        r, g, b = image[..., 0], image[..., 1], image[..., 2]
        red = (r > 0.75) & (g < 0.3) & (b < 0.3)  # tab:red is (0.84, 0.15, 0.16)
        columns = red.nonzero()[1]
        assert len(columns) > 100
        return columns.mean()  # mostly the star and its label; the legend's star is small

    # The star and its label sit at the best candidate: further right for a later one.
    assert red_columns(0) < red_columns(1) < red_columns(2)


@pytest.mark.parametrize(
    "args, message",
    [
        (["--plot", "x.png", *MONEY, "--base-unit", "5"], "--plot needs --candidates"),
        (["--base-unit", "5"], "--initial-balance, --goal and --max-loss are needed"),
        (["--runs", "10"], "--runs and --successes go together"),
        ([], "nothing to compute"),
        ([*MONEY, "--base-unit", "nan"], "not a finite number"),
        ([*MONEY, "--base-unit", "five"], "not a number"),
    ],
)
def test_usage_errors(args, message):
    result = run(*args)
    assert result.returncode == 2
    assert message in result.stderr


@pytest.mark.parametrize(
    "args, message",
    [
        (["--runs", "10", "--successes", "11"], "cannot exceed"),
    ],
)
def test_refused_values(args, message):
    result = run(*args)
    assert result.returncode == 2
    assert result.stderr.startswith("chromatrail-odds: error: ") and message in result.stderr


def test_module_entry_runs_the_command():
    result = subprocess.run([sys.executable, "-m", "chromatrail_odds_cli", "--runs", "4", "--successes", "2"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0 and result.stdout.startswith("Estimate of 4 runs: 50.0% (")
