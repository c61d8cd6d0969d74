"""Several threads running estimates and simulated runs at once, each with its own spin source,
and other threads while an estimate runs."""

import itertools
import operator
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

from children import OWN_SIGNALS, ends, reaped


class PerThreadWheel:
    """A spin source whose numbers come from the calling thread's own seeded generator."""

    def __init__(self):
        self.local = threading.local()

    def seed(self, seed):
        self.local.rng = random.Random(seed)

    def spin_wheel(self):
        return self.local.rng.randint(0, 36)


def work(chromatrail, wheel, seed):
    wheel.seed(seed)
    results = [chromatrail.Chromatrail_Percentage(1, 20, 10, 20)]
    results += [chromatrail.Chromatrail_Simulator(0.5, 10.0, 5.0, 10.0) for _ in range(50)]
    results.append(chromatrail.Chromatrail_Percentage(2.5, 100.0, 20.0, 50.0))
    return results


def test_concurrent_calls_match_calls_made_alone(chromatrail, monkeypatch, capsys):
    wheel = PerThreadWheel()
    monkeypatch.setattr(chromatrail, "Percentages", wheel)
    seeds = list(range(6))
    alone = {seed: work(chromatrail, wheel, seed) for seed in seeds}

    together = {}
    errors = []
    barrier = threading.Barrier(len(seeds))

    def thread_main(seed):
        try:
            barrier.wait()
            together[seed] = work(chromatrail, wheel, seed)
        except BaseException as error:  # reported below, in the main thread
            errors.append(error)

    threads = [threading.Thread(target=thread_main, args=(seed,)) for seed in seeds]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert together == alone
    capsys.readouterr()


# ---------------------------------------------------------------------------------------
# Other threads during a long estimate whose every step is C code: a spin source written in C
# never enters the eval loop, so only the estimate's own hand-over of the GIL lets them run.

TICKER_CHILD = OWN_SIGNALS + textwrap.dedent(
    """
    import decimal, functools, itertools, signal, sys, threading, time, types
    import Chromatrail

    source, numbers = sys.argv[1], sys.argv[2]
    endless = itertools.cycle([1, 2])  # red, black, red, ...: no run ever ends
    Chromatrail.Percentages = types.SimpleNamespace(
        spin_wheel=endless.__next__ if source == "cycle" else functools.partial(next, endless)
    )
    inputs = {"int": (1, 100, 50, 100), "float": (0.5, 100.0, 50.0, 100.0)}.get(numbers)
    if numbers == "Decimal":  # the interpreter's operators, all in C
        inputs = tuple(decimal.Decimal(x) for x in (1, 100, 50, 100))

    class Stop(Exception):
        pass

    def stop(*_):
        raise Stop

    longest = 0.0
    done = threading.Event()

    def ticker():
        global longest
        last = time.monotonic()
        while not done.is_set():
            time.sleep(0.001)
            now = time.monotonic()
            longest = max(longest, now - last)
            last = now

    thread = threading.Thread(target=ticker)
    thread.start()
    signal.signal(signal.SIGALRM, stop)
    try:
        signal.setitimer(signal.ITIMER_REAL, 1.0)
        Chromatrail.Chromatrail_Percentage(*inputs)
    except Stop:
        pass
    done.set()
    thread.join()
    print("longest gap", longest)
    """
)


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="ends the estimate by an interval timer")
@pytest.mark.parametrize("numbers", ["int", "float", "Decimal"])
@pytest.mark.parametrize("source", ["cycle", "partial"])
def test_other_threads_run_during_an_estimate_of_c_code(subprocess_env, source, numbers):
    # An endless estimate, ended after a second by the timer, and a thread ticking every
    # millisecond meanwhile: without a hand-over it waits the whole second.
    proc = subprocess.run(
        [sys.executable, "-c", TICKER_CHILD, source, numbers], env=subprocess_env, capture_output=True, text=True,
        timeout=120,
    )
    last = proc.stdout.splitlines()[-1] if proc.stdout else ""
    assert last.startswith("longest gap "), proc.stderr
    assert float(last.split()[-1]) < 0.2


