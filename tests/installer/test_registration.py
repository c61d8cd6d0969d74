"""Registration of the strategy in the host page when the installer is imported.

Each case runs in a fresh interpreter that imports a copy of the built module from a
folder of its own, so that the page beside the module file is a test file."""

import html.parser
import importlib.util
import io
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import textwrap

import pytest

from workspace import safe_folder

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE_PAGE = os.path.join(HERE, "data", "index.html")
MODULE = "Add_strategy_Chromatrail"
ANCHOR = '<option value="Orvanta">Orvanta</option> '
ELEMENT = '<option value="Chromatrail">Chromatrail</option>'
OPTION_LINE = " " * 44 + ELEMENT + "\n"
PAROLI_LINE = " " * 44 + '<option value="Paroli">Paroli</option>\n'


def registered(text):
    """`text` with the strategy's option line below the first line holding the anchor."""
    lines = io.StringIO(text).readlines()
    index = next(i for i, line in enumerate(lines) if ANCHOR in line)
    lines[index] = lines[index].removesuffix("\n") + "\n" + OPTION_LINE
    return "".join(lines)


def fixture_text():
    with open(FIXTURE_PAGE, newline="") as f:
        return f.read()


def native(text):
    return text.replace("\n", os.linesep).encode()


def module_copy_in(base):
    """base/site, a folder holding a copy of the built module, and nothing else yet."""
    folder = base / "site"
    folder.mkdir()
    origin = importlib.util.find_spec(MODULE).origin
    shutil.copy(origin, folder / os.path.basename(origin))
    return folder


@pytest.fixture
def module_folder(tmp_path):
    return module_copy_in(tmp_path)


def run_child(module_folder, code, extra_env=None, timeout=120):
    env = dict(os.environ)
    env["PYTHONPATH"] = str(module_folder)
    env.update(extra_env or {})
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        cwd=module_folder.parent,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_page_beside_the_module_gets_one_option_line(module_folder):
    page = module_folder / "index.html"
    shutil.copy(FIXTURE_PAGE, page)
    out = run_child(
        module_folder,
        f"""
import os, {MODULE} as m
print([n for n in vars(m) if not n.startswith("__")])
print(m.base_path == os.path.dirname(os.path.abspath(m.__file__)) == {str(module_folder)!r})
print(m.file_path_html == os.path.join(m.base_path, "index.html"), m.file_path_js == os.path.join(m.base_path, "scripts.js"))
print(len(m.code1), repr(m.code1))
print(m.os is os, m.sys is __import__("sys"), m.add_code_after_line.__module__, m.add_code_after_line.__self__)
""",
    )
    assert out.splitlines() == [
        "['os', 'sys', 'add_code_after_line', 'add_code_after_two_lines', 'add_code_after_three_lines', 'code1', "
        "'base_path', 'file_path_html', 'file_path_js']",
        "True",
        "True True",
        "94 " + repr("\n" + OPTION_LINE),
        f"True True {MODULE} None",
    ]
    assert page.read_bytes() == native(registered(fixture_text()))
    assert not (module_folder / "scripts.js").exists()


def test_page_in_the_bundle_folder_is_used_and_the_one_beside_the_module_is_not(module_folder, tmp_path):
    bundle = tmp_path / "bundle"
    bundle.mkdir()
    shutil.copy(FIXTURE_PAGE, bundle / "index.html")
    shutil.copy(FIXTURE_PAGE, module_folder / "index.html")
    bundle_value = str(bundle) + os.sep  # used as it is, trailing separator and all
    out = run_child(
        module_folder,
        f"""
import sys
sys._MEIPASS = {bundle_value!r}
import {MODULE} as m
print(m.base_path, m.file_path_html)
""",
    )
    assert out.splitlines() == [f"{bundle_value} {os.path.join(bundle_value, 'index.html')}"]
    assert (bundle / "index.html").read_bytes() == native(registered(fixture_text()))
    assert (module_folder / "index.html").read_text() == fixture_text()


def test_missing_page_is_reported_and_the_import_succeeds(module_folder):
    out = run_child(module_folder, f"import {MODULE}; print('imported')")
    page = module_folder / "index.html"
    assert out.splitlines() == [f"An error occurred: [Errno 2] No such file or directory: {str(page)!r}", "imported"]
    assert not page.exists()


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="named pipes are POSIX")
def test_named_pipe_as_page_is_reported_without_waiting_for_a_writer(module_folder):
    page = module_folder / "index.html"
    os.mkfifo(page)
    out = run_child(module_folder, f"import {MODULE}; print('imported')", timeout=60)
    assert out.splitlines() == [f"An error occurred: Not a regular file: {str(page)!r}", "imported"]
    assert stat.S_ISFIFO(os.lstat(page).st_mode)


