"""A host, and number objects, that change what Chromatrail walks while it walks it.

Run in a child interpreter by tests/test_mutating_host.py, so that a crash fails a test
instead of ending the test run:

    python mutating_host.py CALLABLE CASES

Every case draws (from its own seed) a host whose answers are containers and number-like
`Meddler` objects; the meddlers' comparisons, rounding and arithmetic, and the host
operations themselves, run `act`s that clear, grow or refill those containers (the la
partage tables, the candidate list, the combination map and its pairs, the table
maximums, the graph series and the run record), find the run's own red and black number
lists and refill them, rebind module attributes, change the class of the Percentages
module and collect garbage. Each call must end with a result or a Python exception;
afterwards the module's attributes are put back. The last line printed is
"<CASES> cases".
"""

from __future__ import annotations

import gc
import random
import sys
import types

import Chromatrail
from fakehost import FakeHost, Operation

RED = [1, 3, 5, 7, 9, 12, 14, 16, 18, 19, 21, 23, 25, 27, 30, 32, 34, 36]
BLACK = [2, 4, 6, 8, 10, 11, 13, 15, 17, 20, 22, 24, 26, 28, 29, 31, 33, 35]
BUDGET = 400  # host calls per case; the next one raises Budget
ACTS = 80  # changes per case, at most


class Budget(Exception):
    """The host stops answering: every call ends."""


class Meddler:
    """Behaves like `value` (compares, rounds, adds like it) after running `act`."""

    def __init__(self, value, act):
        self.value = value
        self.act = act

    def _plain(self, other):
        return other.value if isinstance(other, Meddler) else other

    def __eq__(self, other):
        self.act()
        return self.value == self._plain(other)

    def __ne__(self, other):
        self.act()
        return self.value != self._plain(other)

    def __lt__(self, other):
        self.act()
        return self.value < self._plain(other)

    def __le__(self, other):
        self.act()
        return self.value <= self._plain(other)

    def __gt__(self, other):
        self.act()
        return self.value > self._plain(other)

    def __ge__(self, other):
        self.act()
        return self.value >= self._plain(other)

    def __hash__(self):
        return hash(self.value)

    def __bool__(self):
        self.act()
        return bool(self.value)

    def __round__(self, digits=None):
        self.act()
        return round(self.value, digits)

    def __index__(self):
        self.act()
        return int(self.value)

    def __add__(self, other):
        self.act()
        return self.value + self._plain(other)

    def __radd__(self, other):
        self.act()
        return self._plain(other) + self.value

    def __sub__(self, other):
        self.act()
        return self.value - self._plain(other)

    def __rsub__(self, other):
        self.act()
        return self._plain(other) - self.value

    def __mul__(self, other):
        self.act()
        return self.value * self._plain(other)

    __rmul__ = __mul__

    def __repr__(self):
        return f"Meddler({self.value!r})"


class MeddlingTables(list):
    """La partage tables whose membership test changes the lists it can reach first."""

    def __init__(self, items, act):
        super().__init__(items)
        self.act = act

    def __contains__(self, item):
        self.act()
        return super().__contains__(item)


