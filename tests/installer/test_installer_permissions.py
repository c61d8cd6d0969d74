"""Writing a page back decides as a plain open for writing would, for an unprivileged user.

Root may write any page, so the cases run in a child interpreter that gives up root for
the user `nobody` before it imports the module (when the suite runs unprivileged, the
child runs as that user). The child reaches only a folder of its own outside the test's
temporary folder, which is private to the suite's user."""

import importlib.util
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import textwrap

import pytest

from workspace import safe_folder

pwd = pytest.importorskip("pwd", reason="users and permission bits are POSIX")

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE_PAGE = os.path.join(HERE, "data", "index.html")
MODULE = "Add_strategy_Chromatrail"
ANCHOR = '<option value="Orvanta">Orvanta</option> '
OPTION_LINE = " " * 44 + '<option value="Chromatrail">Chromatrail</option>\n'
AS_ROOT = os.geteuid() == 0

with open(FIXTURE_PAGE, "rb") as f:
    PAGE = f.read()
REGISTERED = PAGE.replace(ANCHOR.encode() + b"\n", ANCHOR.encode() + b"\n" + OPTION_LINE.encode(), 1)

# What a child runs first: the modules the installer uses are imported while the
# interpreter's own folders can still be read, then root is given up.
PREAMBLE = """
import fcntl, io, locale, os, sys, tempfile
site, user = sys.argv[1], sys.argv[2:]
if user:
    uid, gid = map(int, user)
    os.setgroups([])
    os.setgid(gid)
    os.setuid(uid)
sys.path.insert(0, site)
"""


class Unprivileged:
    """A folder the unprivileged user can reach, with a copy of the module, and a way to
    run code as that user."""

    def __init__(self, base):
        self.base = base
        self.site = os.path.join(base, "site")
        os.mkdir(self.site)
        os.chmod(self.site, 0o755)
        shutil.copy(importlib.util.find_spec(MODULE).origin, self.site)
        if AS_ROOT:
            user = pwd.getpwnam("nobody")
            self.uid, self.gid = user.pw_uid, user.pw_gid
        else:
            self.uid, self.gid = os.getuid(), os.getgid()

    def folder(self, name, writable):
        """A folder of the user's own, which the user may or may not add files to."""
        path = os.path.join(self.base, name)
        os.mkdir(path)
        self.give(path, 0o755 if writable else 0o555)
        return path

    def give(self, path, mode, to_user=True):
        if AS_ROOT:
            os.chown(path, *((self.uid, self.gid) if to_user else (0, 0)))
        os.chmod(path, mode)

    def run(self, code, env=None):
        user = [str(self.uid), str(self.gid)] if AS_ROOT else []
        proc = subprocess.run(
            [sys.executable, "-c", PREAMBLE + textwrap.dedent(code), self.site, *user],
            cwd=self.base, env=dict(os.environ, **(env or {})), capture_output=True, text=True, timeout=120,
        )
        assert proc.returncode == 0, proc.stderr
        return proc.stdout


@pytest.fixture
def unprivileged():
    if AS_ROOT:
        try:
            pwd.getpwnam("nobody")
        except KeyError:
            pytest.skip("running as root and there is no user 'nobody' to give root up for")
    # Its path is embedded in the children's code, which some cases run under the C locale.
    with safe_folder("chromatrail-permissions-") as base:
        os.chmod(base, 0o755)
        folder = os.path.dirname(base)
        while True:
            if not os.stat(folder).st_mode & stat.S_IXOTH:
                pytest.skip(f"{folder} cannot be passed by other users")
            if os.path.dirname(folder) == folder:
                break
            folder = os.path.dirname(folder)
        yield Unprivileged(base)


# (page mode, page owned by the user, folder writable by the user, outcome)
CASES = [
    pytest.param(0o444, True, True, "refused", id="read-only-page-in-writable-folder"),
    pytest.param(0o444, True, False, "refused", id="read-only-page-in-read-only-folder"),
    pytest.param(0o644, True, False, "in place", id="writable-page-in-read-only-folder"),
    pytest.param(0o666, False, True, "in place", id="writable-page-of-another-owner"),
    pytest.param(0o644, True, True, "replaced", id="own-page-in-own-folder"),
]


@pytest.mark.parametrize("mode, own_page, writable_folder, outcome", CASES)
def test_registration_writes_as_a_plain_open_would(unprivileged, mode, own_page, writable_folder, outcome):
    if not own_page and not AS_ROOT:
        pytest.skip("a page of another owner is made by root")
    folder = unprivileged.folder("pages", writable=True)
    page = os.path.join(folder, "index.html")
    with open(page, "wb") as f:
        f.write(PAGE)
    unprivileged.give(page, mode, to_user=own_page)
    unprivileged.give(folder, 0o755 if writable_folder else 0o555)
    before = os.stat(page)
    out = unprivileged.run(f"sys._MEIPASS = {folder!r}\nimport {MODULE}\n")
    after = os.stat(page)
    assert os.listdir(folder) == ["index.html"]
    assert (after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)) == (before.st_uid, before.st_gid, mode)
    if outcome == "refused":
        assert out == f"An error occurred: [Errno 13] Permission denied: {page!r}\n"
        assert (pathlib.Path(page).read_bytes(), after.st_ino) == (PAGE, before.st_ino)
    else:
        assert out == ""
        assert pathlib.Path(page).read_bytes() == REGISTERED
        assert (after.st_ino == before.st_ino) == (outcome == "in place")


def test_text_the_locale_cannot_encode_leaves_a_page_written_in_place_whole(unprivileged):
    """Under the C locale pages are written as ASCII; the page is not emptied first."""
    folder = unprivileged.folder("pages", writable=True)
    page = os.path.join(folder, "page.html")
    with open(page, "wb") as f:
        f.write(PAGE)
    unprivileged.give(page, 0o644)
    unprivileged.give(folder, 0o555)
    out = unprivileged.run(
        f"""
        sys._MEIPASS = {unprivileged.base!r}
        import {MODULE} as m
        print("encoding", locale.getencoding())
        for operation in (m.add_code_after_line, m.add_code_after_two_lines, m.add_code_after_three_lines):
            operation({page!r}, '\\n<option value="Caf\\u00e9">Caf\\u00e9</option>\\n', {ANCHOR!r})
        """,
        {"LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"},
    )
    missing = os.path.join(unprivileged.base, "index.html")
    error = "'ascii' codec can't encode character '\\xe9' in position 19: ordinal not in range(128)"
    assert out.splitlines() == [f"An error occurred: [Errno 2] No such file or directory: {missing!r}",
                                "encoding ANSI_X3.4-1968"] + [f"An error occurred: {error}"] * 3
    assert pathlib.Path(page).read_bytes() == PAGE
    assert os.listdir(folder) == ["page.html"]
