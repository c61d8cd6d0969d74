"""The installer's three line-anchored insertion operations, on small files."""

import builtins
import inspect
import os
import stat
import subprocess
import sys
import traceback
import types

import pytest

OPERATIONS = ["add_code_after_line", "add_code_after_two_lines", "add_code_after_three_lines"]


@pytest.fixture(scope="session")
def installer(tmp_path_factory):
    """The module, imported in this process with its page looked for in an empty folder."""
    if "Add_strategy_Chromatrail" not in sys.modules:
        sys._MEIPASS = str(tmp_path_factory.mktemp("empty-bundle"))
        try:
            import Add_strategy_Chromatrail  # noqa: F401
        finally:
            del sys._MEIPASS
    return sys.modules["Add_strategy_Chromatrail"]


def native(text):
    """Text as written back on this platform."""
    return text.replace("\n", os.linesep).encode()


def not_found(anchor):
    return f"Target line '{anchor}' not found in file. Code not added.\n"


def entries(folder):
    return sorted(os.listdir(folder))


# (file content, code_to_add, target_line, content afterwards or None when untouched)
AFTER_LINE = [
    pytest.param("x\nA1\ny\nA2\n", "\nNEW\n", "A", "x\nA1\nNEW\ny\nA2\n", id="first-match-only"),
    pytest.param("    <A> tail\nz\n", "\nNEW\n", "<A>", "    <A> tail\nNEW\nz\n", id="text-around-anchor"),
    pytest.param("a\nb\n", "\nNEW\n", "A", None, id="case-sensitive"),
    pytest.param("foo\nbar\n", "\nNEW\n", "foo ", None, id="trailing-blank-needs-blank"),
    pytest.param("foo \nbar\n", "\nNEW\n", "foo ", "foo \nNEW\nbar\n", id="trailing-blank-kept"),
    pytest.param("foo\nbar\n", "\nNEW\n", "foo\n", "foo\nNEW\nbar\n", id="newline-is-part-of-line"),
    pytest.param("foo\nbar\n", "\nNEW\n", "foo\nbar", None, id="anchor-spanning-lines"),
    pytest.param("x\nfoo\n", "\nNEW\n", "foo", "x\nfoo\nNEW\n", id="last-line-with-newline"),
    pytest.param("x\nfoo", "\nNEW\n", "foo", "x\nfoo\nNEW\n", id="last-line-without-newline"),
    pytest.param("x\nfoo", "\nNEW", "foo", "x\nfoo\nNEW", id="file-ends-as-code-ends"),
    pytest.param("foo\nbar\n", " NEW\n", "foo", "foo NEW\nbar\n", id="code-continues-line"),
    pytest.param("foo\nbar\n", "", "foo", "foobar\n", id="empty-code-joins-lines"),
    pytest.param("foo\nbar\n", "\nN1\nN2\n", "foo", "foo\nN1\nN2\nbar\n", id="several-lines-one-chunk"),
    pytest.param("", "\nNEW\n", "foo", None, id="empty-file"),
]

# (file content, target "A", content afterwards) for code_to_add "NEW\n"
AFTER_TWO_LINES = [
    pytest.param("A\n", "A\nNEW\n", id="0-following"),
    pytest.param("x\nA", "x\nANEW\n", id="0-following-no-final-newline"),
    pytest.param("A\nl1\n", "A\nl1\nNEW\n", id="1-following"),
    pytest.param("A\nl1\nl2\n", "A\nl1\nNEW\nl2\n", id="2-following"),
    pytest.param("A\nl1\nl2\nl3\n", "A\nl1\nNEW\nl2\nl3\n", id="3-following"),
    pytest.param("A\nA\nx\nA\n", "A\nA\nNEW\nx\nA\n", id="passed-over-anchor-copied-once"),
]

AFTER_THREE_LINES = [
    pytest.param("A\n", "A\nNEW\n", id="0-following"),
    pytest.param("A\nl1\n", "A\nNEW\nl1\n", id="1-following"),
    pytest.param("A\nl1\nl2", "A\nNEW\nl1\nl2", id="2-following"),
    pytest.param("A\nl1\nl2\nl3\n", "A\nl1\nl2\nl3\nNEW\n", id="3-following"),
    pytest.param("A\nl1\nl2\nl3\nl4\nl5\n", "A\nl1\nl2\nl3\nNEW\nl4\nl5\n", id="5-following"),
    pytest.param("x\nA\nA\nA\nA\ny\n", "x\nA\nA\nA\nA\nNEW\ny\n", id="passed-over-anchors-copied-once"),
]


