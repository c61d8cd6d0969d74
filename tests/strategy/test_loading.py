"""Loading rules of both modules, each case in a fresh interpreter."""

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

from workspace import safe_folder


def without_percentages(folder):
    """Child code: host modules Spinward and Live_Graph (empty) in `folder`, and no Percentages."""
    return f"""sys.path = [p for p in sys.path if not p.endswith("hostmods")]
sys.path.insert(0, {str(folder)!r})
open({str(folder / "Spinward.py")!r}, "w").write("")
open({str(folder / "Live_Graph.py")!r}, "w").write("")"""


def run_child(code, env, extra_env=None, check=True):
    child_env = dict(env)
    child_env.update(extra_env or {})
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], env=child_env, capture_output=True, text=True, timeout=120
    )
    if check:
        assert proc.returncode == 0, proc.stderr
    return proc


def without_page_report(stdout):
    """Lines of `stdout` less the installer's report that the installed module has no host page beside it."""
    return [line for line in stdout.splitlines() if not line.startswith("An error occurred: ")]


IMPORT_LOGGER = """
import sys
imported = []
class Logger:
    def find_spec(self, name, path=None, target=None):
        imported.append(name)
        return None
sys.meta_path.insert(0, Logger())
for name in ("datetime", "_datetime", "random", "Spinward", "Percentages", "Live_Graph"):
    sys.modules.pop(name, None)
"""


def test_imports_happen_in_order(subprocess_env):
    proc = run_child(
        IMPORT_LOGGER
        + """
import Chromatrail
wanted = ["Chromatrail", "Spinward", "datetime", "Percentages", "random", "Live_Graph"]
print([n for n in imported if n in wanted])
""",
        subprocess_env,
    )
    assert proc.stdout.strip() == str(["Chromatrail", "Spinward", "datetime", "Percentages", "random", "Live_Graph"])


def test_missing_host_module_stops_loading_and_a_later_import_starts_again(subprocess_env, tmp_path):
    proc = run_child(
        f"""
import sys
{without_percentages(tmp_path)}
for name in ("datetime", "random"):
    sys.modules.pop(name, None)
try:
    import Chromatrail
except ModuleNotFoundError as e:
    print("error", e.name)
print("loaded", sorted(n for n in ("Spinward", "time", "datetime", "Percentages", "random", "Live_Graph")
                       if n in sys.modules))
print("Chromatrail" in sys.modules)
open({str(tmp_path / "Percentages.py")!r}, "w").write("")
import importlib; importlib.invalidate_caches()
import Chromatrail
print(callable(Chromatrail.Chromatrail_Simulator), Chromatrail.Percentages.__name__)
""",
        subprocess_env,
    )
    assert proc.stdout.splitlines() == [
        "error Percentages",
        "loaded ['Spinward', 'datetime', 'time']",
        "False",
        "True Percentages",
    ]


RECORDING_BUILTINS = """
import builtins
used = []

def recording(name):
    original = getattr(builtins, name)

    def replacement(*args):
        used.append((name, args))
        return original(*args)

    setattr(builtins, name, replacement)
"""


def test_a_load_after_a_failed_one_looks_up_the_builtins_again(subprocess_env, tmp_path):
    proc = run_child(
        f"""
import importlib, sys
from fractions import Fraction
{without_percentages(tmp_path)}
import scenarios
try:
    import Chromatrail
except ModuleNotFoundError as e:
    print("error", e.name)
open({str(tmp_path / "Percentages.py")!r}, "w").write("")
importlib.invalidate_caches()
{RECORDING_BUILTINS}
for name in ("round", "range", "max"):
    recording(name)
import Chromatrail
print(Chromatrail.Chromatrail_Simulator(Fraction(1), 100, 0, 100), ("round", (Fraction(1), 2)) in used)
Chromatrail.Spinward = scenarios.search_host([500]).Spinward
print(Chromatrail.Chromatrail_Optimal_Base_Unit("C", "T", "EUR", 100, 50, 100), ("max", ([0.0],)) in used)
fake = scenarios.live_run_host()
for name, value in fake.bindings().items():
    setattr(Chromatrail, name, value)
scenarios.run_live(Chromatrail, fake, False)
print(("range", (1,)) in used)
""",
        subprocess_env,
    )
    assert proc.stdout.splitlines() == [
        "error Percentages",
        "yes True",
        "Please wait while calculating the optimal base unit ...",
        "(500, 0.0) True",
        "True",
    ]


