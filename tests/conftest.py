import importlib
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "support")
HOST_MODULES = os.path.join(SUPPORT, "hostmods")
# The tests' helpers, and the placeholder host modules that the Chromatrail module imports at load.
sys.path.insert(0, SUPPORT)
sys.path.insert(0, HOST_MODULES)

import probe_module  # noqa: E402
from fakehost import FakeHost, bind  # noqa: E402
from workspace import remove_tree, temporary_root  # noqa: E402

# Temporary folders of this work tree's runs live in its own build folder. pytest removes
# old run folders from its temporary root; when runs of several work trees on one machine
# share that root and do so at the same time, one of them can be left with a
# ResourceWarning that fails it (warnings are errors here). A tree that cannot be written
# (an unpacked source archive on a read-only mount) gets a private folder for the run,
# removed at its end. A root given by the caller, or inherited from the run that started
# this one, is used as it is.
PRIVATE_TEMPORARY_ROOT = None
if "PYTEST_DEBUG_TEMPROOT" not in os.environ:
    root, private = temporary_root(os.path.dirname(HERE))
    os.environ["PYTEST_DEBUG_TEMPROOT"] = root
    PRIVATE_TEMPORARY_ROOT = root if private else None
# Hypothesis keeps its examples in .hypothesis of the working folder, and warns where it cannot
# write there: in a working folder that cannot be written they go beside the run's temporary folders.
if "HYPOTHESIS_STORAGE_DIRECTORY" not in os.environ and not os.access(os.getcwd(), os.W_OK | os.X_OK):
    os.environ["HYPOTHESIS_STORAGE_DIRECTORY"] = os.path.join(os.environ["PYTEST_DEBUG_TEMPROOT"], "hypothesis")


def pytest_report_header(config):
    if PRIVATE_TEMPORARY_ROOT:
        return f"temporary folders: {PRIVATE_TEMPORARY_ROOT} (the work tree cannot be written; removed at the end)"
    return None


def pytest_unconfigure(config):
    if PRIVATE_TEMPORARY_ROOT and os.path.isdir(PRIVATE_TEMPORARY_ROOT):
        remove_tree(PRIVATE_TEMPORARY_ROOT)


def pytest_configure(config):
    # pytest keeps no cache in a tree it cannot write, and says so by a warning at the end.
    if not os.access(config.rootpath, os.W_OK | os.X_OK):
        config.addinivalue_line("filterwarnings", "ignore::pytest.PytestCacheWarning")
    # Without the probe module its tests are skipped; the project's own test runs set
    # CHROMATRAIL_REQUIRE_PROBE so that they never skip them silently.
    if os.environ.get("CHROMATRAIL_REQUIRE_PROBE"):
        try:
            import _chromatrail_probe  # noqa: F401
        except ImportError as error:
            raise pytest.UsageError(f"CHROMATRAIL_REQUIRE_PROBE is set, but the probe module is missing: {error}")


@pytest.fixture(scope="session")
def probe():
    """The test-only probe module; a test that takes it is skipped, with the reason, without it."""
    return pytest.importorskip(probe_module.NAME, reason=probe_module.MISSING)


@pytest.fixture(scope="session")
def chromatrail(request):
    """The Chromatrail module; a test parametrised with `chromatrail` (indirect) gets the module
    named by its parameter instead, such as the plain-Python model of the off-line tools."""
    return importlib.import_module(getattr(request, "param", "Chromatrail"))


@pytest.fixture
def host(chromatrail, monkeypatch):
    """A fresh recording fake host, bound as the module's attributes for one test."""
    return bind(chromatrail, FakeHost(), monkeypatch)


@pytest.fixture
def subprocess_env():
    """Environment for a child interpreter that finds the placeholder host modules."""
    env = dict(os.environ)
    paths = [HOST_MODULES, SUPPORT] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else [])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return env