def insert(installer, capsys, tmp_path, operation, content, code, target):
    page = tmp_path / "page.txt"
    page.write_bytes(content)
    result = getattr(installer, operation)(str(page), code, target)
    assert result is None
    return page.read_bytes(), capsys.readouterr().out


@pytest.mark.parametrize("content, code, target, expected", AFTER_LINE)
def test_add_code_after_line(installer, capsys, tmp_path, content, code, target, expected):
    after, out = insert(installer, capsys, tmp_path, "add_code_after_line", content.encode(), code, target)
    if expected is None:
        assert (after, out) == (content.encode(), not_found(target))
    else:
        assert (after, out) == (native(expected), "")


@pytest.mark.parametrize("content, expected", AFTER_TWO_LINES)
def test_add_code_after_two_lines(installer, capsys, tmp_path, content, expected):
    after, out = insert(installer, capsys, tmp_path, "add_code_after_two_lines", content.encode(), "NEW\n", "A")
    assert (after, out) == (native(expected), "")


@pytest.mark.parametrize("content, expected", AFTER_THREE_LINES)
def test_add_code_after_three_lines(installer, capsys, tmp_path, content, expected):
    after, out = insert(installer, capsys, tmp_path, "add_code_after_three_lines", content.encode(), "NEW\n", "A")
    assert (after, out) == (native(expected), "")


@pytest.mark.parametrize(
    "operation, expected",
    [
        ("add_code_after_line", "a\nfoo\nNEW\nb\n"),
        ("add_code_after_two_lines", "a\nfoo\nb\n\nNEW\n"),
        ("add_code_after_three_lines", "a\nfoo\n\nNEW\nb\n"),
    ],
)
@pytest.mark.parametrize("line_end", [b"\r\n", b"\r", b"\n"], ids=["crlf", "cr", "lf"])
def test_line_ends_are_read_universally_and_written_natively(
    installer, capsys, tmp_path, operation, expected, line_end
):
    content = line_end.join([b"a", b"foo", b"b", b""])
    after, out = insert(installer, capsys, tmp_path, operation, content, "\nNEW\n", "foo")
    assert (after, out) == (native(expected), "")


def test_page_without_anchor_keeps_its_line_ends(installer, capsys, tmp_path):
    after, out = insert(installer, capsys, tmp_path, "add_code_after_line", b"a\r\nb\r\n", "\nNEW\n", "zzz")
    assert (after, out) == (b"a\r\nb\r\n", not_found("zzz"))


@pytest.mark.parametrize("operation", OPERATIONS)
def test_operations_are_plain_functions_with_their_signature(installer, operation):
    function = getattr(installer, operation)
    assert type(function) is types.BuiltinFunctionType
    assert (function.__name__, function.__module__, function.__self__) == (operation, installer.__name__, None)
    assert function.__doc__ is None
    assert str(inspect.signature(function)) == "(file_path, code_to_add, target_line)"


@pytest.mark.parametrize("operation", OPERATIONS)
def test_keywords_and_positions_mix(installer, capsys, tmp_path, operation):
    page = tmp_path / "page.txt"
    page.write_bytes(b"foo\nbar\n")
    getattr(installer, operation)(str(page), target_line="foo", code_to_add="\nNEW\n")
    expected = {"add_code_after_line": "foo\nNEW\nbar\n", "add_code_after_two_lines": "foo\nbar\n\nNEW\n",
                "add_code_after_three_lines": "foo\n\nNEW\nbar\n"}[operation]
    assert (page.read_bytes(), capsys.readouterr().out) == (native(expected), "")


