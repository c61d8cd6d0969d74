"""How a live run meets its host: names looked up at every use, `number` never read, and
every exception of a host operation ending the run at once, unchanged."""

import traceback

import pytest

from fakehost import FakeGraph, FakeHost, bind
from live_script import args, log, run, script

ENTRY = "Chromatrail.Chromatrail_Strategy"


# Names looked up at every use ------------------------------------------------------------
@pytest.fixture
def attribute_order(chromatrail, monkeypatch):
    """Puts the module's attributes back in their order once monkeypatch has restored them."""
    namespace = vars(chromatrail)
    order = list(namespace)
    yield
    monkeypatch.undo()
    items = sorted(namespace.items(), key=lambda item: order.index(item[0]) if item[0] in order else len(order))
    namespace.clear()
    namespace.update(items)


@pytest.mark.parametrize(
    "name, called_before",
    [
        ("Spinward", ["time.time"]),
        ("time", []),
        ("Live_Graph", ["time.time", "Spinward.find_best_combination", "Spinward.max_bets", "Spinward.is_light"]),
        ("random", ["Spinward.can_I_bet"]),
        ("datetime", ["time.time", "Spinward.format_time"]),
    ],
)
def test_a_removed_module_attribute_is_a_name_error_at_its_next_use(chromatrail, attribute_order, host, monkeypatch,
                                                                   name, called_before):
    script(host, ["b"])
    host.op("random.randint").answers(17)
    monkeypatch.delattr(chromatrail, name)
    with pytest.raises(NameError) as info:
        run(chromatrail, table="Instant Roulette", liveStats=name == "Live_Graph")
    assert str(info.value) == f"name '{name}' is not defined"
    assert host.names()[len(host.calls) - len(called_before):] == called_before
    assert "Spinward.send_email" not in host.names()


def test_rebinding_spinward_makes_the_next_run_call_the_new_object(chromatrail, host, monkeypatch):
    run(chromatrail, goal=0)
    first = log(host)
    other = FakeHost()
    monkeypatch.setattr(chromatrail, "Spinward", other.Spinward)
    run(chromatrail, goal=0)
    assert [c for c in log(host)[len(first):] if c[0].startswith("Spinward.")] == []
    assert [c.name for c in other.calls] == [
        "Spinward.find_best_combination", "Spinward.max_bets", "Spinward.is_light", "Spinward.format_time",
        "Spinward.save_balance", "Spinward.save_balance", "Spinward.save_data", "Spinward.send_email",
    ]


# `number` is never read -----------------------------------------------------------------
class Untouchable:
    """Every use of this object raises."""

    def _touched(self, *args, **kwargs):
        raise AssertionError("number was read")

    __getattribute__ = __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = __hash__ = __bool__ = _touched
    __repr__ = __str__ = __format__ = __len__ = __iter__ = __index__ = __int__ = __float__ = _touched
    __round__ = __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __contains__ = _touched


def test_number_is_never_read(chromatrail, host, monkeypatch):
    script(host, ["bs", "b"], results=[32, 0, 5], partage=["Table"])
    run(chromatrail, **args(number=Untouchable(), liveStats=True))
    reference = FakeHost()
    bind(chromatrail, reference, monkeypatch)
    script(reference, ["bs", "b"], results=[32, 0, 5], partage=["Table"])
    run(chromatrail, **args(number=None, liveStats=True))
    assert log(host) == log(reference)


# Every host operation raising at each of its calls ---------------------------------------
class Boom(Exception):
    pass


def ordinary_run(host):
    """Light wait with notice, graph, zero re-query, both colours, a settlement, la partage."""
    host.op("Spinward.is_light").answers(True, False)
    script(host, ["bs", "b"], results=[0, 32, 17], combination={2: 1, 1: 3}, partage=["Table"])
    return args(liveStats=True, max_loss=10)


def instant_run(host):
    script(host, ["b"])
    host.op("random.randint").answers(32)
    return args(table="Instant Roulette")


def reference_calls(chromatrail, monkeypatch, scenario):
    host = FakeHost()
    bind(chromatrail, host, monkeypatch)
    run(chromatrail, **scenario(host))
    return log(host)


def scripted_to_fail(scenario, operation, occurrence, error):
    host = FakeHost()
    a = scenario(host)
    owner = operation.split(".")[0]
    if owner == "graph":
        def new_graph(*_):
            graph = FakeGraph(host)
            getattr(graph, operation.split(".")[1]).raises(error, at=occurrence)
            return graph

        host.op("Live_Graph.LiveGraph").calls(new_graph)
    else:
        host.op(operation).raises(error, at=occurrence)
    return host, a


@pytest.mark.parametrize("scenario", [ordinary_run, instant_run])
def test_every_host_operation_raising_at_each_call_ends_the_run_there(chromatrail, monkeypatch, capsys, scenario):
    calls = reference_calls(chromatrail, monkeypatch, scenario)
    assert calls[-1][0] in ("Spinward.send_email", "graph.run")
    seen = {}
    for position, call in enumerate(calls):
        operation = call[0]
        seen[operation] = seen.get(operation, 0) + 1
        error = Boom(f"{operation} #{seen[operation]}")
        host, a = scripted_to_fail(scenario, operation, seen[operation], error)
        bind(chromatrail, host, monkeypatch)
        with pytest.raises(Boom) as info:
            run(chromatrail, **a)
        where = f"{operation} call {seen[operation]} (position {position})"
        assert info.value is error, where
        assert log(host) == calls[: position + 1], where
        entries = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
        assert ENTRY in entries and entries[-1] == "respond", where
    assert capsys.readouterr().out == ""
    if scenario is ordinary_run:
        assert set(seen) >= {
            "time.time", "Spinward.find_best_combination", "Spinward.max_bets", "Spinward.is_light",
            "Spinward.mute", "Spinward.speak_message", "time.sleep", "Live_Graph.LiveGraph", "graph.update_graph",
            "graph.keep_alive", "Spinward.can_I_bet", "Spinward.result_check", "Spinward.click_at_base_unit",
            "Spinward.click_on_red", "Spinward.click_on_black", "Spinward.bet_time_closed",
            "Spinward.la_partage_tables", "Spinward.format_time", "datetime.now", "Spinward.save_balance",
            "Spinward.save_data", "Spinward.send_email", "graph.run",
        }
    else:
        assert "random.randint" in seen and "Spinward.result_check" not in seen


def test_an_error_of_the_interpreter_ends_the_run_with_the_entry_too(chromatrail, host):
    # An answer that cannot be compared with a number: the interpreter's TypeError.
    host.op("Spinward.max_bets").returns([0, 0, 0, 0, 0, 0, "no limit"])
    with pytest.raises(TypeError) as info:
        run(chromatrail)
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == ENTRY
    assert "Spinward.save_data" not in host.names()
