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


# The newest symbol versions of the C library and the C++ runtime that the manylinux_2_31 policy
# allows: a module that needs a newer one makes the wheel's tag newer, and no longer installs on the
# distributions of that glibc.
NEWEST_ALLOWED = {"GLIBC": (2, 31), "GLIBCXX": (3, 4, 28), "CXXABI": (1, 3, 12)}


@pytest.mark.skipif("libasan" in __import__("os").environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer build links its own runtime")
@pytest.mark.parametrize("name", MODULES)
def test_no_module_needs_a_symbol_newer_than_the_wheels_tag(name):
    out = subprocess.run([tool("objdump"), "-T", library(name)], capture_output=True, text=True, check=True).stdout
    too_new = set()
    for line in out.splitlines():
        if "*UND*" not in line or "(" not in line:
            continue
        version = line.split("(")[1].split(")")[0]
        family, _, number = version.partition("_")
        if family in NEWEST_ALLOWED and number[:1].isdigit():
            if tuple(int(part) for part in number.split(".")) > NEWEST_ALLOWED[family]:
                too_new.add(f"{line.split()[-1]}@{version}")
    assert not too_new, sorted(too_new)
