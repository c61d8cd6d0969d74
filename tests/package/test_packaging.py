"""The package as installed: its type stubs and its two typed packages under mypy, its version,
the build's warning switch, the number engine's build without Python and the suite's handling of
a missing probe module."""

import importlib.metadata
import json
import os
import re
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

import probe_module

HERE = Path(__file__).resolve().parent
TESTS = HERE.parent
ROOT = TESTS.parent
MODULES = ["Chromatrail", "Add_strategy_Chromatrail", "chromatrail_odds"]


def mypy(tmp_path, *args, env=None):
    """mypy --strict of this interpreter's environment, run outside the source tree."""
    command = [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "mypy-cache"), *args]
    return subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=240)


# The three modules through their stubs; the two Python packages through their py.typed marker
# (without it mypy skips them as untyped, import-untyped, and takes their calls as Any).
@pytest.mark.parametrize("caller", ["typed_caller.py", "typed_packages_caller.py"])
def test_typed_caller_passes_mypy_strict(tmp_path, caller):
    result = mypy(tmp_path, str(HERE / caller))
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("Success")


# Each line is a wrong call or use, with the error code mypy must report for it.
WRONG_USES = [
    ('chromatrail_odds.goal_probability("5", 100, 50, 100)', "arg-type"),
    ("chromatrail_odds.expected_spins(5, 100, 50, 100, True)", "call-arg"),  # la_partage is keyword-only
    ("chromatrail_odds.optimal_base_unit(5, 100, 50, 100)", "arg-type"),
    ("chromatrail_odds.wilson_interval(4.5, 10)", "arg-type"),
    ("chromatrail_odds.wilson_interval(4, 10, z='wide')", "arg-type"),
    ("version: int = chromatrail_odds.__version__", "assignment"),
    ("chromatrail_odds.session_horizon(5, 100, 50, 100, 102)", "call-arg"),  # the budget is keyword-only
    ("chromatrail_odds.session_horizon(5, 100, 50, 100, spins=1.5)", "arg-type"),
    ("chromatrail_odds.search_reliability([5], 100, 25, 50)['best']", "typeddict-item"),
    ("Chromatrail.Chromatrail_Simulator(1, 100, 50)", "call-arg"),
    ("Chromatrail.Chromatrail_Percentage(1, 100, 50, max_los=100)", "call-arg"),
    ("Chromatrail.Chromatrail_Percentage(1, 100, 50, 100).upper()", "attr-defined"),
    ("answer: Literal['yes'] = Chromatrail.Chromatrail_Simulator(1, 100, 50, 100)", "assignment"),
    ("Chromatrail.Chromatrail_Strategy('C', 'T', 'EUR', 1, 100, 50, 100, 0, 'a@b.c', 3)", "call-arg"),
    ("Chromatrail.Chromatrail_Optimal_Base_Unit('C', 7, 'EUR', 100, 50, 100)", "arg-type"),
    ("Chromatrail.Chromatrail_Counter", "attr-defined"),
    ("Add_strategy_Chromatrail.add_code_after_line('index.html', 'x')", "call-arg"),
    ("Add_strategy_Chromatrail.add_code_after_two_lines('index.html', 'x', 3)", "arg-type"),
    ("Add_strategy_Chromatrail.anchor", "attr-defined"),
]


def test_wrong_calls_are_reported(tmp_path):
    header = "from typing import Literal\n\n" + "".join(f"import {module}\n" for module in MODULES) + "\n"
    first = header.count("\n") + 1
    (tmp_path / "wrong.py").write_text(header + "".join(line + "\n" for line, _ in WRONG_USES))
    result = mypy(tmp_path, "wrong.py")
    reported = {}
    for found in re.finditer(r"^wrong\.py:(\d+): error: .*\[([a-z-]+)\]$", result.stdout, re.MULTILINE):
        reported.setdefault(int(found.group(1)), set()).add(found.group(2))
    expected = {first + index: {code} for index, (_, code) in enumerate(WRONG_USES)}
    assert reported == expected, result.stdout


def test_stubs_describe_the_modules_exactly(tmp_path, subprocess_env):
    # stubtest imports the modules: the registration on import looks for its page in an
    # empty folder (sys._MEIPASS) instead of beside the installed module.
    script = textwrap.dedent(
        """
        import sys
        sys._MEIPASS = sys.argv.pop(1)
        from mypy.stubtest import main
        sys.exit(main())
        """
    )
    command = [sys.executable, "-c", script, str(tmp_path), "--mypy-config-file", os.devnull, *MODULES]
    result = subprocess.run(command, cwd=tmp_path, env=subprocess_env, capture_output=True, text=True, timeout=240)
    assert result.returncode == 0, result.stdout + result.stderr
    assert not (tmp_path / "index.html").exists()


def test_version_is_the_package_version():
    import chromatrail_odds

    assert chromatrail_odds.__version__ == importlib.metadata.version("chromatrail")