def test_a_round_replaced_before_the_load_rounds_every_run(subprocess_env):
    # Plain ints and floats too: the module's round is what builtins.round was at load.
    proc = run_child(
        f"""
import types
{RECORDING_BUILTINS}
recording("round")
import Chromatrail
Chromatrail.Percentages = types.SimpleNamespace(spin_wheel=lambda: 1)
used.clear()
print(Chromatrail.Chromatrail_Simulator(1, 100, 1, 1), [args for name, args in used])
used.clear()
print(Chromatrail.Chromatrail_Simulator(0.5, 10.0, 0.5, 0.5), len(used))
""",
        subprocess_env,
    )
    assert proc.stdout.splitlines() == [
        "yes [(100, 2), (100, 2), (1, 2), (1, 2), (1, 2), (1, 2), (99, 2), (2, 2), (101, 2)]",
        "yes 9",
    ]


def test_builtins_outlive_a_builtins_module_replaced_during_the_load(subprocess_env):
    proc = run_child(
        """
import builtins, sys, types
stand_in = types.ModuleType("builtins")
stand_in.__dict__.update(vars(builtins))
sys.modules["builtins"] = stand_in
import Chromatrail
sys.modules["builtins"] = builtins
del stand_in
reused = [{i: i for i in range(8)} for _ in range(10000)]
Chromatrail.Percentages = types.SimpleNamespace(spin_wheel=lambda: 1)
print(Chromatrail.Chromatrail_Percentage(1, 100, 0, 100))
""",
        subprocess_env,
    )
    assert proc.stdout.splitlines() == ["Please wait while calculating the probability ...", "100.0"]


def test_failed_import_binds_no_callable(subprocess_env, tmp_path):
    (tmp_path / "Live_Graph.py").write_text("raise RuntimeError('host graph broken')\n")
    proc = run_child(
        f"""
import sys
sys.path.insert(0, {str(tmp_path)!r})
import importlib.util
spec = importlib.util.find_spec("Chromatrail")
module = importlib.util.module_from_spec(spec)
try:
    spec.loader.exec_module(module)
except RuntimeError as e:
    print("error", e)
print(sorted(n for n in vars(module) if n.startswith("Chromatrail_")), hasattr(module, "random"))
""",
        subprocess_env,
    )
    assert proc.stdout.splitlines() == ["error host graph broken", "[] True"]


def test_reimport_after_removal_gives_the_same_object(subprocess_env):
    proc = run_child(
        """
import sys
import Chromatrail
first = Chromatrail
del sys.modules["Chromatrail"]
del sys.modules["Spinward"]
import Chromatrail
print(Chromatrail is first, "Spinward" in sys.modules)
""",
        subprocess_env,
    )
    assert proc.stdout.split() == ["True", "False"]


EXEC_ON_ANOTHER_OBJECT = """
import ctypes, importlib.util
spec = importlib.util.find_spec({name!r})
library = ctypes.PyDLL(spec.origin)
init = getattr(library, "PyInit_" + {name!r})
init.restype = ctypes.c_void_p
definition = init()
from_def = ctypes.pythonapi.PyModule_FromDefAndSpec2
from_def.restype = ctypes.py_object
from_def.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
exec_def = ctypes.pythonapi.PyModule_ExecDef
exec_def.restype = ctypes.c_int
exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
first = from_def(definition, spec, 1013)
second = from_def(definition, spec, 1013)
print(first is not second)
print(exec_def(first, definition))
print(exec_def(first, definition))
try:
    exec_def(second, definition)
except RuntimeError as e:
    print(e)
print(from_def(definition, spec, 1013) is first)
"""


@pytest.mark.parametrize("name", ["Chromatrail", "Add_strategy_Chromatrail"])
def test_body_runs_once_per_process(subprocess_env, tmp_path, name):
    proc = run_child(EXEC_ON_ANOTHER_OBJECT.format(name=name), subprocess_env, check=False)
    assert without_page_report(proc.stdout) == [
        "True",
        "0",
        "0",
        f"Module '{name}' has already been imported. Re-initialisation is not supported.",
        "True",
    ], proc.stderr


