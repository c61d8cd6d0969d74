"""How a live run meets its host: names looked up at every use, `number` never read, and an
error of the interpreter ending the run with the module's traceback entry. An exception of a
host operation at any of its calls: tests/reliability/test_faults.py."""

import traceback

import pytest

from fakehost import FakeHost, bind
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


# An error of the interpreter ------------------------------------------------------------
def test_an_error_of_the_interpreter_ends_the_run_with_the_entry_too(chromatrail, host):
    # An answer that cannot be compared with a number: the interpreter's TypeError.
    host.op("Spinward.max_bets").returns([0, 0, 0, 0, 0, 0, "no limit"])
    with pytest.raises(TypeError) as info:
        run(chromatrail)
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == ENTRY
    assert "Spinward.save_data" not in host.names()
