"""The Chromatrail module as the host sees it once loaded: attributes, callables, calling rules."""

import builtins
import datetime
import inspect
import random
import subprocess
import sys
import time
import traceback
import types

import pytest

CALLABLES = {
    "Chromatrail_Strategy": (
        "casino", "table", "currency", "base_unit", "initial_balance", "goal", "max_loss", "number",
        "to_addr", "version", "liveStats",
    ),
    "Chromatrail_Simulator": ("base_unit", "initial_balance", "goal", "max_loss"),
    "Chromatrail_Percentage": ("base_unit", "initial_balance", "goal", "max_loss"),
    "Chromatrail_Optimal_Base_Unit": ("casino", "table", "currency", "initial_balance", "goal", "max_loss"),
}


def test_attributes_are_bound_in_order(subprocess_env):
    # In a fresh interpreter: a test that deletes an attribute and has it restored moves it last.
    ours = ["Spinward", "time", "datetime", "Percentages", "random", "Live_Graph", *CALLABLES, "__test__"]
    code = "import Chromatrail; print(*vars(Chromatrail))"
    child = subprocess.run([sys.executable, "-c", code], env=subprocess_env, capture_output=True, text=True,
                           timeout=120, check=True)
    names = [n for n in child.stdout.split() if n in ours]
    assert names == ours


def test_attribute_values(chromatrail):
    import Live_Graph
    import Percentages
    import Spinward

    assert chromatrail.Spinward is Spinward
    assert chromatrail.Percentages is Percentages
    assert chromatrail.Live_Graph is Live_Graph
    assert chromatrail.time is time
    assert chromatrail.random is random
    assert chromatrail.datetime is datetime.datetime  # the class, not the module
    assert type(chromatrail.__test__) is dict and chromatrail.__test__ == {}
    assert chromatrail.__doc__ is None


def test_spec_values_copied_into_module(chromatrail):
    spec = chromatrail.__spec__
    assert chromatrail.__loader__ is spec.loader
    assert chromatrail.__file__ == spec.origin
    assert chromatrail.__package__ == spec.parent
    assert not hasattr(chromatrail, "__path__")  # no submodule search locations


@pytest.mark.parametrize("name", CALLABLES)
def test_callables_are_plain_builtin_functions(chromatrail, name):
    function = getattr(chromatrail, name)
    assert type(function) is types.BuiltinFunctionType
    assert function.__self__ is None
    assert function.__module__ == "Chromatrail"
    assert function.__name__ == name
    assert function.__doc__ is None
    assert tuple(inspect.signature(function).parameters) == CALLABLES[name]
    assert all(
        p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD and p.default is inspect.Parameter.empty
        for p in inspect.signature(function).parameters.values()
    )


# The binder's messages for each callable, written out: (too few, too many, none, one bound
# before a missing keyword).
COUNT_MESSAGES = {
    "Chromatrail_Strategy": (
        "Chromatrail_Strategy() takes exactly 11 positional arguments (10 given)",
        "Chromatrail_Strategy() takes exactly 11 positional arguments (12 given)",
        "Chromatrail_Strategy() takes exactly 11 positional arguments (0 given)",
        "Chromatrail_Strategy() takes exactly 11 positional arguments (1 given)",
    ),
    "Chromatrail_Simulator": (
        "Chromatrail_Simulator() takes exactly 4 positional arguments (3 given)",
        "Chromatrail_Simulator() takes exactly 4 positional arguments (5 given)",
        "Chromatrail_Simulator() takes exactly 4 positional arguments (0 given)",
        "Chromatrail_Simulator() takes exactly 4 positional arguments (1 given)",
    ),
    "Chromatrail_Percentage": (
        "Chromatrail_Percentage() takes exactly 4 positional arguments (3 given)",
        "Chromatrail_Percentage() takes exactly 4 positional arguments (5 given)",
        "Chromatrail_Percentage() takes exactly 4 positional arguments (0 given)",
        "Chromatrail_Percentage() takes exactly 4 positional arguments (1 given)",
    ),
    "Chromatrail_Optimal_Base_Unit": (
        "Chromatrail_Optimal_Base_Unit() takes exactly 6 positional arguments (5 given)",
        "Chromatrail_Optimal_Base_Unit() takes exactly 6 positional arguments (7 given)",
        "Chromatrail_Optimal_Base_Unit() takes exactly 6 positional arguments (0 given)",
        "Chromatrail_Optimal_Base_Unit() takes exactly 6 positional arguments (1 given)",
    ),
}


def bad_calls():
    """(callable, args, kwargs, exact TypeError message)"""
    for name, params in CALLABLES.items():
        too_few, too_many, none, one_bound = COUNT_MESSAGES[name]
        values = [object() for _ in params]
        yield name, values[:-1], {}, too_few
        yield name, values + [0], {}, too_many
        yield name, [], {}, none
        # Keywords: one missing in the middle is counted as the parameters bound before it.
        kw = dict(zip(params, values))
        del kw[params[1]]
        yield name, [], kw, one_bound
        yield name, values, {"bogus": 1}, f"{name}() got an unexpected keyword argument 'bogus'"
        yield name, values, {params[0]: 1}, f"{name}() got multiple values for keyword argument '{params[0]}'"
        kw = dict(zip(params[2:], values[2:]))
        kw[params[1]] = 2
        yield name, values[:2], kw, f"{name}() got multiple values for keyword argument '{params[1]}'"


@pytest.mark.parametrize("name, args, kwargs, message", list(bad_calls()))
def test_bad_calls_raise_type_error_before_any_work(chromatrail, host, capsys, name, args, kwargs, message):
    function = getattr(chromatrail, name)
    with pytest.raises(TypeError) as info:
        function(*args, **kwargs)
    assert str(info.value) == message
    assert host.calls == []
    assert capsys.readouterr().out == ""
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == f"Chromatrail.{name}"


def test_keyword_names_match_by_equality_too(chromatrail, host):
    # Keyword names that are equal but distinct string objects bind like the interned ones:
    # the repeated first parameter is recognised as such, not as an unknown keyword.
    params = CALLABLES["Chromatrail_Simulator"]
    kwargs = {"".join(list(p)): v for p, v in zip(params, (1, 100, 0, 100))}
    assert all(k is not p for k, p in zip(kwargs, params))
    with pytest.raises(TypeError, match="multiple values for keyword argument 'base_unit'"):
        chromatrail.Chromatrail_Simulator(1, **kwargs)
    assert host.calls == []


def test_non_string_keyword_is_refused(chromatrail, host):
    # Only reachable from C or through a mapping type that bypasses the interpreter's check.
    with pytest.raises(TypeError):
        chromatrail.Chromatrail_Simulator(1, 100, 0, **{1: 100})
    assert host.calls == []