@pytest.mark.parametrize(
    "line",
    ['<option value="Orvanta">Orvanta</option>', '<option value="orvanta">Orvanta</option> '],
    ids=["no-final-blank", "other-case"],
)
def test_page_without_anchor_is_reported_and_left_alone(module_folder, line):
    page = module_folder / "index.html"
    content = fixture_text().replace(ANCHOR, line).encode()
    page.write_bytes(content)
    out = run_child(module_folder, f"import {MODULE}; print('imported')")
    assert out.splitlines() == [
        "Target line '<option value=\"Orvanta\">Orvanta</option> ' not found in file. Code not added.",
        "imported",
    ]
    assert page.read_bytes() == content


def test_crlf_page_comes_back_with_native_line_ends(module_folder):
    page = module_folder / "index.html"
    page.write_bytes(fixture_text().replace("\n", "\r\n").encode())
    assert run_child(module_folder, f"import {MODULE}") == ""
    assert page.read_bytes() == native(registered(fixture_text()))


def test_two_imports_in_one_process_add_one_line(module_folder):
    page = module_folder / "index.html"
    shutil.copy(FIXTURE_PAGE, page)
    out = run_child(
        module_folder,
        f"""
import importlib, sys
import {MODULE} as first
del sys.modules[{MODULE!r}]
import {MODULE} as second
print(first is second, importlib.reload(second) is first)
""",
    )
    assert out.splitlines() == ["True True"]
    assert page.read_bytes() == native(registered(fixture_text()))


def below_anchor(line, text=None):
    """`text` (the fixture page) with `line` right below its anchor line."""
    text = fixture_text() if text is None else text
    anchor_line = ANCHOR + "\n"
    return text.replace(anchor_line, anchor_line + line, 1)


def ending_below_anchor(last_line):
    """The fixture page up to its anchor line, and then `last_line`."""
    text = fixture_text()
    return text[: text.index(ANCHOR) + len(ANCHOR) + 1] + last_line


TWO_ANCHORS = fixture_text().replace(PAROLI_LINE, PAROLI_LINE + " " * 44 + ANCHOR + "\n", 1)

# The strategy counts as registered when the line right after the first line holding the
# anchor is, but for the blanks around it, the option element.
REGISTERED_PAGES = [
    pytest.param(below_anchor(OPTION_LINE), id="as-written"),
    pytest.param(below_anchor("  " + ELEMENT + "\n"), id="two-blanks"),
    pytest.param(below_anchor("\t" + ELEMENT + "\n"), id="tab"),
    pytest.param(below_anchor("\t  \t" + ELEMENT + "\n"), id="tabs-and-blanks"),
    pytest.param(below_anchor(ELEMENT + "\n"), id="no-indentation"),
    pytest.param(below_anchor(" " * 44 + ELEMENT + "   \t \n"), id="trailing-blanks"),
    pytest.param(below_anchor(OPTION_LINE).replace("\n", "\r\n"), id="crlf"),
    pytest.param(below_anchor("\t" + ELEMENT + "  \n").replace("\n", "\r\n"), id="crlf-reindented"),
    pytest.param(ending_below_anchor(" " * 44 + ELEMENT), id="last-line-without-line-end"),
    pytest.param(ending_below_anchor("  " + ELEMENT + "  "), id="last-line-reindented"),
    pytest.param(below_anchor(OPTION_LINE, TWO_ANCHORS), id="first-anchor-of-two"),
]

# Everything else gets the option line below the first line holding the anchor.
UNREGISTERED_PAGES = [
    pytest.param(fixture_text().replace(PAROLI_LINE, PAROLI_LINE + OPTION_LINE), id="two-lines-below"),
    pytest.param(below_anchor("\n" + OPTION_LINE), id="blank-line-between"),
    pytest.param(fixture_text().replace(" " * 44 + ANCHOR, OPTION_LINE + " " * 44 + ANCHOR), id="above-anchor"),
    pytest.param(TWO_ANCHORS.replace(PAROLI_LINE + " " * 44 + ANCHOR + "\n",
                                     PAROLI_LINE + " " * 44 + ANCHOR + "\n" + OPTION_LINE), id="below-later-anchor"),
    pytest.param(below_anchor(" " * 44 + ELEMENT + " <!-- new -->\n"), id="more-text-after"),
    pytest.param(below_anchor(" " * 44 + "<b>" + ELEMENT + "\n"), id="more-text-before"),
    pytest.param(below_anchor(" " * 44 + ELEMENT + ELEMENT + "\n"), id="element-twice"),
    pytest.param(below_anchor(" " * 44 + '<option value="Chromatrail2">Chromatrail</option>\n'), id="other-value"),
    pytest.param(below_anchor(" " * 44 + '<option value="Chromatrail">chromatrail</option>\n'), id="other-label"),
    pytest.param(below_anchor(" " * 44 + "<option  value=\"Chromatrail\">Chromatrail</option>\n"),
                 id="other-spacing-inside"),
    pytest.param(ending_below_anchor(""), id="anchor-on-last-line"),
    pytest.param(ending_below_anchor("").removesuffix("\n"), id="anchor-on-last-line-without-line-end"),
]


