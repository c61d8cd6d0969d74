"""The installer survives a failure of every file operation: the page is never left changed."""

import builtins
import os

import pytest

import Add_strategy_Chromatrail as installer

REAL_OPEN = builtins.open
PAGE = "<select>\n  <option>A</option>\n  <option>B</option>\n</select>\n"


class DiskFault(OSError):
    pass


def failing(error, real, when=lambda *a, **k: True):
    def replacement(*args, **kwargs):
        if when(*args, **kwargs):
            raise error
        return real(*args, **kwargs)

    return replacement


class FailingReads:
    """A text file whose reading fails after opening."""

    def __init__(self, error):
        self.error = error

    def readlines(self):
        raise self.error

    def close(self):
        pass


def os_open_for(access):
    """Whether an os.open call opens an existing file for `access` (os.O_RDONLY or os.O_WRONLY)."""
    return lambda path, flags, *a, **k: flags & os.O_ACCMODE == access and not flags & os.O_CREAT


def os_open_creating(path, flags, *args, **kwargs):
    """Whether an os.open call creates a file, as the temporary file is made, whatever its access."""
    return bool(flags & os.O_CREAT)


FAULTS = {
    "status of the page": lambda e: ("os.stat", failing(e, os.stat)),
    "page descriptor": lambda e: ("os.open", failing(e, os.open, os_open_for(os.O_RDONLY))),
    "open for reading": lambda e: ("open", failing(e, REAL_OPEN, lambda f, mode="r", *a, **k: mode == "r")),
    "read": lambda e: ("open", lambda f, mode="r", *a, **k: FailingReads(e) if mode == "r" else REAL_OPEN(f, mode)),
    "page descriptor for writing": lambda e: ("os.open", failing(e, os.open, os_open_for(os.O_WRONLY))),
    "temporary file": lambda e: ("os.open", failing(e, os.open, os_open_creating)),
    "open for writing": lambda e: ("open", failing(e, REAL_OPEN, lambda f, mode="r", *a, **k: mode == "w")),
    "sync": lambda e: ("os.fsync", failing(e, os.fsync)),
    "permissions": lambda e: ("os.chmod", failing(e, os.chmod)),
    "replace": lambda e: ("os.replace", failing(e, os.replace)),
}


@pytest.mark.parametrize("operation", ["add_code_after_line", "add_code_after_two_lines", "add_code_after_three_lines"])
@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("error", [DiskFault(28, "No space left on device"), KeyboardInterrupt()],
                         ids=["oserror", "interrupt"])
def test_failing_file_operation_leaves_the_page(tmp_path, monkeypatch, capsys, operation, fault, error):
    page = tmp_path / "index.html"
    page.write_text(PAGE)
    before = page.read_bytes()
    target, replacement = FAULTS[fault](error)
    with monkeypatch.context() as patch:
        if target == "open":
            patch.setattr(builtins, "open", replacement)
        else:
            patch.setattr(os, target.split(".")[1], replacement)
        if isinstance(error, KeyboardInterrupt):
            with pytest.raises(KeyboardInterrupt):
                getattr(installer, operation)(str(page), "  <option>C</option>\n", "<option>A</option>")
        else:
            getattr(installer, operation)(str(page), "  <option>C</option>\n", "<option>A</option>")
            assert capsys.readouterr().out == f"An error occurred: {error}\n"
    assert page.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["index.html"]
    # The next call works.
    getattr(installer, operation)(str(page), "  <option>C</option>\n", "<option>A</option>")
    assert "<option>C</option>" in page.read_text()
