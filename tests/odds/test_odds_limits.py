"""Chains at the edges of the exact solver: one beyond its size, a search that meets one, and a
long solve interrupted by Ctrl+C, or ended with its thread at the interpreter's exit."""

import json
import os
import re
import signal
import subprocess
import sys
import sysconfig
import time

import pytest

import chromatrail_odds as odds
from children import OWN_SIGNALS, ends, reaped

# Sixty million balances one cent apart with a stake of 201 cents: beyond the work of every la
# partage solve (the frontier's 6e7 x 201 x 212 multiply-adds, and the classes of 300,000 balances).
MONEY = (300_000, 300_000, 300_000)
TOO_LARGE = 2.01
NOT_SOLVED = (r"^the la partage chain has 59999799 balance states with a stake of 201 lattice steps, more than the "
              r"exact solve takes \(549755813888 units of work\)$")


def test_a_chain_beyond_the_solver_is_refused():
    with pytest.raises(ValueError, match=NOT_SOLVED):
        odds.goal_probability(TOO_LARGE, *MONEY, la_partage=True)
    # Without la partage the same base unit has a closed form (its probability below the normal range).
    assert odds.goal_probability(TOO_LARGE, *MONEY) == 0.0
    assert odds.expected_spins(TOO_LARGE, *MONEY) > 1e6


def test_search_chooses_among_the_candidates_it_solves():
    candidates = [TOO_LARGE, 5.0, 10, 20]
    with pytest.warns(RuntimeWarning) as warned:
        best, probability = odds.optimal_base_unit(candidates, *MONEY, la_partage=True)
    assert [str(w.message) for w in warned] == [
        "candidate 2.01 was not solved and is left out of the search: " + NOT_SOLVED[1:-1].replace("\\", "")]
    solved = [odds.goal_probability(c, *MONEY, la_partage=True) for c in candidates[1:]]
    assert probability == max(solved) > 0.0
    assert best is candidates[1 + solved.index(probability)]

    rows = odds.session_plan(candidates, *MONEY, la_partage=True)
    first = rows[0]
    assert first["base_unit"] is candidates[0] and first["admissible"] is True and first["refused_by"] is None
    assert first["stake"] == 2.01 and first["best"] is False
    assert first["goal_probability"] is None and first["expected_spins"] is None
    assert first["expected_staked"] is None and first["expected_loss"] is None
    assert re.match(NOT_SOLVED, first["not_solved"])
    assert [row["not_solved"] for row in rows[1:]] == [None, None, None]
    assert [row["goal_probability"] for row in rows[1:]] == solved
    assert [row["best"] for row in rows] == [c is best for c in candidates]


@pytest.mark.parametrize("candidates", [[TOO_LARGE], [TOO_LARGE, 400_000], [400_000, TOO_LARGE, 2.03]])
def test_search_without_any_solved_candidate_is_refused(candidates):
    # 400,000 is above the goal and counts as 0.0, but it was not solved either.
    for function in (odds.optimal_base_unit, odds.session_plan):
        with pytest.raises(ValueError, match=NOT_SOLVED.replace("59999799", r"\d+").replace("201", r"\d+")):
            function(candidates, *MONEY, la_partage=True)


def test_an_unsolved_candidate_does_not_take_the_first_place_at_zero():
    # 0.02 is solved, with a probability below the normal range (0.0); the best probability is
    # 0.0, and the first candidate that counts is the one above the goal.
    candidates = [TOO_LARGE, 400_000, 0.02]
    with pytest.warns(RuntimeWarning, match="^candidate 2.01 was not solved"):
        assert odds.optimal_base_unit(candidates, *MONEY, la_partage=True) == (400_000, 0.0)
    rows = odds.session_plan(candidates, *MONEY, la_partage=True)
    assert [row["best"] for row in rows] == [False, True, False]
    assert [row["goal_probability"] for row in rows] == [None, 0.0, 0.0]


# Three billion units each way: 6e11 balances one cent apart for a stake of 2 cents, whose
# classes would need m (m + 3) doubles with m = 3e11, a product beyond int64. Counted with
# overflow checks, the chain is beyond the solver's size; a stake of a million is solved.
HUGE_MONEY = (3e9, 3e9, 3e9)
HUGE_NOT_SOLVED = ("the la partage chain has 599999999998 balance states with a stake of 2 lattice steps, more "
                   "than the exact solve takes (549755813888 units of work)")


def test_sizes_beyond_int64_are_beyond_the_solver():
    rows = odds.session_plan([1_000_000, 0.02], *HUGE_MONEY, la_partage=True)
    assert [(row["not_solved"], row["best"]) for row in rows] == [(None, True), (HUGE_NOT_SOLVED, False)]
    assert rows[0]["goal_probability"] == odds.goal_probability(1_000_000, *HUGE_MONEY, la_partage=True)
    with pytest.raises(ValueError, match=f"^{re.escape(HUGE_NOT_SOLVED)}$"):
        odds.goal_probability(0.02, *HUGE_MONEY, la_partage=True)


