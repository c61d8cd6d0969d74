"""User code that the installer calls meddles with every list it can reach.

A replaced builtin open hands out files and lines whose methods (write, close, a line's
__contains__, endswith, __len__, __getitem__, the iteration of what readlines returns)
look up every list that refers to the object they were given and empty, shrink, grow or
refill it, then answer as the plain object would. Whatever they do, the interpreter must not crash and the file must end
up exactly as without them. Each callback runs in a child interpreter of its own, so that
a crash fails one case instead of the whole run."""

import subprocess
import sys

import pytest

HOOKS = ["readlines", "write", "close", "__contains__", "endswith", "__len__", "__getitem__"]
MEDDLINGS = ["clear", "shrink", "grow", "refill"]
PAGES = [
    "a\nfoo\nb\nc\nd\ne\n",  # anchor with lines after it
    "a\nb\nfoo",  # anchor on the last line, without a line end
    "a\nb\n",  # no anchor
]
OPERATIONS = ["add_code_after_line", "add_code_after_two_lines", "add_code_after_three_lines"]
CODE, TARGET = "\nNEW\n", "foo"
REGISTRATION_PAGE = 'x\n<option value="Orvanta">Orvanta</option> \ny\n'

CHILD = r'''
import ast, builtins, contextlib, gc, io, os, sys

hook, folder = sys.argv[1], sys.argv[2]
MEDDLINGS, PAGES, OPERATIONS, CODE, TARGET, REGISTRATION_PAGE = ast.literal_eval(sys.argv[3])
meddling = MEDDLINGS[0]
meddled = 0
real_open = builtins.open


def meddle(*objects):
    """Changes every list that refers to one of `objects`."""
    global meddled
    meddled += 1
    for obj in objects:
        for holder in gc.get_referrers(obj):
            if type(holder) is not list:
                continue
            if meddling == "clear":
                holder.clear()
            elif meddling == "shrink":
                del holder[len(holder) // 2:]
            elif meddling == "grow":
                holder.extend(["junk\n"] * 100)
            else:
                holder[:] = [object()] * len(holder)


class Line(str):
    def __contains__(self, part):
        if hook == "__contains__":
            meddle(self)
        return str.__contains__(self, part)

    def endswith(self, *args):
        if hook == "endswith":
            meddle(self)
        return str.endswith(self, *args)

    def __len__(self):
        if hook == "__len__":
            meddle(self)
        return str.__len__(self)

    def __getitem__(self, key):
        if hook == "__getitem__":
            meddle(self)
        return str.__getitem__(self, key)


class Lines(list):
    """A list of lines that changes itself, and every list holding its lines, while it is walked."""

    def __iter__(self):
        for line in tuple(list.__iter__(self)):
            meddle(line)
            yield line

    def __len__(self):
        return 1


class File:
    def __init__(self, real):
        self.real, self.given = real, ()

    def readlines(self):
        lines = (Lines if hook == "readlines" else list)(Line(line) for line in self.real.readlines())
        self.given += tuple(lines)
        return lines

    def write(self, text):
        self.given += (text,)
        if hook == "write":
            meddle(text)
        return self.real.write(text)

    def close(self):
        if hook == "close":
            meddle(*self.given)
        return self.real.close()

    def __getattr__(self, name):
        return getattr(self.real, name)


builtins.open = lambda file, mode="r": File(real_open(file, mode))


def model(operation, text):
    """The operation in plain Python: the new content, or None when the anchor is missing."""
    lines = text.splitlines(keepends=True)
    for i, line in enumerate(lines):
        if TARGET in line:
            break
    else:
        return None
    if operation == "add_code_after_line":
        return "".join(lines[:i] + [lines[i].removesuffix("\n"), CODE] + lines[i + 1:])
    after = i + 1 + {"add_code_after_two_lines": 1, "add_code_after_three_lines": 3}[operation]
    after = after if after <= len(lines) else i + 1
    return "".join(lines[:after] + [CODE] + lines[after:])


def read(path):
    with real_open(path, "rb") as f:
        return f.read()


def check(case, path, expected, out, expected_out):
    left = sorted(os.listdir(folder))
    verdict = "ok" if (read(path), out, left) == (expected.encode(), expected_out, ["index.html", "page.txt"]) else "BAD"
    print(verdict, case, flush=True)


page = os.path.join(folder, "page.txt")
with real_open(page, "w") as f:
    f.write("")
index = os.path.join(folder, "index.html")
with real_open(index, "w") as f:
    f.write(REGISTRATION_PAGE)
sys._MEIPASS = folder
with contextlib.redirect_stdout(io.StringIO()) as out:
    import Add_strategy_Chromatrail as m
registered = REGISTRATION_PAGE.replace("</option> \n", "</option> \n" + " " * 44
                                       + '<option value="Chromatrail">Chromatrail</option>\n')
check("registration", index, registered, out.getvalue(), "")
for meddling in MEDDLINGS:
    for text in PAGES:
        for operation in OPERATIONS:
            with real_open(page, "w") as f:
                f.write(text)
            with contextlib.redirect_stdout(io.StringIO()) as out:
                getattr(m, operation)(page, CODE, TARGET)
            expected = model(operation, text)
            not_found = f"Target line '{TARGET}' not found in file. Code not added.\n"
            check(f"{meddling} {operation} {text!r}", page, text if expected is None else expected, out.getvalue(),
                  not_found if expected is None else "")
print("done", meddled, flush=True)
'''


@pytest.mark.parametrize("hook", HOOKS)
def test_callbacks_that_change_the_lists_they_reach_neither_crash_nor_corrupt(subprocess_env, tmp_path, hook):
    data = repr((MEDDLINGS, PAGES, OPERATIONS, CODE, TARGET, REGISTRATION_PAGE))
    proc = subprocess.run([sys.executable, "-c", CHILD, hook, str(tmp_path), data], env=subprocess_env,
                          capture_output=True, text=True, timeout=120)
    lines = proc.stdout.splitlines()
    assert proc.returncode == 0, f"exit status {proc.returncode} after {lines[-1:]}: {proc.stderr}"
    cases = 1 + len(MEDDLINGS) * len(PAGES) * len(OPERATIONS)
    assert [line for line in lines if not line.startswith("ok ")] == lines[-1:]
    assert len(lines) == cases + 1
    done, meddled = lines[-1].split()
    assert done == "done" and int(meddled) > 0  # the callback did run