def expected_open_error(path):
    try:
        with open(path, "r") as f:
            f.readlines()
    except Exception as e:
        return f"An error occurred: {e}\n"
    raise AssertionError("reading was expected to fail")


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize(
    "make, code, target",
    [
        pytest.param(None, "\nNEW\n", "foo", id="missing-file"),
        pytest.param(lambda p: p.mkdir(), "\nNEW\n", "foo", id="directory"),
        pytest.param(lambda p: p.write_bytes(b"foo\n\xff\xfe bar\n"), "\nNEW\n", "foo", id="undecodable"),
    ],
)
def test_unreadable_file_is_reported_and_left_alone(installer, capsys, tmp_path, operation, make, code, target):
    page = tmp_path / "page.txt"
    if make:
        make(page)
    before = page.read_bytes() if page.is_file() else None
    message = expected_open_error(page)
    assert getattr(installer, operation)(str(page), code, target) is None
    assert capsys.readouterr().out == message
    assert (page.read_bytes() if page.is_file() else None) == before
    assert page.exists() == (make is not None)
    assert entries(tmp_path) == (["page.txt"] if make else [])


@pytest.mark.parametrize(
    "code, target, message",
    [
        pytest.param("\nNEW\n", 5, "'in <string>' requires string as left operand, not int", id="target-not-text"),
        pytest.param(5, "foo", "write() argument must be str, not int", id="code-not-text"),
    ],
)
def test_wrong_argument_types_are_reported_and_page_kept(installer, capsys, tmp_path, code, target, message):
    page = tmp_path / "page.txt"
    page.write_bytes(b"foo\nbar\n")
    assert installer.add_code_after_line(str(page), code, target) is None
    assert capsys.readouterr().out == f"An error occurred: {message}\n"
    assert page.read_bytes() == b"foo\nbar\n"
    assert entries(tmp_path) == ["page.txt"]


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "{}() takes exactly 3 positional arguments (0 given)"),
        (("P", "\nNEW\n"), {}, "{}() takes exactly 3 positional arguments (2 given)"),
        (("P", "\nNEW\n", "foo", "x"), {}, "{}() takes exactly 3 positional arguments (4 given)"),
        (("P", "\nNEW\n"), {"target": "foo"}, "{}() takes exactly 3 positional arguments (2 given)"),
        (("P", "\nNEW\n", "foo"), {"extra": 1}, "{}() got an unexpected keyword argument 'extra'"),
        (("P", "\nNEW\n", "foo"), {"file_path": "P"}, "{}() got multiple values for keyword argument 'file_path'"),
    ],
    ids=["none", "two", "four", "wrong-name-missing", "unknown-keyword", "twice"],
)
def test_wrong_arguments_are_refused_before_touching_the_file(
    installer, capsys, tmp_path, operation, args, kwargs, message
):
    page = tmp_path / "page.txt"
    page.write_bytes(b"foo\nbar\n")
    args = tuple(str(page) if a == "P" else a for a in args)
    kwargs = {k: str(page) if v == "P" else v for k, v in kwargs.items()}
    with pytest.raises(TypeError) as raised:
        getattr(installer, operation)(*args, **kwargs)
    assert str(raised.value) == message.format(operation)
    assert page.read_bytes() == b"foo\nbar\n"
    assert capsys.readouterr().out == ""


class FailingFile:
    """A text file whose write raises `error` once the first chunk is written."""

    def __init__(self, real, error):
        self._real, self._error, self._writes = real, error, 0

    def write(self, text):
        self._writes += 1
        if self._writes > 1:
            raise self._error
        return self._real.write(text)

    def __getattr__(self, name):
        return getattr(self._real, name)


def fail_writes(monkeypatch, error):
    real_open = builtins.open

    def fake_open(file, mode="r", *args, **kwargs):
        opened = real_open(file, mode, *args, **kwargs)
        return FailingFile(opened, error) if "w" in mode else opened

    monkeypatch.setattr(builtins, "open", fake_open)


