"""The suite passes wherever its tree stands: at a long path, under folders whose names hold
blanks and letters outside ASCII, in a tree it cannot write, and when started with Ctrl+C
ignored. Each case runs the suite's own tests that once depended on it, from a copy of the
tests in such a place."""

import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent.parent
ROOT = TESTS.parent

# The tests whose children or files once took the tree's path, the temporary folder's, or the
# suite's signal dispositions with them.
SENSITIVE = [
    "tests/installer/test_insertion.py::test_path_that_is_not_a_regular_file_is_refused_without_waiting",
    "tests/installer/test_registration.py::test_text_the_locale_cannot_encode_keeps_the_page",
    "tests/installer/test_installer_permissions.py::"
    "test_text_the_locale_cannot_encode_leaves_a_page_written_in_place_whole",
    "tests/strategy/test_loading.py::test_version_warning",
    "tests/strategy/test_loading.py::test_version_warning_as_error_stops_the_load",
    "tests/odds/test_odds_limits.py::test_ctrl_c_interrupts_a_long_solve",
    "tests/reliability/test_threads.py::test_ctrl_c_interrupts_an_estimate_of_c_code",
    "tests/strategy/test_live_run_mends.py::test_ctrl_c_ends_a_run_that_polls_without_pause",
    "tests/strategy/test_offline_tools.py::test_estimate_stops_on_a_signal",
    "tests/odds/test_session_horizon.py::test_ctrl_c_interrupts_a_long_horizon",
    "tests/sim/test_progress.py::test_long_work_shows_its_progress_on_a_terminal_and_ctrl_c_ends_it",
    "tests/sim/test_progress.py::test_the_bar_tells_the_share_done_and_the_time_left",
]

# Starts the command in argv with SIGINT ignored and blocked, as nohup and some build farms do.
WITHOUT_CTRL_C = """
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_IGN)
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
os.execv(sys.argv[1], sys.argv[1:])
"""


def tree_copy(folder):
    """A tree at `folder` with the project's pytest settings and a copy of its tests."""
    folder.mkdir(parents=True)
    shutil.copy(ROOT / "pyproject.toml", folder)
    shutil.copytree(TESTS, folder / "tests", ignore=shutil.ignore_patterns("__pycache__"))
    return folder


# Tests of the copied tree: one writes into the folder pytest gives it and reports the folder,
# one keeps examples in Hypothesis's database.
WHERE = """
import os

from hypothesis import given, strategies

def test_where(tmp_path):
    (tmp_path / "made").write_text("")
    with open(os.environ["CHROMATRAIL_WHERE"], "w") as report:
        report.write(str(tmp_path))

@given(strategies.integers())
def test_examples(number):
    assert number - number == 0
"""


def pytest_in(tree, *args, env=None, prefix=()):
    """A child pytest run in `tree` that chooses its own temporary root, as a run started by hand."""
    child_env = {k: v for k, v in os.environ.items() if k != "PYTEST_DEBUG_TEMPROOT"}
    child_env.update(env or {})
    return subprocess.run([*prefix, sys.executable, "-m", "pytest", "-q", *args], cwd=tree,
                          env=child_env, capture_output=True, text=True, timeout=600)


def outcome(result):
    """The summary line of a child pytest run, with its output when the run failed."""
    lines = result.stdout.strip().splitlines()
    return (result.returncode, lines[-1] if lines else "", result.stdout[-3000:] + result.stderr[-3000:])


@pytest.mark.skipif(not hasattr(signal, "pthread_sigmask"), reason="the folders and signals of POSIX")
def test_tests_that_depended_on_their_place_pass_from_an_awkward_folder_without_ctrl_c(tmp_path):
    # A tree whose path is over 200 characters long, with blanks and letters that the C locale
    # cannot encode, and a temporary folder of the same kind.
    awkward = tmp_path / "with space" / "ünï"
    awkward = awkward / ("chroma trail " + "x" * max(1, 200 - len(str(awkward)) - 14))
    tree = tree_copy(awkward)
    temporary = tmp_path / "tmp folder ü"
    temporary.mkdir()
    assert len(str(tree)) >= 200
    result = pytest_in(tree, *SENSITIVE, env={"TMPDIR": str(temporary)},
                       prefix=[sys.executable, "-c", WITHOUT_CTRL_C])
    status, summary, output = outcome(result)
    assert status == 0, output
    assert " passed" in summary and "failed" not in summary and "error" not in summary, output


def unwritable_by_file(tree):
    """The tree's build folder cannot be made: a file has its name."""
    (tree / "build").write_text("")
    return []


def unwritable_by_mount(tree):
    """The whole tree is a read-only mount, in a mount namespace of the child's own."""
    unshare = shutil.which("unshare")
    if unshare is None or not sys.platform.startswith("linux"):
        pytest.skip("a read-only mount needs Linux's unshare")
    user = [] if os.geteuid() == 0 else ["--map-root-user"]
    probe = subprocess.run([unshare, "--mount", *user, "mount", "--bind", "-o", "ro", str(tree), str(tree)],
                           capture_output=True, text=True, timeout=60)
    if probe.returncode != 0:
        pytest.skip(f"cannot make a read-only mount here: {probe.stderr.strip()}")
    return [unshare, "--mount", *user, "sh", "-c", 'mount --bind -o ro "$1" "$1" && shift && exec "$@"', "sh",
            str(tree)]


@pytest.mark.parametrize("unwritable", [unwritable_by_file, unwritable_by_mount], ids=["build-is-a-file", "mount"])
def test_suite_runs_from_a_tree_it_cannot_write(tmp_path, unwritable):
    tree = tree_copy(tmp_path / "tree")
    (tree / "tests" / "test_where.py").write_text(WHERE)
    prefix = unwritable(tree)
    before = sorted(os.listdir(tree))
    report = tmp_path / "where"
    result = pytest_in(tree, "tests/installer/test_insertion.py", "tests/test_where.py",
                       env={"CHROMATRAIL_WHERE": str(report)}, prefix=prefix)
    status, summary, output = outcome(result)
    assert status == 0, output
    assert " passed" in summary and "failed" not in summary and "error" not in summary, output
    folder = Path(report.read_text())
    assert not folder.is_relative_to(tree)
    # The run's private folder is gone with it; nothing but pytest's cache, where the tree's
    # root can take it, was added to the tree.
    assert not folder.exists()
    assert sorted(set(os.listdir(tree)) - {".pytest_cache"}) == before
