"""Faults at every position of a call log.

A scenario runs once cleanly and its calls are logged by name, in order: the host operations a
callable of the strategy module makes (`watch_host`), or the file operations an operation of
the installer makes (`watch_files`). Then, for each position of that log, the scenario runs
again with the call at that position raising, once an ordinary exception and once an
interrupt; the caller checks what each fault leaves behind.
"""

from __future__ import annotations

import builtins
import errno
import os
from typing import Callable, Iterator


class Fault(OSError):
    """The injected failure: what a host operation or the file system may raise."""


def every_position(log: list[str], positions: Callable[[int], object] | None = None) -> Iterator[tuple[int, BaseException]]:
    """(position, error) for each position of `log`, or for those that `positions(len(log))`
    chooses: an ordinary exception, and an interrupt, which no `except Exception` stops."""
    for position in positions(len(log)) if positions else range(len(log)):
        yield position, Fault(errno.EIO, f"fault at call {position}, {log[position]}")
        yield position, KeyboardInterrupt()


class Injector:
    """Logs the names of the calls it is told of; the call at `position` (counted from 0)
    raises `error`. Without a position it only logs."""

    def __init__(self, position: int | None = None, error: BaseException | None = None):
        self.log: list[str] = []
        self.position = position
        self.error = error

    def __call__(self, name: str) -> None:
        self.log.append(name)
        if len(self.log) - 1 == self.position:
            raise self.error


def watch_host(fake, injector: Injector):
    """Tells `injector` of every host call of the recording fake host `fake`, once recorded."""
    record = fake.record

    def recording(name, args, kwargs):
        record(name, args, kwargs)
        injector(name)

    fake.record = recording
    return fake


# The file operations of the os module that the installer may reach, and those of a file.
OS_OPERATIONS = ("stat", "fstat", "open", "fdopen", "dup", "close", "set_blocking", "ftruncate", "fsync", "fchown",
                 "fchmod", "chmod", "urandom", "replace", "rename", "remove", "unlink")
FILE_OPERATIONS = ("read", "readline", "readlines", "write", "writelines", "flush", "fileno", "truncate", "close")


class WatchedFile:
    """A file that tells the injector of each call of its methods."""

    def __init__(self, file, injector: Injector):
        self._file = file
        self._injector = injector

    def __getattr__(self, name):
        value = getattr(self._file, name)
        if name not in FILE_OPERATIONS:
            return value
        return watched(f"file.{name}", value, self._injector)

    def __iter__(self):
        self._injector("file.__iter__")
        return iter(self._file)


def watched(name: str, operation, injector: Injector):
    """`operation`, telling `injector` of each call. A close fails after it has closed, as
    close(2) may report an error of the descriptor it released; any other failing operation
    does nothing."""

    def call(*args, **kwargs):
        if name.endswith("close"):
            result = operation(*args, **kwargs)
            injector(name)
            return result
        injector(name)
        result = operation(*args, **kwargs)
        return WatchedFile(result, injector) if name in ("open", "os.fdopen") else result

    return call


def watch_files(monkeypatch, injector: Injector) -> None:
    """Tells `injector` of every file operation made through the os module and the builtin open,
    until monkeypatch undoes it."""
    for name in OS_OPERATIONS:
        if hasattr(os, name):
            monkeypatch.setattr(os, name, watched(f"os.{name}", getattr(os, name), injector))
    monkeypatch.setattr(builtins, "open", watched("open", builtins.open, injector))