# ---------------------------------------------------------------------------------------
# Warnings are errors in the project's own builds only.


@pytest.mark.parametrize(("defines", "werror"), [([], False), (["-DCHROMATRAIL_WERROR=ON"], True)])
def test_warnings_are_errors_only_when_asked(tmp_path, defines, werror):
    import cmake

    command = [
        os.path.join(cmake.CMAKE_BIN_DIR, "cmake"), "-S", str(ROOT), "-B", str(tmp_path / "build"),
        f"-DPython_EXECUTABLE={sys.executable}", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", *defines,
    ]
    subprocess.run(command, capture_output=True, text=True, timeout=240, check=True)
    commands = json.loads((tmp_path / "build" / "compile_commands.json").read_text())
    sources = {Path(entry["file"]).name: entry["command"] for entry in commands}
    assert {"odds_module.cpp", "module.cpp", "add_strategy_module.cpp"} <= sources.keys()
    for source, line in sources.items():
        assert ("-Werror" in line.split()) is werror, source


# ---------------------------------------------------------------------------------------
# The number engine is built without Python.


def test_engine_compiles_without_python(tmp_path):
    import cmake

    cmake_bin = os.path.join(cmake.CMAKE_BIN_DIR, "cmake")
    build = tmp_path / "build"
    configure = [cmake_bin, "-S", str(ROOT), "-B", str(build), f"-DPython_EXECUTABLE={sys.executable}",
                 "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"]
    subprocess.run(configure, capture_output=True, text=True, timeout=240, check=True)
    commands = json.loads((build / "compile_commands.json").read_text())
    engine = [entry for entry in commands if "chromatrail_engine.dir" in entry["output"]]
    python_include = sysconfig.get_paths()["include"]
    assert python_include in next(e["command"] for e in commands if e["file"].endswith("odds_module.cpp"))
    for entry in engine:
        assert python_include not in entry["command"], entry["file"]
    # Every engine file is compiled in the engine target, each header on its own (as <name>.hpp.cpp).
    compiled = {Path(entry["file"]).name for entry in engine}
    files = [path.name for path in (ROOT / "engine").iterdir()]
    assert files and {name + ".cpp" if name.endswith(".hpp") else name for name in files} == compiled
    built = subprocess.run([cmake_bin, "--build", str(build), "--target", "chromatrail_engine"], capture_output=True,
                           text=True, timeout=240)
    assert built.returncode == 0, built.stdout + built.stderr


# ---------------------------------------------------------------------------------------
# Without the probe module the suite still collects; the project's test runs require it.


@pytest.fixture
def without_probe(tmp_path, subprocess_env):
    """Environment of a child pytest in which the probe module cannot be imported."""
    blocker = tmp_path / "blocker"
    blocker.mkdir()
    (blocker / "_chromatrail_probe.py").write_text(
        "raise ModuleNotFoundError(\"No module named '_chromatrail_probe'\", name='_chromatrail_probe')\n"
    )
    env = dict(subprocess_env)
    env["PYTHONPATH"] = os.pathsep.join([str(blocker), env["PYTHONPATH"]])
    env.pop("CHROMATRAIL_REQUIRE_PROBE", None)
    return env


def collect(env):
    command = [sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider", str(TESTS)]
    return subprocess.run(command, cwd=ROOT, env=env, capture_output=True, text=True, timeout=240)


def test_suite_collects_without_the_probe(without_probe):
    result = collect(without_probe)
    assert result.returncode == 0, result.stdout + result.stderr
    skipped = rf"^SKIPPED \[1\] tests/strategy/test_money\.py:\d+: {re.escape(probe_module.MISSING)}$"
    assert re.search(skipped, result.stdout, re.MULTILINE), result.stdout


def test_without_the_probe_only_the_tests_that_need_it_are_skipped(without_probe):
    # Of the exact odds' tests only those of the two la partage solves play the probe module;
    # the others run, and the summary names each skipped test's reason.
    selected = "test_wilson_interval_ends or test_classes_need_a_refund_below_the_stake"
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-k", selected,
               str(TESTS / "odds" / "test_odds_exact.py")]
    result = subprocess.run(command, cwd=ROOT, env=without_probe, capture_output=True, text=True, timeout=240)
    assert result.returncode == 0, result.stdout + result.stderr
    assert re.search(r"^1 passed, 1 skipped\b", result.stdout, re.MULTILINE), result.stdout
    skipped = rf"^SKIPPED \[1\] tests/odds/test_odds_exact\.py:\d+: {re.escape(probe_module.MISSING)}$"
    assert re.search(skipped, result.stdout, re.MULTILINE), result.stdout


def test_required_probe_turns_the_skip_into_a_failure(without_probe):
    result = collect({**without_probe, "CHROMATRAIL_REQUIRE_PROBE": "1"})
    assert result.returncode != 0
    assert "CHROMATRAIL_REQUIRE_PROBE is set, but the probe module is missing" in result.stderr