class Case:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.targets = []  # containers handed out or received, for the acts to change
        self.busy = False
        self.acts_left = ACTS
        self.fake = FakeHost()
        self.module = types.ModuleType("Percentages")

    # Acts ---------------------------------------------------------------------------------
    def act(self):
        """Changes something at random; never re-entered."""
        if self.busy or self.acts_left == 0:
            return
        self.acts_left -= 1
        self.busy = True
        try:
            self.rng.choice(self.ACTS)(self)
        finally:
            self.busy = False

    def _some_target(self):
        return self.rng.choice(self.targets) if self.targets else None

    def clear_target(self):
        target = self._some_target()
        if target is not None:
            target.clear()
            gc.collect()

    def grow_target(self):
        target = self._some_target()
        if isinstance(target, list):
            target.extend(self.number() for _ in range(self.rng.randint(1, 40)))
        elif isinstance(target, dict):
            for _ in range(self.rng.randint(1, 5)):
                target[self.rng.randint(0, 10**6)] = self.rng.randint(0, 3)

    def refill_target(self):
        target = self._some_target()
        if isinstance(target, list):
            target[:] = [self.number() for _ in range(self.rng.randint(0, 3))]
            gc.collect()

    def refill_number_lists(self):
        # The run's own red and black lists are reachable through the collector only.
        for found in gc.get_objects():
            if type(found) is list and len(found) == 18 and (found == RED or found == BLACK):
                found[:] = [self.number() for _ in range(self.rng.randint(0, 2))]
        gc.collect()

    def rebind_spin_wheel(self):
        vars(self.module)["spin_wheel"] = self.spin_source()  # also under a class with a property

    def change_module_class(self):
        source = self.spin_source()
        kind = self.rng.choice(["property", "getattr", "plain"])
        if kind == "property":
            cls = type("WithProperty", (types.ModuleType,), {"spin_wheel": property(lambda m: source)})
        elif kind == "getattr":
            cls = type("WithGetattr", (types.ModuleType,), {"__getattr__": lambda m, name: source})
        else:
            cls = types.ModuleType
        self.module.__class__ = cls

    def rebind_percentages(self):
        other = types.ModuleType("Other")
        other.spin_wheel = self.spin_source()
        Chromatrail.Percentages = self.rng.choice([other, types.SimpleNamespace(spin_wheel=other.spin_wheel)])

    def rebind_simulator(self):
        original = Chromatrail.__dict__.get("Chromatrail_Simulator")

        def simulator(*args):
            self.act()
            return self.rng.choice(["yes", "no", Meddler("yes", self.act)])

        rebound = Operation(self.fake, "Chromatrail_Simulator").calls(simulator)  # within the budget
        Chromatrail.Chromatrail_Simulator = self.rng.choice([rebound, original])

    def collect(self):
        gc.collect()

    ACTS = [clear_target, grow_target, refill_target, refill_number_lists, rebind_spin_wheel, change_module_class,
            rebind_percentages, rebind_simulator, collect, collect]

    # Answers ------------------------------------------------------------------------------
    def number(self):
        value = self.rng.choice([0, 1, 2, 17, 32, 36, 5, 1.0, 2.5, 0.01])
        return Meddler(value, self.act) if self.rng.random() < 0.6 else value

    def truth(self):
        value = self.rng.random() < 0.6
        return Meddler(value, self.act) if self.rng.random() < 0.3 else value

    def combination(self):
        if self.rng.random() < 0.5:
            return self.keep({self.number(): self.rng.randint(0, 2) for _ in range(self.rng.randint(0, 3))})
        # Items that are lists, which the acts may empty while they are unpacked.
        pairs = [self.keep([self.number(), self.rng.randint(0, 2)]) for _ in range(self.rng.randint(1, 3))]
        return self.keep(types.SimpleNamespace(items=lambda: self.keep(pairs)))

    def keep(self, container):
        if isinstance(container, (list, dict, set)):
            self.targets.append(container)
        return container

    def answering(self, make):
        """A host answer that acts now and then before giving `make()`."""

        def answer(*args, **kwargs):
            for value in args:
                if isinstance(value, (list, dict)):
                    self.targets.append(value)  # the series and records the host receives
            if self.rng.random() < 0.3:
                self.act()
            return make()

        return answer

    def spin_source(self):
        return self.fake.op("Percentages.spin_wheel")

    def bind(self):
        fake, rng = self.fake, self.rng
        fake.limit_calls(BUDGET, Budget)
        s = fake.Spinward
        s.find_best_combination.calls(self.answering(self.combination))
        s.max_bets.calls(self.answering(lambda: self.keep([self.number() for _ in range(rng.randint(7, 9))])))
        s.la_partage_tables.calls(self.answering(lambda: self.keep(rng.choice([
            [self.number(), "T", self.number()], MeddlingTables(["T", self.number()], self.act),
            (self.number(), "T"), {"T", 3}]))))
        s.get_base_units.calls(self.answering(lambda: self.keep([self.number() for _ in range(rng.randint(0, 4))])))
        for name in ("is_light", "can_I_bet", "bet_time_closed"):
            getattr(s, name).calls(self.answering(self.truth))
        s.result_check.calls(self.answering(self.number))
        for name in ("mute", "speak_message", "click_at_base_unit", "click_on_red", "click_on_black",
                     "save_balance", "save_data", "send_email"):
            getattr(s, name).calls(self.answering(lambda: None))
        fake.random.randint.calls(self.answering(self.number))
        fake.Percentages.spin_wheel.calls(self.answering(self.number))
        self.module.spin_wheel = self.spin_source()
        for name, value in fake.bindings().items():
            setattr(Chromatrail, name, value)
        Chromatrail.Percentages = self.module
        graph_new = fake.Live_Graph.LiveGraph

        def new_graph(*args):
            graph = graph_new(*args)
            for operation in ("update_graph", "keep_alive", "run"):
                getattr(graph, operation).calls(self.answering(lambda: None))
            return graph

        fake.Live_Graph = types.SimpleNamespace(LiveGraph=new_graph)
        Chromatrail.Live_Graph = fake.Live_Graph

    def money(self, *values):
        value = self.rng.choice(values)
        return Meddler(value, self.act) if self.rng.random() < 0.3 else value

    def arguments(self, name):
        stake, goal, loss = self.money(1, 2.5, 0.5), self.money(50, 10.0, 3), self.money(50, 20.0, 5)
        if name == "Chromatrail_Strategy":
            table = self.rng.choice(["T", "Instant Roulette", Meddler("T", self.act)])
            return ["C", table, "EUR", stake, 100, goal, loss, None, "u", "v", self.truth()]
        if name == "Chromatrail_Optimal_Base_Unit":
            return ["C", "T", "EUR", 100, goal, loss]
        return [stake, 100, goal, loss]


def main(name, cases):
    saved = dict(vars(Chromatrail))
    function = saved[name]
    for seed in range(cases):
        case = Case(seed)
        case.bind()
        try:
            function(*case.arguments(name))
        except Exception:
            pass
        finally:
            namespace = vars(Chromatrail)
            namespace.clear()
            namespace.update(saved)
    gc.collect()
    print(f"{cases} cases")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
