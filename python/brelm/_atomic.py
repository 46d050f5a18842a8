"""Replacing a file in one step, so readers see the old stream or the new
one and never a part of either."""

from __future__ import annotations

import os
import secrets
from collections.abc import Buffer

StrPath = str | os.PathLike[str]


def replace_file(path: StrPath, data: Buffer) -> None:
    """Writes `data` to a new file beside `path`, flushes it to the disk and
    renames it over `path`. On any failure the temporary file is removed and
    `path` is left as it was. An existing file's permission bits are kept; a
    new file gets the usual ones (0o666 less the umask)."""
    target = os.fspath(path)
    folder, name = os.path.split(target)
    try:
        mode: int | None = os.stat(target).st_mode & 0o7777
    except FileNotFoundError:
        mode = None
    temporary, fd = _create_beside(folder, name)
    try:
        with open(fd, "wb", closefd=True) as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        if mode is not None:
            os.chmod(temporary, mode)
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise
    _sync_folder(folder)


def _create_beside(folder: str, name: str) -> tuple[str, int]:
    while True:
        candidate = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.tmp")
        try:
            return candidate, os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        except FileExistsError:
            continue


def _sync_folder(folder: str) -> None:
    # The rename itself is durable only once the folder is flushed; not every
    # platform lets a folder be opened for that, and the data is safe anyway.
    try:
        fd = os.open(folder or ".", os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)
