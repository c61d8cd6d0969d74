"""The session in time for chromatrail-odds: the budget of --within, the plan's columns at that
budget, the reliability line of the plug-in's sampled search, and the picture of the sessions
won, lost and still playing against time."""

from __future__ import annotations

import argparse
import re

import chromatrail_odds
from chromatrail_odds_cli.options import shown
from chromatrail_odds_cli.texts import Percent, duration_text, number_text

__all__ = ["Within", "budget_text", "horizon_of", "reliability_line", "session_time_figure", "within_columns",
           "within_json", "within_value"]

MAX_WITHIN_SPINS = 2**20  # the odds module's longest budget, in spins
# One part of a time, "1h" or "30 min"; patterns are compiled when first used (re caches them), so that
# a start that does not need one does not pay for it.
_PART = r"(\d+(?:\.\d+)?)\s*(hours?|h|minutes?|min|m|seconds?|sec|s)\s*"
_UNIT_SECONDS = {"h": 3600, "m": 60, "s": 1}


class Within:
    """A budget: a number of spins, or seconds at the table's pace, with the text it was given as."""

    __slots__ = ("text", "spins", "seconds")

    def __init__(self, text: str, spins: int | None = None, seconds: float | None = None) -> None:
        self.text = text
        self.spins = spins
        self.seconds = seconds

    def __repr__(self) -> str:
        return f"Within(text={self.text!r}, spins={self.spins!r}, seconds={self.seconds!r})"

    def arguments(self, seconds_per_spin: float) -> dict:
        if self.spins is not None:
            return {"spins": self.spins, "seconds_per_spin": seconds_per_spin}
        return {"seconds": self.seconds, "seconds_per_spin": seconds_per_spin}


def within_value(text: str) -> Within:
    """--within: a whole number of spins ("102"), or a time in hours, minutes and seconds ("1h",
    "90m", "1h30m", "2.5h", "45s")."""
    stripped = text.strip()
    if stripped.isdigit():
        spins = int(stripped)
        if spins > MAX_WITHIN_SPINS:
            raise argparse.ArgumentTypeError(f"at most {MAX_WITHIN_SPINS} spins, not {shown(text)}")
        return Within(text=stripped, spins=spins)
    seconds = 0.0
    position = 0
    for part in re.finditer(_PART, stripped, re.IGNORECASE):
        if part.start() != position:
            break
        seconds += float(part[1]) * _UNIT_SECONDS[part[2][0].lower()]
        position = part.end()
    if not stripped or position != len(stripped):
        raise argparse.ArgumentTypeError(f"a number of spins (102) or a time (1h, 90m, 1h30m, 2.5h), not {shown(text)}")
    return Within(text=stripped, seconds=seconds)


def budget_text(horizon) -> str:
    """ "1:00:00 (102 spins)" or "102 spins (59:30)"."""
    spins = f"{horizon['spins']} spin{'s' if horizon['spins'] != 1 else ''}"
    if horizon["seconds"] is None:
        return spins
    return f"{duration_text(horizon['seconds'])} ({spins})"


def horizon_of(base_unit, money, la_partage: bool, within: Within, seconds_per_spin: float):
    return chromatrail_odds.session_horizon(base_unit, *money, la_partage=la_partage,
                                            **within.arguments(seconds_per_spin))


def _length(horizon, key: str) -> str:
    spins = horizon[f"{key}_spins"]
    if spins is None:
        return f"> {duration_text(horizon['spins_followed'] * horizon['seconds_per_spin'])}"
    return duration_text(horizon[f"{key}_seconds"])


HEADERS = ["won", "lost", "playing", "median", "90th pct"]


def within_columns(horizon, percent: Percent) -> list[str]:
    """The plan row's cells at the budget: won, lost, still playing, median and 90th percentile."""
    if horizon is None:
        return ["-"] * len(HEADERS)
    return [percent(horizon["goal_reached"]), percent(horizon["loss_limit_reached"]),
            percent(horizon["still_playing"]), _length(horizon, "median"), _length(horizon, "p90")]


def within_json(horizon) -> dict:
    """The same keys for --json (None for a candidate without a session)."""
    keys = ("goal_reached", "loss_limit_reached", "still_playing", "median_spins", "median_seconds", "p90_spins",
            "p90_seconds")
    record = {"within_spins": None if horizon is None else horizon["spins"]}
    record.update({key: None if horizon is None else horizon[key] for key in keys})
    return record


def reliability_line(candidates, money, percent: Percent) -> str:
    """The chance that the plug-in's own search, 1000 runs of even money per candidate, returns
    the exact best among these candidates, and its expected shortfall."""
    r = chromatrail_odds.search_reliability(candidates, *money)
    best = [row for row in r["candidates"] if row["exact_best"]]
    named = number_text(best[0]["base_unit"]) if len(best) == 1 else "one of the exact best"
    share = Percent([r["best_picked"], r["best_missed"]], least=1)
    return (f"The plug-in's own search ({r['runs']} sampled runs of even money per candidate) picks the exact best "
            f"{named} with {share(r['best_picked'])}, another candidate with {share(r['best_missed'])}; its "
            f"expected shortfall is {r['expected_shortfall_points']:.2f} points.")


def session_time_figure(axes, horizon, label: str, budget_spins: int, budget_seconds: float) -> None:
    """The share of sessions won, still playing and lost against time, as a stacked area, on
    `axes`, with the budget marked and its shares written beside the mark."""
    per_spin = horizon["seconds_per_spin"]
    spins = len(horizon["still_playing_by_spin"]) - 1
    in_minutes = spins * per_spin < 2 * 3600
    scale, unit = (60, "minutes") if in_minutes else (3600, "hours")
    times = [t * per_spin / scale for t in range(spins + 1)]
    won = [100 * p for p in horizon["goal_reached_by_spin"]]
    playing = [100 * p for p in horizon["still_playing_by_spin"]]
    lost = [100 * p for p in horizon["loss_limit_reached_by_spin"]]
    axes.stackplot(times, won, playing, lost, labels=["goal reached (won)", "still playing", "loss limit reached"],
                   colors=["tab:green", "lightgray", "tab:red"], alpha=0.85, step="post")
    end = times[-1] if times[-1] > 0 else 1
    at = budget_seconds / scale
    percent = Percent(least=1)
    shares = (horizon["goal_reached_by_spin"][budget_spins], horizon["still_playing_by_spin"][budget_spins],
              horizon["loss_limit_reached_by_spin"][budget_spins])
    axes.axvline(at, color="black", linestyle="--", linewidth=1.2)
    left = at > 0.6 * end
    axes.annotate(f"within {duration_text(budget_seconds)}:\nwon {percent(shares[0])}\n"
                  f"playing {percent(shares[1])}\nlost {percent(shares[2])}",
                  (at, 50), textcoords="offset points", xytext=(-6 if left else 6, 0), va="center",
                  ha="right" if left else "left", fontsize="small",
                  bbox={"boxstyle": "round", "facecolor": "white", "alpha": 0.85})
    axes.set_xlim(0, end)
    axes.set_ylim(0, 100)
    axes.set_ylabel("sessions (%)")
    axes.set_xlabel(f"time at the table ({unit})")
    axes.set_title(label, fontsize="medium")
    axes.legend(loc="lower right", fontsize="small")
    axes.grid(True, alpha=0.3)
