"""Files that change under the installer: the host replaces or rewrites its page, or renames
its folder, between the installer's read and its write.

The change is made from inside the edit, by a hook on what the installer calls (the builtin
open's file after the read or during the write of the new text, os.fsync), in a child
interpreter. Whatever it is, the installer writes only to the file it read: it starts over
from the page that the path names by then, or reports the page that is gone; the host's new
page is never overwritten with the text read before, and no temporary file is left behind."""

import ast
import importlib.util
import io
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

MODULE = "Add_strategy_Chromatrail"
ANCHOR = '<option value="Orvanta">Orvanta</option> '
CODE = "\n" + " " * 44 + '<option value="Chromatrail">Chromatrail</option>\n'
HOST_PAGE = f"<select>\n{ANCHOR}\n</select>\n"
ATTEMPTS = 10

CHILD = r'''
import builtins, contextlib, io, os, sys
folder, operation, hook, change, code, anchor, host_page = sys.argv[1:8]
pages = os.path.join(folder, "pages")
page = os.path.join(pages, "index.html")
real_open, real_fsync = builtins.open, os.fsync
armed, changes = False, 0


def new_page():
    return f"<!-- the host's page number {changes} -->\n" + host_page


def make_change():
    global armed, changes
    if not armed:
        return
    changes += 1
    armed = change == "replaced at every write"
    if change.startswith("replaced"):
        made = os.path.join(folder, "host-page.html")  # the host's new page, moved over the old one
        with real_open(made, "w") as f:
            f.write(new_page())
        os.replace(made, page)
    elif change == "rewritten in place":
        with real_open(page, "w") as f:
            f.write(new_page())
    else:
        os.rename(pages, pages + "-moved")


class File:
    def __init__(self, real):
        self.real, self.written = real, False

    def readlines(self):
        lines = self.real.readlines()
        if hook == "after the read":
            make_change()
        return lines

    def write(self, text):
        if hook == "during the write" and not self.written:  # once for each file written
            self.written = True
            make_change()
        return self.real.write(text)

    def __getattr__(self, name):
        return getattr(self.real, name)


def fsync(fd):
    if hook == "os.fsync":
        make_change()
    return real_fsync(fd)


builtins.open = lambda file, mode="r": File(real_open(file, mode))
os.fsync = fsync
with contextlib.redirect_stdout(io.StringIO()) as out:
    if operation == "registration":
        sys._MEIPASS = pages
        armed = True
        import Add_strategy_Chromatrail
    else:
        sys._MEIPASS = folder  # no page there: the registration reports it
        import Add_strategy_Chromatrail
        out.seek(0)
        out.truncate()
        armed = True
        getattr(Add_strategy_Chromatrail, operation)(page, code, anchor)
print(repr(out.getvalue()), changes)
'''


def inserted(operation, text):
    """`text` after `operation`, in plain Python."""
    lines = io.StringIO(text).readlines()
    i = next(i for i, line in enumerate(lines) if ANCHOR in line)
    if operation in ("registration", "add_code_after_line"):
        return "".join(lines[:i] + [lines[i].removesuffix("\n"), CODE] + lines[i + 1:])
    passed = {"add_code_after_two_lines": 1, "add_code_after_three_lines": 3}[operation]
    after = i + 1 + (passed if len(lines) - i - 1 >= passed else 0)
    return "".join(lines[:after] + [CODE] + lines[after:])


def host_page(number):
    return f"<!-- the host's page number {number} -->\n" + HOST_PAGE


def native(text):
    return text.replace("\n", os.linesep).encode()


@pytest.fixture
def site(tmp_path):
    """A folder with a copy of the built module, and the host's page in pages/."""
    shutil.copy(importlib.util.find_spec(MODULE).origin, tmp_path)
    (tmp_path / "pages").mkdir()
    (tmp_path / "pages" / "index.html").write_text(HOST_PAGE)
    return tmp_path


def run(site, operation, hook, change):
    env = dict(os.environ, PYTHONPATH=str(site))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), str(site), operation, hook, change, CODE,
                           ANCHOR, HOST_PAGE], env=env, cwd=site, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    out, changes = proc.stdout.rsplit(" ", 1)
    return ast.literal_eval(out), int(changes)


OPERATIONS = ["registration", "add_code_after_line", "add_code_after_two_lines", "add_code_after_three_lines"]
HOOKS = ["after the read", "during the write", "os.fsync"]


@pytest.mark.parametrize("hook", HOOKS)
@pytest.mark.parametrize("change", ["replaced", "rewritten in place"])
@pytest.mark.parametrize("operation", OPERATIONS)
def test_a_page_changed_by_the_host_is_edited_as_the_host_left_it(site, operation, hook, change):
    out, changes = run(site, operation, hook, change)
    assert (out, changes) == ("", 1)
    assert (site / "pages" / "index.html").read_bytes() == native(inserted(operation, host_page(1)))
    assert os.listdir(site / "pages") == ["index.html"]


@pytest.mark.parametrize("operation", OPERATIONS)
def test_a_page_with_two_names_replaced_after_the_read_is_edited_as_the_host_left_it(site, operation):
    # Written in place: the open for writing must find the file read, or start over.
    os.link(site / "pages" / "index.html", site / "pages" / "other-name.html")
    out, changes = run(site, operation, "after the read", "replaced")
    assert (out, changes) == ("", 1)
    assert (site / "pages" / "index.html").read_bytes() == native(inserted(operation, host_page(1)))
    assert (site / "pages" / "other-name.html").read_text() == HOST_PAGE
    assert sorted(os.listdir(site / "pages")) == ["index.html", "other-name.html"]


@pytest.mark.parametrize("hook", HOOKS)
@pytest.mark.parametrize("operation", OPERATIONS)
def test_a_folder_renamed_during_the_edit_keeps_its_page_and_no_temporary_file(site, operation, hook):
    out, changes = run(site, operation, hook, "folder renamed")
    page = site / "pages" / "index.html"
    assert (out, changes) == (f"An error occurred: [Errno 2] No such file or directory: {str(page)!r}\n", 1)
    assert not (site / "pages").exists()
    assert os.listdir(site / "pages-moved") == ["index.html"]
    assert (site / "pages-moved" / "index.html").read_text() == HOST_PAGE


@pytest.mark.parametrize("operation", OPERATIONS)
def test_a_page_replaced_at_every_write_is_given_up_after_a_bounded_number_of_attempts(site, operation):
    out, changes = run(site, operation, "during the write", "replaced at every write")
    page = site / "pages" / "index.html"
    assert out == f"An error occurred: {str(page)!r} kept changing while it was being edited: left as it is " \
                  f"after {ATTEMPTS} attempts\n"
    assert changes == ATTEMPTS
    assert page.read_text() == host_page(ATTEMPTS)
    assert os.listdir(site / "pages") == ["index.html"]
