"""The three shared libraries: each exports its initialisation entry and nothing else, and none
of them needs or loads another."""

import importlib.util
import shutil
import subprocess
import sys
import textwrap

import pytest

MODULES = ["Chromatrail", "Add_strategy_Chromatrail", "chromatrail_odds"]

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ELF symbol and dependency tables")


def library(name):
    return importlib.util.find_spec(name).origin


def tool(name):
    path = shutil.which(name)
    assert path, f"{name} (binutils) is needed to read the shared libraries"
    return path


@pytest.mark.parametrize("name", MODULES)
def test_only_the_init_entry_is_exported(name):
    out = subprocess.run([tool("nm"), "-D", "--defined-only", library(name)], capture_output=True, text=True,
                         check=True).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == [f"PyInit_{name}"]


@pytest.mark.parametrize("name", MODULES)
def test_no_module_needs_another(name):
    out = subprocess.run([tool("readelf"), "-d", library(name)], capture_output=True, text=True, check=True).stdout
    needed = [line.split("[")[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]
    assert needed, out
    assert not [lib for lib in needed if ".cpython-" in lib or lib.split(".")[0] in MODULES], needed


# What each module does once imported, with nothing to find or play.
USES = {
    "Chromatrail": "Chromatrail.Chromatrail_Simulator(1, 100, 0, 100)",
    "Add_strategy_Chromatrail": "pass",
    "chromatrail_odds": "chromatrail_odds.goal_probability(5, 100, 50, 100)",
}


@pytest.mark.parametrize("name", MODULES)
def test_no_module_loads_another(name, subprocess_env, tmp_path):
    # The registration on import looks for its page in an empty folder (sys._MEIPASS).
    code = textwrap.dedent(
        f"""
        import sys
        sys._MEIPASS = {str(tmp_path)!r}
        import {name}
        {USES[name]}
        print(sorted(m for m in sys.modules if m in {MODULES!r} and m != {name!r}))
        """
    )
    result = subprocess.run([sys.executable, "-c", code], env=subprocess_env, capture_output=True, text=True,
                            timeout=60, check=True)
    assert result.stdout.splitlines()[-1] == "[]", result.stdout + result.stderr