@pytest.mark.parametrize("name", ["Chromatrail", "Add_strategy_Chromatrail"])
def test_second_interpreter_is_refused(subprocess_env, name):
    proc = run_child(
        f"""
import _xxsubinterpreters as interpreters
import {name}
interp = interpreters.create(isolated=False)
try:
    interpreters.run_string(interp, "import {name}")
except Exception as e:
    print(type(e).__name__, e)
""",
        subprocess_env,
    )
    kind, _, message = "\n".join(without_page_report(proc.stdout)).partition(": ")
    assert kind.startswith("RunFailedError") and "ImportError" in kind
    assert message == "Interpreter change detected - this module can only be loaded into one interpreter per process."


@pytest.fixture(scope="module")
def version_shim():
    """A preloadable library whose Py_GetVersion reports the version text in $FAKE_PY_VERSION.

    It is made in a short folder with a plain name: LD_PRELOAD splits its list at blanks and
    colons, which the work tree's own path may hold."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None or not sys.platform.startswith("linux"):
        pytest.skip("needs a C compiler and LD_PRELOAD (Linux)")
    with safe_folder("chromatrail-shim-") as folder:
        source = pathlib.Path(folder, "shim.c")
        source.write_text(
            '#include <stdlib.h>\nconst char* Py_GetVersion(void) { const char* v = getenv("FAKE_PY_VERSION");'
            ' return v ? v : "3.12.1"; }\n'
        )
        library = pathlib.Path(folder, "libshim.so")
        subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
        yield str(library)


def preload_with(library):
    # Libraries already preloaded (a sanitizer runtime) must stay first.
    return " ".join(filter(None, [os.environ.get("LD_PRELOAD"), library]))


VERSION_CASES = [
    ("3.13.0 (main)", "compiletime version 3.12 of module 'Chromatrail' does not match runtime version 3.13",
     "compile time Python version 3.12 of module 'Add_strategy_Chromatrail' does not match runtime version 3.13"),
    ("3.9.18 (main)", "compiletime version 3.12 of module 'Chromatrail' does not match runtime version 3.9",
     "compile time Python version 3.12 of module 'Add_strategy_Chromatrail' does not match runtime version 3.9"),
    ("10.1.2", "compiletime version 3.12 of module 'Chromatrail' does not match runtime version 10.1",
     "compile time Python version 3.12 of module 'Add_strategy_Chromatrail' does not match runtime version 10.1"),
    ("3.12.7+ (dev)", None, None),
]


@pytest.mark.parametrize("version, strategy_warning, installer_warning", VERSION_CASES)
def test_version_warning(subprocess_env, version_shim, tmp_path, version, strategy_warning, installer_warning):
    proc = run_child(
        f"""
import os, warnings
os.chdir({str(tmp_path)!r})
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import Chromatrail, Add_strategy_Chromatrail
for w in caught:
    print(w.category.__name__, w.message)
""",
        subprocess_env,
        {"LD_PRELOAD": preload_with(version_shim), "FAKE_PY_VERSION": version},
    )
    lines = [line for line in proc.stdout.splitlines() if line.startswith("RuntimeWarning")]
    expected = [f"RuntimeWarning {w}" for w in (strategy_warning, installer_warning) if w]
    assert lines == expected


def test_version_warning_as_error_stops_the_load(subprocess_env, version_shim):
    proc = run_child(
        """
import sys
try:
    import Chromatrail
except RuntimeWarning as e:
    print("refused", "Chromatrail" in sys.modules)
import warnings
warnings.resetwarnings()
warnings.simplefilter("ignore")
import Chromatrail
print(callable(Chromatrail.Chromatrail_Simulator))
""",
        subprocess_env,
        {"LD_PRELOAD": preload_with(version_shim), "FAKE_PY_VERSION": "3.13.0",
         "PYTHONWARNINGS": "error::RuntimeWarning"},
    )
    assert proc.stdout.splitlines() == ["refused False", "True"]
