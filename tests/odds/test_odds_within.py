"""chromatrail-odds --within: the session plan within a budget of time, the search's reliability
line, and the picture of the sessions against time."""

import json

import pytest

import chromatrail_odds as odds
from chromatrail_odds_cli import main, session_plan_figure
from chromatrail_odds_cli.session_time import within_value

MONEY = ["--initial-balance", "100", "--goal", "50", "--max-loss", "100"]
CANDIDATES = ["--candidates", "1", "2", "5", "10", "25", "50"]


def output(capsys, *args):
    status = main(list(args))
    out, err = capsys.readouterr()
    return status, out.splitlines(), err


def test_plan_within_an_hour_adds_the_session_in_time(capsys):
    status, lines, err = output(capsys, *MONEY, *CANDIDATES, "--within", "1h")
    assert (status, err) == (0, "")
    assert lines[3].startswith("Within 1:00:00 (102 spins): the sessions that reached the goal (won)")
    assert lines[4].split()[-6:] == ["won", "lost", "playing", "median", "90th", "pct"]
    five = lines[7].split()
    assert five[0] == "5" and five[-5:] == ["24.3%", "8.0%", "67.7%", "1:32:10", "4:14:20"]
    h = odds.session_horizon(10, 100, 50, 100, seconds=3600, seconds_per_spin=35)
    ten = lines[8].split()
    assert ten[-5:-2] == [f"{100 * h[k]:.1f}%" for k in ("goal_reached", "loss_limit_reached", "still_playing")]
    r = odds.search_reliability([1, 2, 5, 10, 25, 50], 100, 50, 100)
    assert lines[11] == (f"The plug-in's own search (1000 sampled runs of even money per candidate) picks the exact "
                         f"best 50 with {100 * r['best_picked']:.1f}%, another candidate with "
                         f"{100 * r['best_missed']:.1f}%; its expected shortfall is "
                         f"{r['expected_shortfall_points']:.2f} points.")


@pytest.mark.parametrize("budget", ["102", "1h", "60m", "60min", "0.5h30m", "3600s", "59m30s"])
def test_a_budget_in_spins_or_in_time_at_the_pace(capsys, budget):
    status, lines, _ = output(capsys, *MONEY, "--base-unit", "5", "--within", budget)
    assert status == 0
    assert lines[2].endswith("won 24.3%, lost 8.0%, still playing 67.7%; median session 1:32:10 (158 spins)")


def test_json_carries_the_same_keys(capsys):
    status, lines, _ = output(capsys, *MONEY, *CANDIDATES, "--within", "1h", "--json")
    assert status == 0
    rows = [json.loads(line) for line in lines]
    h = odds.session_horizon(5, 100, 50, 100, seconds=3600, seconds_per_spin=35)
    five = rows[2]
    for key in ("goal_reached", "loss_limit_reached", "still_playing", "median_spins", "median_seconds",
                "p90_spins", "p90_seconds"):
        assert five[key] == h[key]
    assert five["within_spins"] == 102


@pytest.mark.parametrize("text", ["", "1x", "h", "-5", "1h-", "1e3", "2000000"])
def test_bad_budgets_are_one_usage_line(capsys, text):
    with pytest.raises(SystemExit) as stop:
        main([*MONEY, "--base-unit", "5", "--within", text])
    assert stop.value.code == 2
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 1 and err[0].startswith("chromatrail-odds: error: argument --within: ")


@pytest.mark.parametrize("args, error", [
    (["--within", "1h", "--runs", "10", "--successes", "3"], "--within needs --base-unit or --candidates"),
    ([*MONEY, *CANDIDATES, "--within", "1h", "--compare"], "--within adds to the plan of one rule"),
])
def test_within_is_refused_where_it_has_no_plan(capsys, args, error):
    with pytest.raises(SystemExit) as stop:
        main(args)
    assert stop.value.code == 2
    assert error in capsys.readouterr().err


def test_plot_gains_the_sessions_against_time(tmp_path, capsys):
    path = tmp_path / "plan.png"
    status, _, _ = output(capsys, *MONEY, *CANDIDATES, "--within", "1h", "--plot", str(path))
    assert status == 0 and path.read_bytes().startswith(b"\x89PNG")
    rows = odds.session_plan([5], 100, 50, 100)
    budget = odds.session_horizon(5, 100, 50, 100, seconds=3600, seconds_per_spin=35)
    drawn = odds.session_horizon(5, 100, 50, 100, spins=436, seconds_per_spin=35)
    figure = session_plan_figure(rows, "plan", horizon=(drawn, budget))
    in_time = figure.axes[2]
    assert in_time.get_xlabel() == "time at the table (hours)"
    assert [t.get_text() for t in in_time.get_legend().get_texts()] == [
        "goal reached (won)", "still playing", "loss limit reached"]
    assert in_time.texts[0].get_text() == "within 1:00:00:\nwon 24.3%\nplaying 67.7%\nlost 8.0%"


def test_within_value_reads_spins_and_times():
    assert within_value("102").spins == 102
    assert within_value("1h30m").seconds == 5400
    assert within_value("2.5h").seconds == 9000
