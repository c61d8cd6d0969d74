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

# Temporary folders of this work tree's runs live in its own build folder. pytest removes
# old run folders from its temporary root; when runs of several work trees on one machine
# share that root and do so at the same time, one of them can be left with a
# ResourceWarning that fails it (warnings are errors here).
TEMPORARY_ROOT = os.path.join(os.path.dirname(HERE), "build", "pytest-tmp")
os.makedirs(TEMPORARY_ROOT, exist_ok=True)
os.environ.setdefault("PYTEST_DEBUG_TEMPROOT", TEMPORARY_ROOT)

from fakehost import FakeHost, bind  # noqa: E402
import probe_module  # noqa: E402


def pytest_configure(config):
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
