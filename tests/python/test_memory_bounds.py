"""Hostile streams stay within the decode call's one memory budget: each runs
in a child process, which reports how far its peak memory grew during the
call and what the call raised."""

import json
import os
import subprocess
import sys

import pytest

from conftest import HEADER, block, stream, varint

# The budget bounds decoded strings at 256 MiB; the rest is the interpreter,
# the input and the decoder's own bookkeeping.
PEAK_GROWTH_LIMIT = 350 << 20

MEMORY = "decode error: Memory limit exceeded: requested "

CHILD = r"""
import json, resource, sys
import _brelm_native

data = sys.stdin.buffer.read()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    _brelm_native.decode(data)
    raised = None
except Exception as e:
    raised = f"{type(e).__name__}: {e}"
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"growth": (after - before) * 1024, "raised": raised}))
"""


def front_coded(count: int, first: bytes) -> bytes:
    """A dictionary of `count` copies of `first`: small on the wire, large
    once joined."""
    entries = varint(0) + varint(0) + varint(len(first)) + first
    entries += b"".join(varint(i) + varint(len(first)) + varint(0) for i in range(1, count))
    return varint(count) + entries


def references(count: int, index: int = 0) -> bytes:
    return (b"\x0a" + varint(index)) * count


def string(text: bytes) -> bytes:
    return b"\x05\x00" + varint(len(text)) + text


EMOJI = "\U0001f600".encode()
BIG_DICTIONARY = front_coded(6500, b"a" * 40000)

# (name, stream, start of the expected message)
HOSTILE = [
    # Eight 80 KB dictionaries, each 260 MB once joined.
    ("eight dictionaries", HEADER + block(4, BIG_DICTIONARY) * 8, MEMORY),
    # The same with one new byte per entry, so every entry is copied.
    (
        "eight copied dictionaries",
        HEADER + block(4, varint(6500) + varint(0) + varint(0) + varint(40000) + b"a" * 40000
                       + b"".join(varint(i) + varint(39999) + b"\x01b" for i in range(1, 6500))) * 8,
        MEMORY,
    ),
    # A dictionary, 6000 references into it and a second dictionary.
    (
        "references then a second dictionary",
        stream(block(4, BIG_DICTIONARY), block(1, references(6000)), block(4, BIG_DICTIONARY)),
        MEMORY,
    ),
    # A quarter million references to 1 KiB with one character above U+FFFF.
    (
        "wide references",
        stream(block(1, string(b"w" * 1020 + EMOJI) + references(250_000))),
        MEMORY,
    ),
    # The same, the wide string held by a dictionary.
    (
        "wide dictionary entries",
        stream(block(4, front_coded(6500, EMOJI + b"a" * 39996)), block(1, b"\x00")),
        MEMORY,
    ),
    # Each entry repeats the whole previous string and adds a byte.
    (
        "quadratic dictionary",
        stream(
            block(4, varint(30000) + b"".join(varint(i) + varint(i) + b"\x01a" for i in range(30000))),
            block(1, b"\x00"),
        ),
        MEMORY,
    ),
    # Seventeen copies of a 16 MiB string, sixteen of them references.
    (
        "references to the longest string",
        stream(block(1, string(b"s" * (16 << 20)) + references(17))),
        MEMORY,
    ),
]


def run_child(data: bytes) -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    done = subprocess.run(
        [sys.executable, "-c", CHILD],
        input=data,
        capture_output=True,
        env=env,
        check=True,
        timeout=120,
    )
    return json.loads(done.stdout)


@pytest.mark.parametrize("name, data, message", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_stream_stays_within_budget(name, data, message):
    got = run_child(data)
    assert got["raised"] is not None and got["raised"].startswith("RuntimeError: " + message)
    assert got["growth"] < PEAK_GROWTH_LIMIT, got
