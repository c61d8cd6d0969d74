"""File helpers of the simulated host."""

from __future__ import annotations

import contextlib
from pathlib import Path


@contextlib.contextmanager
def naming(path: Path | str):
    """Adds the path to an OSError that lacks one (a failed write or flush names no file), so that
    whoever reports it can say which file failed."""
    try:
        yield
    except OSError as error:
        if error.filename is None:
            raise OSError(error.errno, error.strerror or str(error), str(path)) from error
        raise
