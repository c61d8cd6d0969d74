"""Child interpreters of the tests: none outlives its test, whatever the test's end."""

import contextlib
import sys


@contextlib.contextmanager
def reaped(*children):
    """Kills, and waits for, any of `children` still running when the block ends."""
    try:
        yield
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.communicate()


def ends(children, timeout):
    """(status, stdout, stderr) of each of `children` once it has ended, waiting at most
    `timeout` seconds for each."""

    def end(child):
        out, err = child.communicate(timeout=timeout)
        return child.returncode, out, err

    with reaped(*children):
        return [end(child) for child in children]


# The first lines of a child interpreter that is sent, or sends itself, SIGINT or SIGALRM. A
# suite started with Ctrl+C ignored (as nohup and many build farms start jobs) passes that on,
# and an interpreter that starts with SIGINT ignored leaves it ignored rather than raising
# KeyboardInterrupt; signals blocked in the suite stay blocked in its children.
OWN_SIGNALS = """import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
if hasattr(signal, "pthread_sigmask"):
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT, signal.SIGALRM})
"""


def with_own_signals(args):
    """The command `args` (a program and its arguments) started with the signals of OWN_SIGNALS:
    a launcher interpreter sets them and becomes the command (across exec a handler becomes the
    default action, which the command's interpreter then takes as its own, and the mask stays)."""
    launcher = OWN_SIGNALS + "import os, sys\nos.execv(sys.argv[1], sys.argv[1:])\n"
    return [sys.executable, "-c", launcher, *args]
