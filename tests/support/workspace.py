"""Folders the suite works in, wherever the work tree stands.

The tree may be cloned at a long path, under folders whose names hold blanks or letters that
the C locale cannot encode, or unpacked on a read-only mount: a test that is about something
else must not depend on any of these."""

import contextlib
import os
import re
import shutil
import stat
import tempfile

import pytest

# Names that every consumer of a path takes whole: no blank (LD_PRELOAD splits there), no colon
# (search paths split there), nothing outside ASCII (the C locale cannot encode it).
_SAFE_PATH = re.compile(r"[A-Za-z0-9/._-]+")
# Short, so that the paths made in it stay far from fixed limits (107 bytes for a socket's address).
_SHORT = 40


def _writable_folder(path):
    """Whether files can be made in `path` (a permission bit says nothing about a read-only mount,
    nor, for root, anything at all)."""
    try:
        os.rmdir(tempfile.mkdtemp(dir=path))
    except OSError:
        return False
    return True


def temporary_root(tree):
    """(folder, private) for pytest's temporary folders: the tree's own build/pytest-tmp, or, when
    the tree cannot be written, a private folder made for this run (private is then True)."""
    preferred = os.path.join(tree, "build", "pytest-tmp")
    try:
        os.makedirs(preferred, exist_ok=True)
    except OSError:
        pass
    else:
        if _writable_folder(preferred):
            return preferred, False
    return tempfile.mkdtemp(prefix="chromatrail-pytest-"), True


def remove_tree(folder):
    """Removes `folder` with everything in it, also subfolders that a test left read-only."""
    os.chmod(folder, stat.S_IRWXU)
    for parent, folders, _ in os.walk(folder):
        for name in folders:
            path = os.path.join(parent, name)
            if not os.path.islink(path):
                os.chmod(path, stat.S_IRWXU)
    shutil.rmtree(folder)


def safe_base():
    """A short folder with a plain name in which private folders can be made, or None: the system's
    temporary folder when its path is short and plain, else one of the usual ones."""
    for base in (tempfile.gettempdir(), "/tmp", "/var/tmp", "/dev/shm"):
        if len(base) <= _SHORT and _SAFE_PATH.fullmatch(base) and os.path.isdir(base) and _writable_folder(base):
            return base
    return None


@contextlib.contextmanager
def safe_folder(prefix="chromatrail-"):
    """A private folder, made for the block and removed after it, whose path is short and plain
    (see safe_base). The test is skipped where the machine offers no such place."""
    base = safe_base()
    if base is None:
        pytest.skip("needs a short temporary folder with a plain name (no blank, colon or non-ASCII letter)")
    folder = tempfile.mkdtemp(prefix=prefix, dir=base)
    try:
        yield folder
    finally:
        remove_tree(folder)