def test_second_process_leaves_the_registered_page_untouched(module_folder):
    page = module_folder / "index.html"
    shutil.copy(FIXTURE_PAGE, page)
    assert run_child(module_folder, f"import {MODULE}") == ""
    after_first = page.read_bytes()
    status = os.stat(page)
    for _ in range(2):
        assert run_child(module_folder, f"import {MODULE}") == ""
    assert page.read_bytes() == after_first == native(registered(fixture_text()))
    again = os.stat(page)
    assert (again.st_ino, again.st_mtime_ns, again.st_size) == (status.st_ino, status.st_mtime_ns, status.st_size)


@pytest.mark.parametrize("page_text", REGISTERED_PAGES)
def test_page_already_registered_is_left_untouched(module_folder, page_text):
    page = module_folder / "index.html"
    page.write_bytes(page_text.encode())
    os.utime(page, ns=(10**18, 10**18))  # a rewrite, however soon, shows in the time stamp
    status = os.stat(page)
    assert run_child(module_folder, f"import {MODULE}") == ""
    assert page.read_bytes() == page_text.encode()
    after = os.stat(page)
    assert (after.st_ino, after.st_mtime_ns) == (status.st_ino, status.st_mtime_ns)


@pytest.mark.parametrize("page_text", UNREGISTERED_PAGES)
def test_page_not_yet_registered_gets_the_option_line(module_folder, page_text):
    page = module_folder / "index.html"
    page.write_bytes(page_text.encode())
    assert run_child(module_folder, f"import {MODULE}") == ""
    assert page.read_bytes() == native(registered(page_text))


# Importers started at once: the suite runs 5 trials on the fixture page and 3 on a page
# of 4 MB; the full run (CHROMATRAIL_FULL_RACE=1) runs 20 on each, the large page of 50 MB.
FULL_RACE = os.environ.get("CHROMATRAIL_FULL_RACE") == "1"
RACE_PROCESSES = 20
RACE_CHILD = f"""
import builtins, fcntl, io, os, sys, time
start, delay = int(sys.argv[1]), float(sys.argv[2])
if delay:
    # The first lines read are handed over only after `delay` seconds.
    real_open, waited = builtins.open, []

    class SlowFile:
        def __init__(self, real):
            self.real = real

        def readlines(self):
            lines = self.real.readlines()
            if not waited:
                waited.append(True)
                time.sleep(delay)
            return lines

        def __getattr__(self, name):
            return getattr(self.real, name)

    builtins.open = lambda file, mode="r": SlowFile(real_open(file, mode)) if mode == "r" else real_open(file, mode)
print("ready", flush=True)
os.read(start, 1)  # returns once the parent closes the pipe's other end
import {MODULE}
"""