@pytest.mark.parametrize(
    "error, reported",
    [
        (OSError(28, "No space left on device"), "An error occurred: [Errno 28] No space left on device\n"),
        (KeyboardInterrupt(), None),
        (SystemExit(3), None),
    ],
    ids=["disk-full", "interrupt", "exit"],
)
def test_failed_write_keeps_the_page_and_leaves_no_temporary_file(
    installer, capsys, tmp_path, monkeypatch, error, reported
):
    page = tmp_path / "page.txt"
    page.write_bytes(b"a\r\nfoo\r\nb\r\n")
    fail_writes(monkeypatch, error)
    if reported is None:
        with pytest.raises(type(error)):
            installer.add_code_after_line(str(page), "\nNEW\n", "foo")
    else:
        installer.add_code_after_line(str(page), "\nNEW\n", "foo")
    monkeypatch.undo()
    assert capsys.readouterr().out == (reported or "")
    assert page.read_bytes() == b"a\r\nfoo\r\nb\r\n"
    assert entries(tmp_path) == ["page.txt"]


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_interrupt_while_reading_passes_through(installer, capsys, tmp_path, monkeypatch, error):
    page = tmp_path / "page.txt"
    page.write_bytes(b"foo\n")

    def interrupted(*args, **kwargs):
        raise error()

    monkeypatch.setattr(builtins, "open", interrupted)
    with pytest.raises(error):
        installer.add_code_after_line(str(page), "\nNEW\n", "foo")
    monkeypatch.undo()
    assert (page.read_bytes(), capsys.readouterr().out) == (b"foo\n", "")


@pytest.mark.parametrize("content", [None, b"no anchor here\n"], ids=["error-report", "not-found-report"])
def test_failure_while_printing_passes_through(installer, tmp_path, monkeypatch, content):
    page = tmp_path / "page.txt"
    if content is not None:
        page.write_bytes(content)
    printed = []

    def broken_print(*values, **kwargs):
        printed.append(values)
        raise RuntimeError("console gone")

    monkeypatch.setattr(builtins, "print", broken_print)
    with pytest.raises(RuntimeError, match="console gone") as raised:
        installer.add_code_after_line(str(page), "\nNEW\n", "foo")
    monkeypatch.undo()
    # A failing not-found line is an ordinary error of the steps: its report is tried too.
    assert printed[-1][0].startswith("An error occurred: ")
    assert len(printed) == (1 if content is None else 2)
    names = [frame.name for frame in traceback.extract_tb(raised.value.__traceback__)]
    assert "Add_strategy_Chromatrail.add_code_after_line" in names


@pytest.mark.parametrize("mode", [0o640, 0o755, 0o600])
def test_rewritten_page_keeps_its_permission_bits(installer, capsys, tmp_path, mode):
    page = tmp_path / "page.txt"
    page.write_bytes(b"foo\nbar\n")
    os.chmod(page, mode)
    inode = os.stat(page).st_ino
    installer.add_code_after_line(str(page), "\nNEW\n", "foo")
    assert (page.read_bytes(), capsys.readouterr().out) == (native("foo\nNEW\nbar\n"), "")
    assert stat.S_IMODE(os.stat(page).st_mode) == mode
    assert os.stat(page).st_ino != inode  # replaced, not rewritten in place
    assert entries(tmp_path) == ["page.txt"]


def test_symbolic_link_keeps_its_link_and_its_target_is_replaced(installer, capsys, tmp_path):
    target_folder, link_folder = tmp_path / "real", tmp_path / "links"
    target_folder.mkdir()
    link_folder.mkdir()
    target = target_folder / "index.html"
    target.write_bytes(b"foo\nbar\n")
    os.chmod(target, 0o644)
    link = link_folder / "index.html"
    link.symlink_to(os.path.relpath(target, link_folder))
    installer.add_code_after_line(str(link), "\nNEW\n", "foo")
    assert capsys.readouterr().out == ""
    assert link.is_symlink() and os.readlink(link) == os.path.relpath(target, link_folder)
    assert target.read_bytes() == native("foo\nNEW\nbar\n")
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o644
    assert (entries(target_folder), entries(link_folder)) == (["index.html"], ["index.html"])


@pytest.fixture
def read_only_folder(tmp_path):
    """A folder in which no new file can be made, for root too (root ignores permission bits)."""
    folder = tmp_path / "ro"
    folder.mkdir()
    (folder / "page.txt").write_bytes(b"foo\nbar\n")
    os.chmod(folder / "page.txt", 0o666)
    if os.geteuid() == 0:
        proc = subprocess.run(["chattr", "+i", str(folder)], capture_output=True, text=True)
        if proc.returncode != 0:
            pytest.skip(f"running as root, which ignores permission bits, and chattr +i failed: {proc.stderr}")
        undo = ["chattr", "-i", str(folder)]
    else:
        os.chmod(folder, 0o555)
        undo = ["chmod", "755", str(folder)]
    try:
        try:
            open(folder / "probe", "x").close()
        except OSError:
            pass
        else:
            pytest.skip("the file system lets new files into the folder all the same")
        yield folder
    finally:
        subprocess.run(undo, check=True)


