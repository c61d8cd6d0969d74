"""How the odds callables bind their arguments: the interpreter's messages for a bad call, and
a strong reference to every argument and to every object of their own for as long as they use
it, whatever the user code they run does meanwhile (the hostile cases run in child
interpreters, so that a crash fails the test)."""

import os
import subprocess
import sys
import textwrap

import pytest

import chromatrail_odds as odds


class RaisingTruth:
    def __bool__(self):
        raise ZeroDivisionError("truth")


# The messages of PyArg_ParseTupleAndKeywords, which bound these callables first: they stay as
# they were.
GP = "goal_probability()"
BAD_CALLS = [
    ("goal_probability", (), {}, TypeError, f"{GP} missing required argument 'base_unit' (pos 1)"),
    ("goal_probability", (1, 2, 3), {}, TypeError, f"{GP} missing required argument 'max_loss' (pos 4)"),
    ("goal_probability", (1, 2, 3, 4, 5), {}, TypeError, f"{GP} takes at most 4 positional arguments (5 given)"),
    ("goal_probability", (1, 2, 3, 4, 5, 6), {}, TypeError, f"{GP} takes at most 5 arguments (6 given)"),
    ("goal_probability", (1, 2, 3, 4), {"la_partage": True, "x": 1}, TypeError,
     f"{GP} takes at most 5 arguments (6 given)"),
    ("goal_probability", (), {"base_unit": 1, "initial_balance": 2, "goal": 3, "max_loss": 4, "la_partage": 0,
                              "q": 1}, TypeError, f"{GP} takes at most 5 keyword arguments (6 given)"),
    ("goal_probability", (1, 2, 3, 4), {"base_unit": 1}, TypeError,
     f"argument for {GP} given by name ('base_unit') and position (1)"),
    ("goal_probability", (1, 2, 3), {"goal": 3}, TypeError, f"{GP} missing required argument 'max_loss' (pos 4)"),
    ("goal_probability", (1,), {"base_unit": 2}, TypeError,
     f"{GP} missing required argument 'initial_balance' (pos 2)"),
    ("goal_probability", (), {"initial_balance": 2, "goal": 3, "max_loss": 4}, TypeError,
     f"{GP} missing required argument 'base_unit' (pos 1)"),
    ("goal_probability", (1, 2, 3, 4), {"x": 1}, TypeError, f"'x' is an invalid keyword argument for {GP}"),
    ("goal_probability", (1, 2, 3, 4), {1: 2}, TypeError, "keywords must be strings"),
    ("goal_probability", (1, 2, 3, 4), {"la_partage": RaisingTruth()}, ZeroDivisionError, "truth"),
    ("goal_probability", (RaisingTruth(), 2, 3), {"la_partage": RaisingTruth()}, TypeError,
     f"{GP} missing required argument 'max_loss' (pos 4)"),
    ("session_plan", ([1, 2], 100, 50, 100), {"la_partage": True, "extra": 1}, TypeError,
     "session_plan() takes at most 5 arguments (6 given)"),
    ("optimal_base_unit", (), {}, TypeError, "optimal_base_unit() missing required argument 'candidates' (pos 1)"),
    ("wilson_interval", (1,), {}, TypeError, "wilson_interval() missing required argument 'n' (pos 2)"),
    ("wilson_interval", (1, 2, 3, 4), {}, TypeError, "wilson_interval() takes at most 3 arguments (4 given)"),
    ("wilson_interval", (1, 2), {"n": 3}, TypeError,
     "argument for wilson_interval() given by name ('n') and position (2)"),
    ("wilson_interval", (1,), {"z": 3}, TypeError, "wilson_interval() missing required argument 'n' (pos 2)"),
    ("wilson_interval", (1, 2), {"w": 3}, TypeError, "'w' is an invalid keyword argument for wilson_interval()"),
    ("wilson_interval", (), {"successes": 1, "n": 2, "z": 1, "q": 3}, TypeError,
     "wilson_interval() takes at most 3 keyword arguments (4 given)"),
]


