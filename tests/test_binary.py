"""Each shared library exports its initialisation entry and nothing else."""

import importlib.util
import shutil
import subprocess
import sys

import pytest


@pytest.mark.parametrize("name", ["Chromatrail", "Add_strategy_Chromatrail"])
def test_only_the_init_entry_is_exported(name):
    if not sys.platform.startswith("linux"):
        pytest.skip("ELF symbol table check")
    nm = shutil.which("nm")
    assert nm, "nm (binutils) is needed to check the exported symbols"
    origin = importlib.util.find_spec(name).origin
    out = subprocess.run([nm, "-D", "--defined-only", origin], capture_output=True, text=True, check=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == [f"PyInit_{name}"]


def test_modules_do_not_load_each_other():
    if not sys.platform.startswith("linux"):
        pytest.skip("ELF dependency check")
    for name, other in (("Chromatrail", "Add_strategy"), ("Add_strategy_Chromatrail", "Chromatrail.")):
        origin = importlib.util.find_spec(name).origin
        needed = subprocess.run(["readelf", "-d", origin], capture_output=True, text=True, check=True).stdout
        assert other not in needed
