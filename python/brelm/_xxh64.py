"""XXH64 with seed 0, the checksum of every block, from the published
algorithm. Pure Python and so slow (a few MB/s): used to tell which block of
a damaged stream is at fault, never on the decoding path."""

from __future__ import annotations

import struct
from collections.abc import Buffer, Callable

_MASK = (1 << 64) - 1
_P1 = 0x9E3779B185EBCA87
_P2 = 0xC2B2AE3D27D4EB4F
_P3 = 0x165667B19E3779F9
_P4 = 0x85EBCA77C2B2AE63
_P5 = 0x27D4EB2F165667C5
_CHUNK = 1 << 20


def _round(acc: int, lane: int) -> int:
    acc = (acc + lane * _P2) & _MASK
    acc = ((acc << 31) | (acc >> 33)) & _MASK
    return (acc * _P1) & _MASK


def _rotl(x: int, r: int) -> int:
    return ((x << r) | (x >> (64 - r))) & _MASK


def xxh64(buffer: Buffer, progress: Callable[[int], None] | None = None) -> int:
    """The hash of `buffer`; `progress`, if given, is told the number of
    bytes hashed so far every megabyte."""
    data = memoryview(buffer).cast("B")
    n = len(data)
    i = 0
    if n >= 32:
        v1, v2, v3, v4 = (_P1 + _P2) & _MASK, _P2, 0, (-_P1) & _MASK
        striped = n - n % 32
        for chunk in range(0, striped, _CHUNK):
            for a, b, c, d in struct.iter_unpack("<4Q", data[chunk : min(chunk + _CHUNK, striped)]):
                v1 = _round(v1, a)
                v2 = _round(v2, b)
                v3 = _round(v3, c)
                v4 = _round(v4, d)
            if progress is not None:
                progress(min(chunk + _CHUNK, striped))
        i = striped
        h = (_rotl(v1, 1) + _rotl(v2, 7) + _rotl(v3, 12) + _rotl(v4, 18)) & _MASK
        for v in (v1, v2, v3, v4):
            h = ((h ^ _round(0, v)) * _P1 + _P4) & _MASK
    else:
        h = _P5
    h = (h + n) & _MASK
    while i + 8 <= n:
        (lane,) = struct.unpack_from("<Q", data, i)
        h = (_rotl(h ^ _round(0, lane), 27) * _P1 + _P4) & _MASK
        i += 8
    if i + 4 <= n:
        (lane,) = struct.unpack_from("<I", data, i)
        h = (_rotl(h ^ ((lane * _P1) & _MASK), 23) * _P2 + _P3) & _MASK
        i += 4
    while i < n:
        h = (_rotl(h ^ ((data[i] * _P5) & _MASK), 11) * _P1) & _MASK
        i += 1
    h ^= h >> 33
    h = (h * _P2) & _MASK
    h ^= h >> 29
    h = (h * _P3) & _MASK
    h ^= h >> 32
    return h
