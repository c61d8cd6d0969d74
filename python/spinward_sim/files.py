"""File helpers of the simulated host."""

from __future__ import annotations

import contextlib
import os
import tempfile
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


def replace_file(path: Path | str, data: bytes) -> None:
    """Writes `data` as the file at `path` by replacement: into a temporary file of the same folder,
    then moved into place (os.replace). A reader never sees half a file, a link standing at the path
    is replaced (its target is never written), and a failure leaves the old file and no temporary
    one; its OSError names `path`."""
    path = Path(path)
    try:
        fd, temp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".tmp")
        try:
            with open(fd, "wb") as file:
                file.write(data)
            os.chmod(temp, 0o644)
            os.replace(temp, path)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(temp)
            raise
    except OSError as error:  # the temporary file's name would tell the reader nothing
        raise OSError(error.errno, error.strerror or str(error), str(path)) from error
