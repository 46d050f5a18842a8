"""The block frames of a stream, read in Python for the command-line tool.

A stream is the 8-byte header ("BRELMv1" and a reserved byte), then blocks,
each framed as: type byte, varint payload length, compression byte, XXH64 of
the payload (8 bytes, little-endian), payload. The last block is the
trailer, type 0xFF, whose 8-byte payload is the XXH64 of every byte before
it. Only the frames are read here; the values are left to the decoder.
"""

from __future__ import annotations

import struct
from collections.abc import Callable, Iterator
from dataclasses import dataclass

from ._xxh64 import xxh64

MAGIC = b"BRELMv1"
HEADER_SIZE = 8
DATA, DICTIONARY, TRAILER = 1, 4, 0xFF
BLOCK_NAMES = {DATA: "data", 2: "reserved", 3: "reserved", DICTIONARY: "dictionary", TRAILER: "trailer"}
COMPRESSION_NAMES = {0: "none", 1: "zstd", 2: "snappy", 3: "lz4"}


class FrameError(Exception):
    """The frames themselves are broken; `offset` is where."""

    def __init__(self, message: str, offset: int) -> None:
        super().__init__(f"{message} at offset {offset}")
        self.offset = offset


@dataclass(frozen=True)
class Block:
    kind: int
    offset: int
    payload_start: int
    payload_end: int
    compression: int
    stored_checksum: int

    @property
    def size(self) -> int:
        """The whole block, frame and payload, in bytes."""
        return self.payload_end - self.offset

    @property
    def name(self) -> str:
        return BLOCK_NAMES.get(self.kind, f"type {self.kind}")


def read_varint(data: bytes, pos: int) -> tuple[int, int]:
    """The varint at `pos` and the position after it."""
    value = 0
    for shift in range(0, 70, 7):
        if pos >= len(data):
            raise FrameError("varint cut short", pos)
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            if value >> 64:
                raise FrameError("varint exceeds 64 bits", pos - 1)
            return value, pos
    raise FrameError("varint longer than 10 bytes", pos)


def blocks(data: bytes) -> Iterator[Block]:
    """Every block after the header, the trailer last. Raises FrameError for
    a bad header, a frame cut short, an unknown block type, or a stream that
    ends without its trailer."""
    if len(data) < HEADER_SIZE:
        raise FrameError("no complete header", len(data))
    if data[: len(MAGIC)] != MAGIC:
        raise FrameError("no BRELMv1 header", 0)
    pos = HEADER_SIZE
    while True:
        if pos >= len(data):
            raise FrameError("no trailer: the stream ends", pos)
        offset = pos
        kind = data[pos]
        if kind not in BLOCK_NAMES:
            raise FrameError(f"invalid block type {kind}", pos)
        length, pos = read_varint(data, pos + 1)
        if len(data) - pos < 9:
            raise FrameError("block frame cut short", pos)
        compression = data[pos]
        (stored,) = struct.unpack_from("<Q", data, pos + 1)
        start = pos + 9
        if length > len(data) - start:
            raise FrameError("payload runs past the end", start + length)
        pos = start + length
        yield Block(kind, offset, start, pos, compression, stored)
        if kind == TRAILER:
            if pos != len(data):
                raise FrameError(f"{len(data) - pos} bytes after the trailer", pos)
            return


def payload_ok(data: bytes, block: Block, progress: Callable[[int], None] | None = None) -> bool:
    """Whether the block's stored checksum matches its payload. `progress`
    is told the bytes hashed so far, every megabyte."""
    payload = memoryview(data)[block.payload_start : block.payload_end]
    return xxh64(payload, progress) == block.stored_checksum


def trailer_ok(data: bytes, trailer: Block, progress: Callable[[int], None] | None = None) -> bool:
    """Whether the trailer's payload is the checksum of the stream before
    it. `progress` is told the bytes hashed so far, every megabyte."""
    payload = data[trailer.payload_start : trailer.payload_end]
    if len(payload) != 8:
        return False
    stored: int = struct.unpack("<Q", payload)[0]
    return stored == xxh64(memoryview(data)[: trailer.offset], progress)


def dictionary_summary(data: bytes, block: Block) -> tuple[int, int]:
    """(entry count, bytes of all its strings joined) of a dictionary block."""
    payload = data[block.payload_start : block.payload_end]
    count, pos = read_varint(payload, 0)
    total = 0
    previous = 0
    for _ in range(count):
        _, pos = read_varint(payload, pos)
        prefix, pos = read_varint(payload, pos)
        suffix, pos = read_varint(payload, pos)
        pos += suffix
        previous = min(prefix, previous) + suffix
        total += previous
    return count, total