# A chain within the solver's work whose solve by classes takes 128 MB (2,000,000 balances one
# cent apart in 501 classes of 4,000, a stake of 5.01 with a refund of 2.51), solved in a child
# whose address space leaves no room for it: the candidate is not solved, "out of memory", and the
# search goes on.
OUT_OF_MEMORY = """
import resource, warnings
import chromatrail_odds as odds

MONEY = (10_000, 10_000, 10_000)
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + 96 * 2**20, resource.getrlimit(resource.RLIMIT_AS)[1]))
rows = odds.session_plan([5.01, 5], *MONEY, la_partage=True)
print([(row["not_solved"], row["best"], row["goal_probability"] is None) for row in rows])
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    best = odds.optimal_base_unit([5.01, 5], *MONEY, la_partage=True)
print(best == (5, rows[1]["goal_probability"]), [str(w.message) for w in caught])
for call in (lambda: odds.goal_probability(5.01, *MONEY, la_partage=True),
             lambda: odds.session_plan([5.01], *MONEY, la_partage=True)):
    try:
        call()
    except MemoryError as error:
        print(repr(error))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator aborts where the allocation fails; it needs the whole "
                           "address space")
def test_a_candidate_out_of_memory_is_not_solved_and_the_search_goes_on(subprocess_env):
    result = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY], env=subprocess_env, capture_output=True,
                            text=True, timeout=120)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == [
        "[('out of memory', False, True), (None, True, False)]",
        "True ['candidate 5.01 was not solved and is left out of the search: out of memory']",
        "MemoryError()",
        "MemoryError('out of memory')",
    ]


def command():
    return os.path.join(sysconfig.get_path("scripts"), "chromatrail-odds")


def test_command_marks_a_candidate_it_cannot_solve():
    money = ["--initial-balance", "300000", "--goal", "300000", "--max-loss", "300000", "--la-partage"]
    result = subprocess.run([command(), *money, "--candidates", "2.01", "5"], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    message = NOT_SOLVED[1:-1].replace("\\", "")
    # The table tells it in a player's words, and what to change on the line below it.
    assert lines[4] == "             2.01                 -  not solved: 59,999,799 balances, beyond the work the exact solver takes"
    assert lines[5].endswith("<- best") and lines[5].split()[0] == "5"
    assert lines[6].startswith("Not solved: a smaller starting balance, goal or loss limit")

    result = subprocess.run([command(), *money, "--candidates", "2.01", "5", "--json"], capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    first, second = (json.loads(line) for line in result.stdout.splitlines())
    assert first["not_solved"] == message and first["goal_probability"] is None and first["best"] is False
    assert second["not_solved"] is None and second["best"] is True

    result = subprocess.run([command(), *money, "--candidates", "2.01"], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 2 and result.stdout == ""
    assert result.stderr.startswith("chromatrail-odds: error: --candidates: none could be solved exactly with la "
                                    "partage: its odds need 59,999,799 balances solved, more work than the exact "
                                    "solver takes (about a minute and a half); ")


# Two million balances, in 5001 classes of 2000: about half a minute of work when not interrupted.
LONG_SOLVE = """
import chromatrail_odds
print("solving", flush=True)
try:
    chromatrail_odds.{call}
except KeyboardInterrupt:
    print("interrupted", flush=True)
else:
    print("finished", flush=True)
"""


@pytest.mark.parametrize("call", [
    "goal_probability(50.01, 50000, 50000, 50000, la_partage=True)",
    "optimal_base_unit([5, 50.01], 50000, 50000, 50000, la_partage=True)",
])
def test_ctrl_c_interrupts_a_long_solve(call):
    child = subprocess.Popen([sys.executable, "-c", OWN_SIGNALS + LONG_SOLVE.format(call=call)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    with reaped(child):
        assert child.stdout.readline() == "solving\n"
        time.sleep(0.5)  # well into the solve
        child.send_signal(signal.SIGINT)
        # The signal is handled within milliseconds of work; the whole solve takes far longer.
        out, err = child.communicate(timeout=15)
    assert (out, err, child.returncode) == ("interrupted\n", "", 0)


# A daemon thread in the middle of a long solve when the interpreter exits: once the runtime
# is finalizing, the solve's next check for signals asks for the GIL, and CPython ends the
# thread there with pthread_exit. The thread must end quietly, as a pure-Python one does. The
# child's finalization is made slow (a module global whose __del__ sleeps for longer than the
# solve takes to set up its chain and reach its first check), so that the solve always asks
# for the GIL then.
SOLVE_AT_EXIT = """
import sys, threading, time, types
import chromatrail_odds

class SlowEnd:
    def __del__(self, sleep=time.sleep):
        sleep(1.5)

sys.modules["slow_end"] = types.ModuleType("slow_end")
sys.modules["slow_end"].value = SlowEnd()
threading.Thread(target=lambda: chromatrail_odds.{call}, daemon=True).start()
time.sleep(0.3)  # well into the solve, which takes far longer
print("exiting", flush=True)
"""


@pytest.mark.parametrize("call", [
    "goal_probability(50.01, 50000, 50000, 50000, la_partage=True)",
    "optimal_base_unit([5, 50.01], 50000, 50000, 50000, la_partage=True)",
])
def test_a_daemon_thread_in_a_long_solve_ends_quietly_at_exit(call):
    children = [subprocess.Popen([sys.executable, "-c", SOLVE_AT_EXIT.format(call=call)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(8)]
    assert [end for end in ends(children, timeout=120) if end != (0, "exiting\n", "")] == []


def test_a_solve_leaves_the_interpreters_arithmetic_as_it_was():
    # The solve takes numbers below the normal range as 0 while it runs; a signal handler that
    # runs during it (at its checks for signals), and everything after it, compute them as usual.
    tiny = sys.float_info.min / 4  # a subnormal, 0 when flushed
    seen = []

    def handler(signum, frame):
        seen.append(sys.float_info.min / 4)

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
    try:
        # About a second of the frontier's work: 5e9 multiply-adds.
        odds.goal_probability(1.01, 5000, 5000, 5000, la_partage=True)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        signal.signal(signal.SIGALRM, previous)
    assert seen and set(seen) == {tiny} and tiny > 0.0
    assert sys.float_info.min / 4 == tiny and 5e-324 * 1.5 > 0.0