def test_page_in_read_only_folder_is_written_in_place(installer, capsys, read_only_folder):
    page = read_only_folder / "page.txt"
    inode = os.stat(page).st_ino
    installer.add_code_after_line(str(page), "\nNEW\n", "foo")
    assert (page.read_bytes(), capsys.readouterr().out) == (native("foo\nNEW\nbar\n"), "")
    assert (os.stat(page).st_ino, stat.S_IMODE(os.stat(page).st_mode)) == (inode, 0o666)
    assert entries(read_only_folder) == ["page.txt"]


def test_page_with_two_names_is_written_in_place_under_both(installer, capsys, tmp_path):
    page, other_name = tmp_path / "page.txt", tmp_path / "other.txt"
    page.write_bytes(b"foo\nbar\n")
    os.link(page, other_name)
    installer.add_code_after_line(str(page), "\nNEW\n", "foo")
    assert capsys.readouterr().out == ""
    assert page.read_bytes() == other_name.read_bytes() == native("foo\nNEW\nbar\n")
    assert os.stat(page).st_ino == os.stat(other_name).st_ino
    assert entries(tmp_path) == ["other.txt", "page.txt"]


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="giving a file away needs root")
def test_page_of_another_owner_keeps_its_owner_and_group(installer, capsys, tmp_path):
    page = tmp_path / "page.txt"
    page.write_bytes(b"foo\nbar\n")
    os.chown(page, 65534, 65533)
    os.chmod(page, 0o640)
    installer.add_code_after_line(str(page), "\nNEW\n", "foo")
    assert (page.read_bytes(), capsys.readouterr().out) == (native("foo\nNEW\nbar\n"), "")
    after = os.stat(page)
    assert (after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)) == (65534, 65533, 0o640)
    assert entries(tmp_path) == ["page.txt"]


NON_REGULAR_CHILD = """
import os, socket, sys
kind, path, sys._MEIPASS = sys.argv[1:]
if kind == "fifo":
    os.mkfifo(path)
elif kind == "socket":
    # Bound by its name in its own folder: a socket's address holds a path of at most 107 bytes.
    server = socket.socket(socket.AF_UNIX)
    here = os.getcwd()
    os.chdir(os.path.dirname(path))
    server.bind(os.path.basename(path))
    os.chdir(here)
    server.listen()
elif kind == "link-to-fifo":
    os.mkfifo(path + ".fifo")
    os.symlink(os.path.basename(path) + ".fifo", path)
import Add_strategy_Chromatrail as m
for operation in (m.add_code_after_line, m.add_code_after_two_lines, m.add_code_after_three_lines):
    operation(path, "\\nNEW\\n", "foo")
print("returned")
"""


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="named pipes and sockets are POSIX")
@pytest.mark.parametrize("kind", ["fifo", "socket", "link-to-fifo", "device"])
def test_path_that_is_not_a_regular_file_is_refused_without_waiting(subprocess_env, tmp_path, kind):
    """A FIFO without a writer would hold a plain open for ever: the child must return."""
    path = os.devnull if kind == "device" else str(tmp_path / "page.txt")
    bundle = tmp_path / "bundle"
    bundle.mkdir()
    proc = subprocess.run(
        [sys.executable, "-c", NON_REGULAR_CHILD, kind, path, str(bundle)],
        env=subprocess_env, capture_output=True, text=True, timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    missing_page = f"An error occurred: [Errno 2] No such file or directory: {str(bundle / 'index.html')!r}"
    refused = f"An error occurred: Not a regular file: {path!r}"
    assert proc.stdout.splitlines() == [missing_page] + [refused] * 3 + ["returned"]
    assert not os.path.isfile(path)
    assert entries(tmp_path) == {"device": ["bundle"], "link-to-fifo": ["bundle", "page.txt", "page.txt.fifo"]}.get(
        kind, ["bundle", "page.txt"])