INTERRUPT_CHILD = OWN_SIGNALS + textwrap.dedent(
    """
    import itertools, signal, sys, threading, traceback, types
    import Chromatrail

    where = sys.argv[1]
    Percentages = types.ModuleType("Percentages")
    endless = itertools.cycle([1, 2]).__next__  # red, black, red, ...: no run ever ends

    def first_spin():
        # From the next spin on no Python code runs in the estimate.
        Percentages.spin_wheel = endless
        print("estimating", flush=True)
        return endless()

    Percentages.spin_wheel = first_spin
    Chromatrail.Percentages = Percentages

    def entries(error):
        return [frame.name for frame in traceback.extract_tb(error.__traceback__)][1:3]

    if where == "main thread":
        try:
            Chromatrail.Chromatrail_Percentage(1, 100, 50, 100)
        except KeyboardInterrupt as error:
            print("interrupted", *entries(error))
    else:
        errors = []
        ended = threading.Event()  # a join cut short by an exception leaves the thread marked ended

        def estimate():
            try:
                Chromatrail.Chromatrail_Percentage(1, 100, 50, 100)
            except Exception as error:
                errors.append(error)
            ended.set()

        worker = threading.Thread(target=estimate)
        try:  # the estimate may be under way before start() returns
            worker.start()
            worker.join()
        except KeyboardInterrupt:
            print("interrupted the main thread")

        class Stop(Exception):
            pass

        def stop():
            raise Stop

        Percentages.spin_wheel = stop  # the estimate's next spin ends it
        ended.wait()
        print(type(errors[0]).__name__, *entries(errors[0]))
    """
)


@pytest.mark.skipif(sys.platform == "win32", reason="sends SIGINT to the child")
@pytest.mark.parametrize(
    "where, expected",
    [
        ("main thread", ["interrupted Chromatrail.Chromatrail_Percentage Chromatrail.Chromatrail_Simulator"]),
        # Only the main thread runs signal handlers: it needs the GIL from the estimate for that.
        (
            "other thread",
            ["interrupted the main thread", "Stop Chromatrail.Chromatrail_Percentage Chromatrail.Chromatrail_Simulator"],
        ),
    ],
)
def test_ctrl_c_interrupts_an_estimate_of_c_code(subprocess_env, where, expected):
    child = subprocess.Popen(
        [sys.executable, "-c", INTERRUPT_CHILD, where], env=subprocess_env, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True,
    )
    with reaped(child):
        for line in child.stdout:
            if line.strip() == "estimating":
                break
        else:
            pytest.fail("the estimate never started: " + child.communicate()[1])
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    assert out.splitlines() == expected, err
    assert child.returncode == 0


class RedSources:
    """Spin sources that always say red, each a new C object: `fresh()` makes the next one and
    drops the last. `served()` counts the spins that all of them have given."""

    SIZE = 10**15

    def __init__(self):
        self.dropped = 0
        self.current = None

    def fresh(self):
        if self.current is not None:
            self.dropped += self.SIZE - operator.length_hint(self.current)
        self.current = itertools.repeat(1, self.SIZE)
        return self.current.__next__

    def served(self):
        return self.dropped + self.SIZE - operator.length_hint(self.current)


GOAL = 20000  # every run takes GOAL spins, all red, and reaches the goal


@pytest.mark.parametrize("change", ["rebind spin_wheel", "replace Percentages", "churn namespaces", "refill base units"])
def test_changes_from_another_thread_during_an_estimate_of_c_code(chromatrail, monkeypatch, capsys, change):
    sources = RedSources()
    percentages = types.ModuleType("Percentages")
    percentages.spin_wheel = sources.fresh()
    monkeypatch.setattr(chromatrail, "Percentages", percentages)
    units = [1.0, 2.0]
    monkeypatch.setattr(chromatrail, "Spinward", types.SimpleNamespace(get_base_units=lambda *a: units))

    def make_change():
        if change == "rebind spin_wheel":
            chromatrail.Percentages.spin_wheel = sources.fresh()
        elif change == "replace Percentages":
            replacement = types.ModuleType("Percentages")  # the last one goes with its namespace
            replacement.spin_wheel = sources.fresh()
            chromatrail.Percentages = replacement
        elif change == "churn namespaces":
            chromatrail.Percentages.extra = object()
            del chromatrail.Percentages.extra
            chromatrail.__dict__["_extra"] = object()
            del chromatrail.__dict__["_extra"]
        else:
            units[:] = [float(unit) for unit in units]  # equal values, new objects

    # The spins served at each change: some between none and all of them show that the
    # change came during the call.
    marks = []
    stop = threading.Event()
    first = threading.Event()

    def changer():
        while not stop.is_set():
            make_change()
            marks.append(sources.served())
            first.set()
            time.sleep(0.001)

    thread = threading.Thread(target=changer)
    thread.start()
    try:
        first.wait()
        if change == "refill base units":
            result = chromatrail.Chromatrail_Optimal_Base_Unit(None, "Table", "EUR", 100, GOAL, 100)
            assert result == (1.0, 100.0)
        else:
            assert chromatrail.Chromatrail_Percentage(1, 100, GOAL, 100) == 100.0
    finally:
        stop.set()
        thread.join()
    total = sources.served()
    assert any(0 < mark < total for mark in marks)
    capsys.readouterr()


