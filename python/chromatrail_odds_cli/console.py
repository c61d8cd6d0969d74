"""Where the Chromatrail commands print, and how that can fail: one set of rules for
`chromatrail-odds` and `chromatrail-demo`.

Standard output may be closed from the start (`>&-`), may stop taking what is printed (a full disk,
`/dev/full`), or its reader may go away (a pipe into `head`). The first two end a command with
OUTPUT_FAILED and one line on standard error; the last ends it quietly with PIPE_CLOSED, as a
shell reports a command ended by SIGPIPE. What was written before stays written.
"""

from __future__ import annotations

import argparse
import os
import re
import sys

__all__ = ["OUTPUT_FAILED", "PIPE_CLOSED", "USAGE", "GuardedOutput", "HelpFormatter", "OutputFailed", "Parser",
           "error_line", "guarded_stdout", "output_failure_text", "package_version", "pipe_closed", "silence_stdout"]

USAGE = 2  # a bad option: one line, nothing done

OUTPUT_FAILED = 4  # standard output is closed, or cannot take what is printed
PIPE_CLOSED = 141  # the reader of standard output went away


def package_version() -> str:
    """The version of the package that brings both commands (chromatrail): the one its odds
    module was built with, read without the cost of the installed package's metadata."""
    try:
        from chromatrail_odds import __version__

        return __version__
    except ImportError:  # the odds module is missing, or one without its version stands in for it
        from importlib import metadata

        try:
            return metadata.version("chromatrail")
        except metadata.PackageNotFoundError:
            return "(version unknown: not installed as a package)"


class OutputFailed(Exception):
    """Standard output cannot take what is printed; the text says why."""


def output_failure_text(error: OSError) -> str:
    return error.strerror or str(error) or type(error).__name__


def silence_stdout() -> None:
    """Points the file descriptor of standard output at the null device: what is still buffered for
    it, and whatever is printed later, goes nowhere instead of failing again (at exit too)."""
    stream = sys.__stdout__ if sys.__stdout__ is not None else sys.stdout
    try:
        fd = stream.fileno()
        devnull = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(devnull, fd)
        finally:
            os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def pipe_closed() -> int:
    """The end of a command whose reader went away (a pipe into head): nothing more to say, and
    nowhere to say it. Standard output is silenced, so that nothing fails at exit either; the
    status is PIPE_CLOSED."""
    silence_stdout()
    return PIPE_CLOSED


class GuardedOutput:
    """Stands for sys.stdout. A write or a flush that fails, other than for a reader that went away
    (BrokenPipeError passes on unchanged), marks the output as failed and silences it: with
    `keep_going` the rest is dropped and the work goes on (a game already at the table ends as it
    would), otherwise OutputFailed is raised at once, and again at every later write."""

    def __init__(self, stream, *, keep_going: bool):
        self._stream = stream
        self.keep_going = keep_going
        self.failure: str | None = None

    def _failed(self, error: OSError) -> None:
        if self.failure is None:
            self.failure = output_failure_text(error)
            silence_stdout()
        if not self.keep_going:
            raise OutputFailed(self.failure) from None

    def write(self, text):
        if self.failure is not None:
            if not self.keep_going:
                raise OutputFailed(self.failure)
            return len(text)
        try:
            return self._stream.write(text)
        except BrokenPipeError:
            raise
        except OSError as error:
            self._failed(error)
            return len(text)

    def flush(self) -> None:
        if self.failure is not None:
            if not self.keep_going:
                raise OutputFailed(self.failure)
            return
        try:
            self._stream.flush()
        except BrokenPipeError:
            raise
        except OSError as error:
            self._failed(error)

    def __getattr__(self, name):
        return getattr(self._stream, name)


class _GuardedStdout:
    def __init__(self, keep_going: bool) -> None:
        self._keep_going = keep_going

    def __enter__(self) -> GuardedOutput:
        self._before = sys.stdout
        self._guard = GuardedOutput(self._before, keep_going=self._keep_going)
        sys.stdout = self._guard
        return self._guard

    def __exit__(self, *exc_info: object) -> None:
        if sys.stdout is self._guard:
            sys.stdout = self._before


def guarded_stdout(*, keep_going: bool) -> _GuardedStdout:
    """sys.stdout guarded for the block (GuardedOutput); sys.stdout as it was afterwards. (A class
    rather than contextlib's generator: the commands start without contextlib.)"""
    return _GuardedStdout(keep_going)


def error_line(prog: str, text: str) -> None:
    """One line `prog: text` on standard error, after what standard output already holds. Nothing
    fails here: with standard error closed or full the line is lost."""
    try:
        if sys.stdout is not None:
            sys.stdout.flush()
    except (OSError, ValueError, AttributeError, OutputFailed):
        pass
    if sys.stderr is None:
        return
    try:
        sys.stderr.write(f"{prog}: {text}\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


class HelpFormatter(argparse.HelpFormatter):
    """argparse's formatter, which looks up the terminal's width when it writes the help rather than
    when it is made: the parser makes one for every option it is given, to check the option's metavar,
    and the lookup (shutil, with the compression modules it imports) would be a cost of every start.
    The width and the help position are argparse's own, from the same terminal size."""

    def __init__(self, prog, indent_increment=2, max_help_position=24, width=None):
        super().__init__(prog, indent_increment, max_help_position, width=0 if width is None else width)
        self._help_position_asked = max_help_position if width is None else None

    def format_help(self):
        if self._help_position_asked is not None:
            import shutil

            self._width = shutil.get_terminal_size().columns - 2
            self._max_help_position = min(self._help_position_asked, max(self._width - 20, self._indent_increment * 2))
            self._help_position_asked = None
        return super().format_help()


class _NegativeNumber:
    """The parser's test of whether an argument is a negative number ("-1e3", "-inf"), for argparse,
    which asks it of every option's name too: a name that starts with "--" is never one, and the
    pattern (its case folding is costly to compile) is compiled when an argument first needs it."""

    __slots__ = ()
    PATTERN = r"^-(?:\d[\d_]*\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$|^-(?:inf|infinity|nan)$"

    def match(self, text: str) -> re.Match[str] | None:
        if text.startswith("--"):
            return None
        return re.match(self.PATTERN, text, re.IGNORECASE)


class Parser(argparse.ArgumentParser):
    """argparse's parser with the commands' conventions: a usage error is one line on standard error,
    `prog: error: ...`, with exit status USAGE (--help shows the usage), and a negative number in
    any form ("-1e3", "-inf") is a value, never taken for an option. Its help is written by
    HelpFormatter unless another is given."""

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("formatter_class", HelpFormatter)
        super().__init__(*args, **kwargs)
        self._negative_number_matcher = _NegativeNumber()

    def error(self, message):
        self.exit(USAGE, f"{self.prog}: error: {message}\n")