@pytest.mark.parametrize("name, args, kwargs, error, message", BAD_CALLS)
def test_bad_calls_get_the_interpreters_messages(name, args, kwargs, error, message):
    with pytest.raises(error) as raised:
        getattr(odds, name)(*args, **kwargs)
    assert str(raised.value) == message


def test_arguments_bind_by_position_keyword_or_both():
    expected = odds.goal_probability(5, 100, 50, 100, la_partage=True)
    assert odds.goal_probability(5, 100, goal=50, max_loss=100, la_partage=1) == expected
    assert odds.goal_probability(**{"max_loss": 100, "goal": 50, "initial_balance": 100, "base_unit": 5,
                                    "la_partage": [0]}) == expected
    assert odds.wilson_interval(473, n=1000) == odds.wilson_interval(473, 1000, 1.96) == odds.wilson_interval(
        z=1.96, n=1000, successes=473)


# Each case ends its child with a line of what the call returned, which holds only if every
# object the call used was still its own: the freed objects are replaced at once by others of
# their size (the poison), so that a borrowed pointer reads another value, or crashes.
HOSTILE = {
    # A candidate's comparison empties the call's keyword dict and the caller's: the money
    # values it held are freed.
    "keyword dict emptied by a comparison": ("""
        class Money(float):
            pass

        class Meddling(float):
            def __le__(self, other):
                for found in gc.get_objects():
                    if type(found) is dict and "initial_balance" in found and "candidates" in found:
                        found.clear()
                gc.collect()
                POISON.extend(Money(-1.0) for _ in range(1000))
                return float(self) <= other

        kw = {"candidates": [Meddling(5.0), 1.0, 2.0], "initial_balance": Money(100), "goal": Money(50),
              "max_loss": Money(100)}
        print([row["admissible"] for row in odds.session_plan(**kw)])
    """, "[True, True, True]"),
    # A la partage truth that empties the keyword dict while it is bound.
    "keyword dict emptied by a truth value": ("""
        class Money(float):
            pass

        class Truth:
            def __bool__(self):
                for found in gc.get_objects():
                    if type(found) is dict and "initial_balance" in found:
                        found.clear()
                gc.collect()
                POISON.extend(Money(-1.0) for _ in range(1000))
                return True

        kw = {"base_unit": Money(5), "initial_balance": Money(100), "goal": Money(50), "max_loss": Money(100),
              "la_partage": Truth()}
        print(odds.goal_probability(**kw) == odds.goal_probability(5, 100, 50, 100, la_partage=True))
    """, "True"),
    # The candidates' iterator empties the plan's rows once the best one has been seen.
    "plan rows emptied by the iterator": ("""
        def candidates():
            yield 1
            yield 5
            for found in gc.get_objects():
                if type(found) is list and found and type(found[0]) is dict and "base_unit" in found[0]:
                    found.clear()
            gc.collect()

        print([(row["base_unit"], row["best"]) for row in odds.session_plan(candidates(), 100, 50, 100)])
    """, "[(1, False), (5, True)]"),
    # The __repr__ that a warning runs empties the module's lists of pairs: the reason text it
    # was about to show is freed.
    "warning's reason freed by the candidate's repr": ("""
        class Loud(float):
            def __repr__(self):
                for found in gc.get_objects():
                    if type(found) is list and found and type(found[0]) is tuple and len(found[0]) == 2:
                        found.clear()
                gc.collect()
                POISON.extend("%0132d" % i for i in range(2000))
                return "Loud(%s)" % float.__repr__(self)

        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            odds.optimal_base_unit([Loud(2.01), 5.0], 300_000, 300_000, 300_000, la_partage=True)
        print([str(w.message).split(": ")[1][:24] for w in caught])
    """, "['the la partage chain has']"),
}


@pytest.mark.parametrize("case", HOSTILE)
def test_objects_stay_held_while_user_code_runs(subprocess_env, case):
    body, expected = HOSTILE[case]
    script = "import gc, warnings\nimport chromatrail_odds as odds\nPOISON = []\n" + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", script], env=subprocess_env, capture_output=True, text=True,
                          timeout=120)
    assert (proc.returncode, proc.stdout.strip()) == (0, expected), proc.stderr[-3000:]