# ---------------------------------------------------------------------------------------
# A daemon thread in the middle of an estimate when the interpreter exits. Once the runtime
# is finalizing, CPython ends a thread that asks for the GIL (from the eval loop, or from
# the estimate's hand-over) with pthread_exit, which unwinds the thread's stack through
# the C++ frames: the thread must end quietly, as a pure-Python one does. The child's
# finalization is made slow (a module global whose __del__ sleeps), so that the daemon
# thread is always asking for the GIL then.

EXIT_CHILD = textwrap.dedent(
    """
    import decimal, itertools, random, sys, threading, time, types
    import Chromatrail

    source, numbers, tool, how = sys.argv[1:]

    class Number:
        # A spin result compared by Python code: `result in red_numbers` runs __eq__.
        def __init__(self, value):
            self.value = value

        def __eq__(self, other):
            return isinstance(other, int) and other == self.value

        __hash__ = None

    endless = {
        "python": lambda: random.randint(0, 36),
        "cycle": itertools.cycle([1, 2]).__next__,  # red, black, ...: no run ever ends
        "python __eq__": itertools.cycle([Number(1), Number(2)]).__next__,
    }[source]
    under_way = threading.Event()

    def first_spin():
        Percentages.spin_wheel = endless
        under_way.set()
        return endless()

    Percentages = types.ModuleType("Percentages")
    Percentages.spin_wheel = first_spin
    Chromatrail.Percentages = Percentages
    Chromatrail.Spinward = types.SimpleNamespace(get_base_units=lambda *a: [1, 2])
    # Bounds that no run reaches, with a random spin source too.
    inputs = [1, 10**9, 10**9, 10**9]
    if numbers == "Decimal":  # the general run: new objects at every spin
        inputs = [decimal.Decimal(x) for x in inputs]

    def estimate():
        if tool == "search":
            Chromatrail.Chromatrail_Optimal_Base_Unit(None, "Table", "EUR", *inputs[1:])
        else:
            Chromatrail.Chromatrail_Percentage(*inputs)

    class SlowEnd:
        def __del__(self, sleep=time.sleep):
            sleep(0.2)

    # Ended with the modules, once the runtime is finalizing (this module's namespace is
    # kept by the estimate's function and never cleared).
    sys.modules["slow_end"] = types.ModuleType("slow_end")
    sys.modules["slow_end"].value = SlowEnd()
    threading.Thread(target=estimate, daemon=True).start()
    under_way.wait()
    print("exiting", flush=True)
    if how == "sys.exit":
        sys.exit()
    """
)

CHILDREN = 20  # of each case, at once


@pytest.mark.parametrize(
    "source, numbers, tool",
    [
        ("python", "int", "estimate"),
        ("cycle", "int", "estimate"),
        ("cycle", "Decimal", "estimate"),
        ("python", "Decimal", "estimate"),
        ("python __eq__", "int", "estimate"),
        ("cycle", "int", "search"),
    ],
)
def test_a_daemon_thread_in_an_estimate_ends_quietly_at_exit(subprocess_env, source, numbers, tool):
    children = [
        subprocess.Popen(
            [sys.executable, "-c", EXIT_CHILD, source, numbers, tool, "sys.exit" if i % 2 else "end of script"],
            env=subprocess_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        for i in range(CHILDREN)
    ]
    # The notice, then the line of the main thread's end; status 0, no signal, nothing on stderr.
    ended = [(status, out.splitlines()[1:], err) for status, out, err in ends(children, timeout=120)]
    assert [end for end in ended if end != (0, ["exiting"], "")] == []
