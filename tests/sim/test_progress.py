"""Progress of long work, in a pseudo-terminal: both commands draw it on standard error only on a
terminal and only for work that lasts about a second or more, and Ctrl+C still ends them at once
with status 130."""

import fcntl
import os
import pty
import select
import signal
import struct
import subprocess
import sys
import termios
import time

import pytest
from children import with_own_signals

ODDS = [sys.executable, "-m", "chromatrail_odds_cli"]
DEMO = [sys.executable, "-m", "spinward_sim.demo", "--light", "0", "--no-window", "--output", "out"]
# A la partage solve of about half a minute (a stake of odd cents, solved cent by cent), interrupted
# long before its end.
LONG_SOLVE = [*ODDS, "--initial-balance", "20000", "--goal", "12000", "--max-loss", "20000", "--base-unit", "5.01",
              "--la-partage"]
# One that ends after about a second, played to its end.
SECOND_SOLVE = [*ODDS, "--initial-balance", "5000", "--goal", "3000", "--max-loss", "5000", "--base-unit", "5.01",
                "--la-partage"]
# 1000 simulated runs of about 37,000 spins each: far more than a second.
LONG_ESTIMATE = [*DEMO, "--balance", "1000", "--goal", "500", "--max-loss", "1000", "--base-unit", "1"]


class Terminal:
    """A command run with a pseudo-terminal of 120 columns as its standard input, output and error."""

    def __init__(self, args, cwd):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 120, 0, 0))
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "MPLBACKEND")}
        self.process = subprocess.Popen(with_own_signals(args), stdin=slave, stdout=slave, stderr=slave, cwd=cwd, env=env,
                                        start_new_session=True)
        os.close(slave)
        self.text = ""

    def read(self, until=lambda text: False, timeout=60.0):
        """Reads what the command shows until `until(text)` holds or the command ends."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not until(self.text):
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:  # the command ended and closed the terminal
                    chunk = b""
                if not chunk and self.process.poll() is not None:
                    break
                self.text += chunk.decode(errors="replace")
            elif self.process.poll() is not None:
                break
        return self.text

    def interrupt(self):
        """Ctrl+C, as the terminal sends it to the command; the exit status."""
        os.kill(self.process.pid, signal.SIGINT)
        status = self.process.wait(timeout=10)
        self.read(timeout=1)
        return status

    def finish(self, timeout=120):
        self.read(timeout=timeout)
        return self.process.wait(timeout=10)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        os.close(self.master)


@pytest.fixture
def terminal(tmp_path):
    opened = []

    def start(args):
        opened.append(Terminal(args, tmp_path))
        return opened[-1]

    yield start
    for each in opened:
        each.close()


# The long work, what its progress shows while it runs, and the line Ctrl+C leaves.
LONG_WORK = [
    (LONG_ESTIMATE, "chromatrail-demo: estimate: ", ("%|", " spins [", " elapsed, about ", " left]"),
     "chromatrail-demo: interrupted"),
    (LONG_SOLVE, "chromatrail-odds: solving the exact la partage odds [00:0", ("elapsed]",),
     "chromatrail-odds: interrupted"),
]


@pytest.mark.parametrize("args, shown, parts, interrupted", LONG_WORK, ids=["demo estimate", "odds solve"])
def test_long_work_shows_its_progress_on_a_terminal_and_ctrl_c_ends_it(terminal, args, shown, parts, interrupted):
    started = time.monotonic()
    command = terminal(args)
    text = command.read(until=lambda text: text.count(shown) >= 3)  # drawn, and drawn again
    assert time.monotonic() - started >= 1.0  # nothing before the work has lasted about a second
    drawn = [part for part in text.split("\r") if part.startswith(shown) and part.endswith("]")]
    assert drawn and all(p in drawn[-1] for p in parts), text
    assert command.interrupt() == 130
    assert command.text.rstrip().endswith(interrupted)
    assert "Traceback" not in command.text


def test_the_bar_tells_the_share_done_and_the_time_left(terminal):
    command = terminal(LONG_ESTIMATE)
    text = command.read(until=lambda text: text.count(" left]") >= 3)
    command.interrupt()
    bars = [part for part in text.split("\r") if part.startswith("chromatrail-demo: estimate: ")]
    assert len(bars) >= 3
    # "  3%|▌   | 1.19M/~37.0M spins [00:01 elapsed, about 00:28 left]": of the expected spins of 1000 runs.
    last = bars[-2]  # the last one whole
    share = int(last.split(": ", 2)[2].split("%")[0])
    done, total = last.split("| ")[1].split(" spins")[0].split("/~")
    assert 0 <= share < 100 and total == "37.0M" and done != "0"


@pytest.mark.parametrize("args", [
    [*DEMO, "--balance", "20", "--goal", "5", "--max-loss", "10", "--base-unit", "1"],
    [*ODDS, "--initial-balance", "100", "--goal", "50", "--max-loss", "100", "--base-unit", "5", "--la-partage"],
], ids=["demo", "odds"])
def test_short_work_shows_no_progress(terminal, args):
    command = terminal(args)
    assert command.finish() == 0
    assert "elapsed" not in command.text and "\r" not in command.text.replace("\r\n", "\n")


def test_no_progress_without_a_terminal(tmp_path):
    done = subprocess.run(SECOND_SOLVE, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
