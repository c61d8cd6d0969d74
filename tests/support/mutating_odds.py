"""Numbers and candidate iterators that change what chromatrail_odds walks while it walks it.

Run in a child interpreter by tests/reliability/test_fuzz.py, so that a crash fails a test
instead of ending the test run:

    python mutating_odds.py CASES

Every case draws (from its own seed) a call of one of the odds callables, by position or
through a keyword dict, with money values and candidates that are `MeddlingFloat` and
`MeddlingInt` numbers, whose comparisons, rounding, arithmetic, truth and repr run `act`s,
and candidates given as a list, a tuple or a generator that acts between its items. The acts
clear, grow and refill the containers of the call (its keyword dict, the candidate list) and
those the module makes that the collector finds (the plan's rows and their list, lists of
pairs), fill the freed memory with other objects, and collect garbage. Each call must end
with a result of its kind or a Python exception. The last line printed is "<CASES> cases".
"""

from __future__ import annotations

import gc
import random
import sys
import warnings

import chromatrail_odds as odds

ACTS = 40  # changes per case, at most
POISON = []  # objects that take the place of what the acts freed
# The keys of the callables' keyword dicts and of the plan's rows.
NAMES = {"base_unit", "candidates", "initial_balance", "goal", "max_loss", "la_partage", "successes", "n", "z",
         "admissible", "refused_by", "best", "stake", "not_solved", "goal_probability", "expected_spins",
         "expected_staked", "expected_loss"}


class Case:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.targets = []  # containers handed to the call, for the acts to change
        self.busy = False
        self.acts_left = ACTS

    # Acts ---------------------------------------------------------------------------------
    def act(self):
        """Changes something at random; never re-entered."""
        if self.busy or self.acts_left == 0 or self.rng.random() < 0.3:
            return
        self.acts_left -= 1
        self.busy = True
        try:
            self.rng.choice(self.ACTS)(self)
        finally:
            self.busy = False

    def clear_target(self):
        if self.targets:
            self.rng.choice(self.targets).clear()
            gc.collect()

    def refill_target(self):
        lists = [t for t in self.targets if isinstance(t, list)]
        if lists:
            self.rng.choice(lists)[:] = [self.number() for _ in range(self.rng.randint(0, 3))]
            gc.collect()

    def grow_target(self):
        lists = [t for t in self.targets if isinstance(t, list)]
        if lists:
            self.rng.choice(lists).extend(self.number() for _ in range(self.rng.randint(1, 5)))

    def clear_found(self):
        """Empties what the collector finds of the call's and the module's containers: keyword
        dicts, plan rows and their lists, lists of pairs."""
        for found in gc.get_objects():
            if type(found) is dict and found and found.keys() <= NAMES:
                found.clear()
            elif type(found) is list and found and (
                    (type(found[0]) is dict and "base_unit" in found[0])
                    or (type(found[0]) is tuple and len(found[0]) == 2)):
                found.clear()
        gc.collect()

    def poison(self):
        POISON[:] = [float(-i) for i in range(500)] + ["%0132d" % i for i in range(200)] + [(i, i) for i in range(200)]

    def collect(self):
        gc.collect()

    ACTS = [clear_target, refill_target, grow_target, clear_found, clear_found, poison, collect]

    # Values -------------------------------------------------------------------------------
    def number(self, *values):
        value = self.rng.choice(values or (0.25, 0.5, 1, 2, 5.0, 0.005, 1.01, 7.215, -1, 0))
        kind = self.rng.random()
        if kind < 0.4:
            return MeddlingFloat(value, self)
        if kind < 0.5 and float(value).is_integer():
            return MeddlingInt(int(value), self)
        return value

    def keep(self, container):
        self.targets.append(container)
        return container

    def candidates(self):
        items = [self.number() for _ in range(self.rng.randint(0, 5))]
        shape = self.rng.choice(["list", "tuple", "generator"])
        if shape == "list":
            return self.keep(items)
        if shape == "tuple":
            return tuple(items)

        def walk():
            for item in items:
                self.act()
                yield item
            self.act()

        return walk()

    def money(self):
        if self.rng.random() < 0.2:
            return [self.number(5000) for _ in range(3)]  # la partage chains beyond the solver
        return [self.number(3), self.number(1, 0.5), self.number(2, 1)]

    def call(self):
        name = self.rng.choice(["goal_probability", "expected_spins", "expected_staked", "expected_loss",
                                "optimal_base_unit", "session_plan", "session_plan", "wilson_interval"])
        if name == "wilson_interval":
            args = [MeddlingInt(self.rng.randint(0, 10), self), MeddlingInt(10, self), self.number(1.96, 0)]
            params = ["successes", "n", "z"]
        else:
            first = self.candidates() if name in ("optimal_base_unit", "session_plan") else self.number()
            args = [first, *self.money()]
            params = ["candidates" if name in ("optimal_base_unit", "session_plan") else "base_unit",
                      "initial_balance", "goal", "max_loss"]
        keywords = {}
        if name != "wilson_interval" and self.rng.random() < 0.7:
            keywords["la_partage"] = self.rng.choice([True, False, MeddlingInt(1, self), MeddlingInt(0, self)])
        by_name = self.rng.randint(0, len(args))
        for param, value in zip(params[by_name:], args[by_name:]):
            keywords[param] = value
        self.keep(keywords)
        return name, args[:by_name], keywords


def meddling(base):
    """A subclass of `base` that runs its case's act in each of its operations."""

    def operation(name):
        inherited = getattr(base, name)

        def run(self, *args):
            self.case.act()
            return inherited(self, *args)

        return run

    def new(cls, value, case):
        made = base.__new__(cls, value)
        made.case = case
        return made

    namespace = {"__new__": new, "__hash__": base.__hash__}
    for name in ("__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__", "__round__", "__add__", "__radd__",
                 "__sub__", "__rsub__", "__mul__", "__rmul__", "__bool__", "__repr__", "__index__", "__float__"):
        if hasattr(base, name):
            namespace[name] = operation(name)
    return type(f"Meddling{base.__name__.capitalize()}", (base,), namespace)


MeddlingFloat = meddling(float)
MeddlingInt = meddling(int)

RESULT_CHECKS = {
    "goal_probability": lambda r: type(r) is float and 0.0 <= r <= 1.0,
    "expected_spins": lambda r: type(r) is float,
    "expected_staked": lambda r: type(r) is float,
    "expected_loss": lambda r: type(r) is float,
    "optimal_base_unit": lambda r: type(r) is tuple and len(r) == 2 and type(r[1]) is float,
    "session_plan": lambda r: type(r) is list and all(type(row) is dict for row in r),
    "wilson_interval": lambda r: type(r) is tuple and len(r) == 2,
}


def main(cases):
    for seed in range(cases):
        case = Case(seed)
        name, args, keywords = case.call()
        function = getattr(odds, name)
        with warnings.catch_warnings(record=True):  # a warning's text is made, then kept here
            warnings.simplefilter("ignore" if case.rng.random() < 0.5 else "always")
            try:
                result = function(*args, **keywords)
            except Exception:
                continue
        assert RESULT_CHECKS[name](result), (seed, name, result)
        del args, keywords, case
    gc.collect()
    print(f"{cases} cases")


if __name__ == "__main__":
    main(int(sys.argv[1]))
