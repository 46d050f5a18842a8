"""Brelm: Python values as compact, checksummed binary streams and as text.

The API follows ``json``, ``pickle`` and ``marshal``::

    >>> import brelm
    >>> data = brelm.dumps({"name": "Ada", "langs": ["en", "fr"]})
    >>> brelm.loads(data)
    {'name': 'Ada', 'langs': ['en', 'fr']}
    >>> print(brelm.to_text({"id": -7}))
    {
      id: -7;
    }

The values are None, bool, int (64-bit), float, str, bytes, list and dict
with str keys. Every call builds new objects, but for those the interpreter
shares (None, bools, small ints, the empty str and single characters of
Latin-1), and the native module behind it, ``_brelm_native``, does the work.
"""

from __future__ import annotations

import os
from collections.abc import Buffer, Iterable
from types import TracebackType
from typing import Any, Protocol, Self

import _brelm_native as _native

from ._atomic import StrPath, replace_file
from ._default import Default, apply_default, standard_default
from ._errors import DecodeError, EncodeError, ParseError, is_native

__all__ = [
    "dumps",
    "loads",
    "loads_all",
    "dump",
    "load",
    "load_all",
    "dump_file",
    "load_file",
    "to_text",
    "from_text",
    "Encoder",
    "standard_default",
    "DecodeError",
    "EncodeError",
    "ParseError",
    "__version__",
]

__version__: str = _native.__version__


class BinaryReader(Protocol):
    """What `load` and `load_all` read from: a binary file object."""

    def read(self) -> bytes: ...


class BinaryWriter(Protocol):
    """What `dump` and `Encoder` write to: a binary file object."""

    def write(self, data: bytes, /) -> object: ...


def dumps(obj: Any, *, dedup: bool = False, default: Default | None = None) -> bytes:
    """Encode `obj` as a complete stream holding that one value.

    With ``dedup=True`` each repeated string is written once and referred to
    afterwards, which pays on data that repeats its strings. ``default`` is
    called with each object the format cannot hold and returns something it
    can, as in ``json.dumps``; it is consulted only once the native encoder
    has refused `obj`.

    Raises TypeError for a type the format cannot hold, OverflowError for an
    int outside the signed 64-bit range and EncodeError for a value nested
    deeper than 128 containers or holding more than 1,000,000 items.
    """
    try:
        return _encode_one(obj, dedup)
    except TypeError:
        if default is None:
            raise
    return _encode_one(apply_default(obj, default), dedup)


def loads(data: Buffer) -> Any:
    """Decode a stream holding exactly one value and return that value.

    `data` is any object with the buffer protocol: bytes, bytearray,
    memoryview, mmap, array. Raises DecodeError when the stream is damaged
    or cut short, and when it holds no value or several (read those with
    `loads_all`).
    """
    values = loads_all(data)
    if len(values) != 1:
        raise DecodeError(
            f"decode error: expected one value, the stream holds {len(values)}; "
            "loads_all and load_all return every value"
        )
    return values[0]


def loads_all(data: Buffer) -> list[Any]:
    """Decode a stream and return the list of all the values it holds."""
    if not isinstance(data, bytes):
        data = bytes(memoryview(data))
    try:
        return _native.BrelmDecoder(data).decode_all()
    except RuntimeError as error:
        if not is_native(error, "decode"):
            raise
        raise DecodeError(str(error)) from None


def dump(
    obj: Any, fp: BinaryWriter, *, dedup: bool = False, default: Default | None = None
) -> None:
    """Encode `obj` as `dumps` does and write the stream to the binary file
    object `fp`. Nothing is written when encoding fails."""
    fp.write(dumps(obj, dedup=dedup, default=default))


def load(fp: BinaryReader) -> Any:
    """Read the binary file object `fp` to its end and decode its one value."""
    return loads(fp.read())


def load_all(fp: BinaryReader) -> list[Any]:
    """Read the binary file object `fp` to its end and return every value."""
    return loads_all(fp.read())


