"""A recording fake of the host application.

`FakeHost` stands in for the host modules `Spinward`, `Percentages` and `Live_Graph` and for
the interpreter modules the strategy reaches through its attributes (`time`, `datetime`,
`random`). Every call is recorded, in order, into one log as a `Call`; every operation
answers from a script: a constant, a queue of answers, or a function of the arguments.
A queue that runs dry raises `ScriptExhausted`, so that a run that polls more than the
test expected fails instead of hanging.
"""

from __future__ import annotations

import copy
import datetime as _datetime
import os
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Callable

from spinward_sim.host import SPINWARD_OPERATIONS

# The placeholder host modules that the module imports at load; tests bind a fake host after.
HOST_MODULES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostmods")


class ScriptExhausted(AssertionError):
    """A scripted operation was called more often than its script allows."""


@dataclass
class Call:
    name: str  # "Spinward.can_I_bet", "graph.update_graph", "time.sleep", ...
    args: tuple  # the objects passed, as passed
    kwargs: dict
    values: tuple = field(default=())  # args with lists copied at the moment of the call

    def __repr__(self) -> str:
        inner = ", ".join([repr(v) for v in self.values] + [f"{k}={v!r}" for k, v in self.kwargs.items()])
        return f"{self.name}({inner})"


class Operation:
    """One scripted, recorded host operation."""

    def __init__(self, host: "FakeHost", name: str, answer: Any = None):
        self._host = host
        self.name = name
        self._respond: Callable[..., Any] = lambda *a, **k: answer

    def __call__(self, *args, **kwargs):
        self._host.record(self.name, args, kwargs)
        return self._respond(*args, **kwargs)

    # Scripting -------------------------------------------------------------------------
    def returns(self, value: Any) -> "Operation":
        self._respond = lambda *a, **k: value
        return self

    def answers(self, *values: Any, then: Any = ScriptExhausted) -> "Operation":
        """Answers with `values` in order; afterwards with `then` (by default: raise)."""
        queue = deque(values)
        name = self.name

        def respond(*a, **k):
            if queue:
                return queue.popleft()
            if then is ScriptExhausted:
                raise ScriptExhausted(f"{name} called more often than scripted")
            return then

        self._respond = respond
        return self

    def calls(self, function: Callable[..., Any]) -> "Operation":
        self._respond = function
        return self

    def raises(self, error: BaseException, at: int = 1) -> "Operation":
        """Raises `error` at the `at`-th call (counted from 1) and answers as before otherwise."""
        previous = self._respond
        count = 0

        def respond(*a, **k):
            nonlocal count
            count += 1
            if count == at:
                raise error
            return previous(*a, **k)

        self._respond = respond
        return self


class Namespace:
    """A module-like object whose attributes are recorded operations."""

    def __init__(self, label: str):
        self._label = label

    def __repr__(self) -> str:
        return f"<fake {self._label}>"


class FakeGraph:
    def __init__(self, host: "FakeHost"):
        self.update_graph = Operation(host, "graph.update_graph")
        self.keep_alive = Operation(host, "graph.keep_alive")
        self.run = Operation(host, "graph.run")


class FakeClock:
    """time.time and time.sleep: the clock advances by `tick` at every reading and by the slept time."""

    def __init__(self, host: "FakeHost", start: float = 1_000_000.0, tick: float = 0.0):
        self.now = start
        self.tick = tick
        self.time = Operation(host, "time.time").calls(self._read)
        self.sleep = Operation(host, "time.sleep").calls(self._sleep)

    def _read(self):
        value = self.now
        self.now += self.tick
        return value

    def _sleep(self, seconds):
        self.now += seconds


class FakeHost:
    """The whole fake environment of one test."""

    def __init__(self):
        self.calls: list[Call] = []
        self.Spinward = Namespace("Spinward")
        for name in SPINWARD_OPERATIONS:
            setattr(self.Spinward, name, Operation(self, f"Spinward.{name}"))
        self.Spinward.find_best_combination.returns({1: 1})
        self.Spinward.max_bets.returns([1, 1, 1, 1, 1, 1, 1000, 1])
        self.Spinward.is_light.returns(False)
        self.Spinward.la_partage_tables.returns([])
        self.Spinward.format_time.calls(lambda seconds: f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}")
        self.Spinward.get_base_units.returns([1])
        self.Spinward.can_I_bet.answers()
        self.Spinward.bet_time_closed.answers()
        self.Spinward.result_check.answers()

        self.Percentages = Namespace("Percentages")
        self.Percentages.spin_wheel = Operation(self, "Percentages.spin_wheel").answers()

        self.graphs: list[FakeGraph] = []
        self.Live_Graph = Namespace("Live_Graph")
        self.Live_Graph.LiveGraph = Operation(self, "Live_Graph.LiveGraph").calls(self._new_graph)

        self.time = FakeClock(self)
        self.datetime = Namespace("datetime")
        self.datetime.now = Operation(self, "datetime.now").returns(_datetime.datetime(2026, 3, 5, 12, 0, 0))
        self.random = Namespace("random")
        self.random.randint = Operation(self, "random.randint").answers()

    def _new_graph(self, *args):
        graph = FakeGraph(self)
        self.graphs.append(graph)
        return graph

    # Recording -------------------------------------------------------------------------
    def limit_calls(self, limit: int, error) -> None:
        """From the call past `limit` on, every call raises `error(name)`: a run that would not
        end stops there."""
        record = self.record

        def bounded(name, args, kwargs):
            if len(self.calls) >= limit:
                raise error(name)
            record(name, args, kwargs)

        self.record = bounded

    def record(self, name: str, args: tuple, kwargs: dict) -> None:
        values = tuple(copy.copy(a) if isinstance(a, list) else a for a in args)
        self.calls.append(Call(name, args, dict(kwargs), values))

    def names(self) -> list[str]:
        return [c.name for c in self.calls]

    def calls_to(self, name: str) -> list[Call]:
        return [c for c in self.calls if c.name == name]

    def op(self, name: str) -> Operation:
        """The operation called `name` ("Spinward.mute", "Percentages.spin_wheel", ...)."""
        owner, attribute = name.split(".")
        return getattr(getattr(self, owner), attribute)

    # The module attributes the strategy reads, by name.
    def bindings(self) -> dict[str, Any]:
        return {
            "Spinward": self.Spinward,
            "time": self.time,
            "datetime": self.datetime,
            "Percentages": self.Percentages,
            "random": self.random,
            "Live_Graph": self.Live_Graph,
        }


def bind(module, host, monkeypatch=None):
    """Binds the host's modules as `module`'s attributes: those of a `FakeHost`, or a mapping of
    names to modules (as the simulated host's `modules()`). Through `monkeypatch` they are put
    back after the test; without, they stay. Returns `host`."""
    modules = host.bindings() if isinstance(host, FakeHost) else host
    set_attribute = setattr if monkeypatch is None else monkeypatch.setattr
    for name, value in modules.items():
        set_attribute(module, name, value)
    return host
