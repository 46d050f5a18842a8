"""The package's exceptions: the native module's messages, kept word for
word, with the position they name taken out as attributes."""

from __future__ import annotations

import re

_OFFSET = re.compile(r"at offset (\d+)")
_POSITION = re.compile(r"at line (\d+), col (\d+)")


class DecodeError(ValueError, RuntimeError):
    """The bytes are not a complete, intact stream.

    Derives from ValueError, as ``json.JSONDecodeError`` does, and from
    RuntimeError, which the native module raises, so existing handlers of
    either keep working. ``offset`` is the byte offset the message names,
    or None when it names none.
    """

    offset: int | None

    def __init__(self, message: str) -> None:
        super().__init__(message)
        found = _OFFSET.search(message)
        self.offset = int(found.group(1)) if found else None


class ParseError(ValueError):
    """The text is not in the text notation.

    ``line`` and ``column`` (both 1-based, the column counted in characters)
    give where the parser stopped.
    """

    line: int
    column: int

    def __init__(self, message: str) -> None:
        super().__init__(message)
        found = _POSITION.search(message)
        self.line, self.column = (int(found.group(1)), int(found.group(2))) if found else (0, 0)


class EncodeError(ValueError, RuntimeError):
    """The value has a shape the format refuses: nesting deeper than 128
    containers, a container of more than 1,000,000 items, a stream past a
    reader's limits (a str or bytes over 16 MiB, a block over 64 MiB, more
    than 256 MiB of decoded strings), or a reference cycle met while applying
    ``default``. Types the format cannot hold raise TypeError instead, as in
    ``json``."""


def is_native(error: BaseException, *operations: str) -> bool:
    """Whether `error` is the native module's report of a failed core
    operation (RuntimeError or ValueError with the operation's prefix),
    rather than anything else of the same type, such as a RecursionError."""
    return type(error) in (RuntimeError, ValueError) and str(error).startswith(
        tuple(f"{operation} error: " for operation in operations)
    )