def dump_file(
    obj: Any, path: StrPath, *, dedup: bool = False, default: Default | None = None
) -> None:
    """Encode `obj` and replace the file at `path` with the stream, in one
    step: the stream goes to a temporary file in the same folder, is flushed
    to the disk and renamed over `path`. A value that cannot be encoded, a
    failed write or a crash leaves any existing file as it was."""
    replace_file(path, dumps(obj, dedup=dedup, default=default))


def load_file(path: StrPath) -> Any:
    """Read the file at `path` and decode its one value."""
    with open(os.fspath(path), "rb") as f:
        return loads(f.read())


def to_text(obj: Any, indent: int = 2, *, default: Default | None = None) -> str:
    """Write `obj` in the text notation, `indent` spaces per level.

    The text reads back with `from_text`, except that byte strings inside
    lists do not, and NaN reads back as the standard NaN. ``default`` works as
    in `dumps`. Unlike the binary format, the text has no nesting limit.
    """
    try:
        return _native.pretty_print(obj, indent)
    except TypeError:
        if default is None:
            raise
    return _native.pretty_print(apply_default(obj, default), indent)


def from_text(text: str) -> Any:
    """Parse one value from the text notation. Raises ParseError, which
    carries the ``line`` and ``column`` of the fault."""
    try:
        return _native.parse_text(text)
    except ValueError as error:
        if not is_native(error, "parse"):
            raise
        raise ParseError(str(error)) from None


class Encoder:
    """Builds one stream from many values.

    Used as a context manager it writes the stream when the block ends
    without an exception, to `target`: a binary file object, or a path,
    which is replaced as `dump_file` does. When the block raises, nothing is
    written. Without a target, `finish` returns the stream::

        with brelm.Encoder("events.brelm", dedup=True) as enc:
            enc.encode_many(events)

    A stream of several values reads back with `loads_all` or `load_all`.
    """

    def __init__(
        self,
        target: BinaryWriter | StrPath | None = None,
        *,
        dedup: bool = False,
        default: Default | None = None,
    ) -> None:
        self._native = _native.Encoder()
        if dedup:
            self._native.enable_dedup()
        self._target = target
        self._default = default
        self._finished = False

    def encode(self, obj: Any) -> None:
        """Append `obj` as the next value; errors as in `dumps`. A refused
        value leaves the stream as it was."""
        try:
            self._encode_native(obj)
            return
        except TypeError:
            if self._default is None:
                raise
        self._encode_native(apply_default(obj, self._default))

    def encode_many(self, objs: Iterable[Any]) -> None:
        """Append every object of `objs` in order."""
        for obj in objs:
            self.encode(obj)

    def finish(self) -> bytes:
        """End the stream, write it to the target if there is one, and
        return it. The encoder takes no value after this call; a second call
        raises RuntimeError."""
        try:
            data = self._native.finish()
        except RuntimeError as error:
            if not is_native(error, "finish"):
                raise
            raise EncodeError(str(error)) from None
        finally:
            self._finished = True
        if self._target is None:
            pass
        elif isinstance(self._target, (str, os.PathLike)):
            replace_file(self._target, data)
        else:
            self._target.write(data)
        return data

    def close(self) -> None:
        """`finish` unless already finished, dropping the returned stream."""
        if not self._finished:
            self.finish()

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        if exc_type is None:
            self.close()

    def _encode_native(self, obj: Any) -> None:
        try:
            self._native.encode(obj)
        except RuntimeError as error:
            if not is_native(error, "encode"):
                raise
            raise EncodeError(str(error)) from None


def _encode_one(obj: Any, dedup: bool) -> bytes:
    try:
        if not dedup:
            return _native.encode(obj)
        encoder = _native.Encoder()
        encoder.enable_dedup()
        encoder.encode(obj)
        return encoder.finish()
    except RuntimeError as error:
        if not is_native(error, "encode", "finish"):
            raise
        raise EncodeError(str(error)) from None