def large_page(size):
    """The fixture page with filler paragraphs before the end of its body, `size` bytes or a little more."""
    text = fixture_text()
    filler = "    <p>" + "filler text " * 8 + "</p>\n"
    return text.replace("</body>", filler * (size // len(filler) + 1) + "</body>", 1)


def import_at_once(module_folder, read_delays):
    """Starts an interpreter for each of `read_delays`, lets them all import the module at
    the same moment, and returns (exit status, output, errors) of each."""
    env = dict(os.environ, PYTHONPATH=str(module_folder))
    start_read, start_write = os.pipe()
    children = []
    try:
        for delay in read_delays:
            children.append(subprocess.Popen(
                [sys.executable, "-c", RACE_CHILD, str(start_read), str(delay)], pass_fds=(start_read,), env=env,
                cwd=module_folder.parent, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                text=True,
            ))
        for child in children:
            assert child.stdout.readline() == "ready\n"
        os.close(start_write)
        start_write = None
        return [(child.wait(timeout=600),) + child.communicate() for child in children]
    finally:
        os.close(start_read)
        if start_write is not None:
            os.close(start_write)
        for child in children:
            if child.poll() is None:
                child.kill()
            child.communicate()


def assert_registered_once(module_folder, outcomes, page_text, trial=0):
    assert outcomes == [(0, "", "")] * len(outcomes)
    after = (module_folder / "index.html").read_bytes()
    assert after.count(ELEMENT.encode()) == 1, f"trial {trial}: {after.count(ELEMENT.encode())} option lines"
    same = after == native(registered(page_text))  # not compared by pytest: a diff of megabytes takes minutes
    assert same, f"trial {trial}: the page differs from the registered page"
    assert sorted(os.listdir(module_folder)) == sorted([os.path.basename(importlib.util.find_spec(MODULE).origin),
                                                        "index.html"])


@pytest.mark.skipif(not hasattr(os, "fork"), reason="the start signal is an inherited pipe")
@pytest.mark.parametrize(
    "page_text, trials",
    [
        pytest.param(fixture_text(), 20 if FULL_RACE else 5, id="fixture-page"),
        pytest.param(large_page(50 * 2**20 if FULL_RACE else 4 * 2**20), 20 if FULL_RACE else 3, id="large-page"),
    ],
)
def test_importers_started_at_once_register_once(module_folder, page_text, trials):
    page = module_folder / "index.html"
    for trial in range(trials):
        page.write_bytes(page_text.encode())
        assert_registered_once(module_folder, import_at_once(module_folder, [0] * RACE_PROCESSES), page_text, trial)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="the start signal is an inherited pipe")
def test_importer_whose_read_is_slow_still_sees_the_page_as_it_is_written(module_folder):
    """The importers read the page at once, but hand the lines on after 0 to 95 ms: the
    later ones decide on what they read, while others wrote meanwhile."""
    (module_folder / "index.html").write_bytes(fixture_text().encode())
    outcomes = import_at_once(module_folder, [0.005 * i for i in range(RACE_PROCESSES)])
    assert_registered_once(module_folder, outcomes, fixture_text())


@pytest.mark.parametrize(
    "error, report",
    [
        pytest.param("OSError(errno.ENOLCK, 'No locks available')", None, id="no-locks-on-this-file-system"),
        # Where flock is made of a network file system's locks: none for a descriptor open for reading.
        pytest.param("OSError(errno.EBADF, 'Bad file descriptor')", None, id="no-locks-for-a-read-only-descriptor"),
        pytest.param("OSError(errno.EIO, 'Input/output error')", "An error occurred: [Errno 5] Input/output error",
                     id="failing-lock"),
    ],
)
def test_page_that_cannot_be_locked(module_folder, error, report):
    """Where the file system has no locks the page is registered all the same; another
    failure of the lock is reported and the page left as it is."""
    page = module_folder / "index.html"
    shutil.copy(FIXTURE_PAGE, page)
    out = run_child(
        module_folder,
        f"""
import errno, fcntl
def flock(fd, operation):
    raise {error}
fcntl.flock = flock
import {MODULE}
""",
    )
    assert out.splitlines() == ([report] if report else [])
    assert page.read_bytes() == (fixture_text().encode() if report else native(registered(fixture_text())))


def test_failed_write_keeps_the_page_and_the_import_succeeds(module_folder):
    """A write that really fails part-way: the file size limit stops the temporary file."""
    pytest.importorskip("resource", reason="file size limits are POSIX")
    page = module_folder / "index.html"
    content = fixture_text() + "<!-- " + "x" * 20000 + " -->\n"
    page.write_bytes(content.encode())
    out = run_child(
        module_folder,
        f"""
import resource, signal
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
import {MODULE}
print("imported")
""",
    )
    assert out.splitlines() == ["An error occurred: [Errno 27] File too large", "imported"]
    assert page.read_bytes() == content.encode()
    assert sorted(os.listdir(module_folder)) == sorted([os.path.basename(importlib.util.find_spec(MODULE).origin),
                                                        "index.html"])


@pytest.fixture
def plain_tmp_path():
    """A private folder whose path the C locale can encode (an interpreter cannot load an extension
    module from a folder whose name its locale cannot encode), removed after the test."""
    with safe_folder("chromatrail-locale-") as folder:
        yield pathlib.Path(folder)


def test_text_the_locale_cannot_encode_keeps_the_page(plain_tmp_path):
    """Under the C locale the page is read and written as ASCII: a non-ASCII insertion fails."""
    tmp_path = plain_tmp_path
    module_folder = module_copy_in(tmp_path)
    page = tmp_path / "page.html"
    content = fixture_text().replace("\n", "\r\n").encode()
    page.write_bytes(content)
    empty = tmp_path / "empty"
    empty.mkdir()
    out = run_child(
        module_folder,
        f"""
import locale, sys
sys._MEIPASS = {str(empty)!r}
import {MODULE} as m
print("encoding", locale.getencoding())
m.add_code_after_line({str(page)!r}, '\\n<option value="Caf\\u00e9">Caf\\u00e9</option>\\n', {ANCHOR!r})
""",
        {"LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"},
    )
    lines = out.splitlines()
    assert lines[1] == "encoding ANSI_X3.4-1968"
    assert lines[2:] == [
        "An error occurred: 'ascii' codec can't encode character '\\xe9' in position 19: ordinal not in range(128)"
    ]
    assert page.read_bytes() == content
    assert sorted(os.listdir(tmp_path)) == ["empty", "page.html", "site"]


class OptionReader(html.parser.HTMLParser):
    """The (value, label) pairs of the options of the select element with id "strategy"."""

    def __init__(self):
        super().__init__()
        self.options, self._in_select, self._value = [], False, None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "select" and attrs.get("id") == "strategy":
            self._in_select = True
        elif tag == "option" and self._in_select:
            self._value = attrs.get("value")
            self.options.append([self._value, ""])

    def handle_data(self, data):
        if self._in_select and self._value is not None:
            self.options[-1][1] += data

    def handle_endtag(self, tag):
        if tag == "option":
            self._value = None
        elif tag == "select":
            self._in_select = False


def options_of(page_html):
    reader = OptionReader()
    reader.feed(page_html)
    return [tuple(o) for o in reader.options]


def test_browser_shows_chromatrail_directly_after_orvanta(module_folder, tmp_path):
    browser = shutil.which("chromium")
    if browser is None:
        if os.environ.get("CI"):
            pytest.fail("chromium is not on PATH: CI must run the browser check (.ci/run installs it)")
        pytest.skip("chromium is not on PATH: install Debian's chromium package to run the browser check")
    page = module_folder / "index.html"
    shutil.copy(FIXTURE_PAGE, page)
    assert run_child(module_folder, f"import {MODULE}") == ""
    # The browser gets none of the sanitizer set-up a sanitized test run preloads.
    browser_env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    proc = subprocess.run(
        [browser, "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={tmp_path / 'profile'}",
         "--dump-dom", page.as_uri()],
        env=browser_env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    original = options_of(fixture_text())
    assert original[2] == ("Orvanta", "Orvanta")
    shown = options_of(proc.stdout)
    assert shown == original[:3] + [("Chromatrail", "Chromatrail")] + original[3:]


def test_failed_body_fails_the_import_and_a_later_import_starts_again(module_folder):
    page = module_folder / "index.html"
    shutil.copy(FIXTURE_PAGE, page)
    out = run_child(
        module_folder,
        f"""
import sys
sys._MEIPASS = 5  # not a path: joining the page's path fails
try:
    import {MODULE}
except TypeError as e:
    print("refused", {MODULE!r} in sys.modules)
del sys._MEIPASS
import {MODULE} as m
print(m.base_path == {str(module_folder)!r})
""",
    )
    assert out.splitlines() == ["refused False", "True"]
    assert page.read_bytes() == native(registered(fixture_text()))


def test_operation_kept_from_a_failed_import_is_refused_until_the_module_loads(module_folder, tmp_path):
    page = tmp_path / "page.txt"
    page.write_text("foo\n")
    out = run_child(
        module_folder,
        f"""
import builtins, sys
kept = []
real_print = builtins.print
def grabbing_print(*args, **kwargs):  # the missing page's report fails the import
    kept.append(sys.modules[{MODULE!r}].add_code_after_line)
    raise KeyboardInterrupt
builtins.print = grabbing_print
try:
    import {MODULE}
except KeyboardInterrupt:
    pass
builtins.print = real_print
try:
    kept[0]({str(page)!r}, "\\nNEW\\n", "foo")
except RuntimeError as e:
    print("refused:", e)
import {MODULE}
kept[0]({str(page)!r}, "\\nNEW\\n", "foo")
""",
    )
    missing = os.path.join(str(module_folder), "index.html")
    assert out.splitlines() == [
        f"refused: module '{MODULE}' is not loaded",
        f"An error occurred: [Errno 2] No such file or directory: {missing!r}",
    ]
    assert page.read_text() == "foo\nNEW\n"
