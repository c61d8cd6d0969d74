"""The demo run from inside a host's process, as a frozen host runs it: the bundle folder
sys._MEIPASS that it finds, host modules the host loaded before it, a sample page that is missing."""

import shutil

import pytest

from spinward_sim import HOST_MODULES
from spinward_sim.demo import OPTION_LINE, SAMPLE_PAGE

from test_demo import SMALL, run_demo

LEDGER_EQUAL = "Ledger check: the casino's ledger equals the strategy's final balance"


@pytest.mark.parametrize("bundle", [None, "/opt/host/bundle"])
def test_the_bundle_folder_is_as_it_was_after_the_registration(tmp_path, bundle):
    # The freezer's importer reads sys._MEIPASS at every import after the registration.
    prelude = "\n".join([
        "import atexit, sys",
        *([] if bundle is None else [f"sys._MEIPASS = {bundle!r}"]),
        "atexit.register(lambda: print('bundle after the demo:', getattr(sys, '_MEIPASS', None)))",
    ])
    done, output = run_demo(tmp_path, "--light", "0", *SMALL, prelude=prelude)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.endswith(f"bundle after the demo: {bundle}\n")
    assert OPTION_LINE in (output / "index.html").read_text(encoding="utf-8").splitlines()


def test_the_simulated_host_modules_loaded_by_the_host_are_taken(tmp_path):
    # A host that ships the simulated host's modules loads them from its own folder (or its bundle).
    own = tmp_path / "host"
    shutil.copytree(HOST_MODULES, own)
    prelude = f"import sys\nsys.path.insert(0, {str(own)!r})\nimport Spinward, Percentages, Live_Graph"
    done, _ = run_demo(tmp_path, "--light", "0", *SMALL, prelude=prelude)
    assert done.returncode == 0, done.stdout + done.stderr
    assert LEDGER_EQUAL in done.stdout


def test_another_hosts_modules_are_refused(tmp_path):
    # Modules that do not call the simulated host would take the strategy's calls away from it.
    other = tmp_path / "other"
    other.mkdir()
    (other / "Spinward.py").write_text("def find_best_combination(*args):\n    return {}\n", encoding="utf-8")
    prelude = f"import sys\nsys.path.insert(0, {str(other)!r})\nimport Spinward"
    done, _ = run_demo(tmp_path, "--light", "0", *SMALL, prelude=prelude)
    assert done.returncode == 1 and "another host module Spinward is already loaded" in done.stderr


def test_a_missing_sample_page_is_named(tmp_path):
    missing = SAMPLE_PAGE.with_name("missing.html")
    prelude = f"import spinward_sim.demo\nspinward_sim.demo.SAMPLE_PAGE = spinward_sim.demo.Path({str(missing)!r})"
    done, output = run_demo(tmp_path, "--light", "0", *SMALL, prelude=prelude)
    assert done.returncode == 3, done.stdout + done.stderr
    assert done.stderr == f"chromatrail-demo: error: cannot read the sample page {missing}: No such file or directory\n"
    assert not (output / "index.html").exists()
