"""Shared fixtures and stream-building helpers for the module's tests.

The helpers build binary streams by hand, independently of the encoder, so
tests can compare the encoder's bytes with an expectation written out byte by
byte and feed the decoder streams the encoder never writes.
"""

import ast
import pathlib
import struct
import subprocess
import sys
import textwrap

import pytest

import _brelm_native
from brelm._xxh64 import xxh64


@pytest.fixture
def brelm():
    return _brelm_native


# ---------------------------------------------------------------------------
# Stream pieces.

HEADER = b"BRELMv1\x00"
TRAILER_SIZE = 19


def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def block(kind: int, payload: bytes, compression: int = 0, checksum: int | None = None) -> bytes:
    """One framed block; the checksum is computed unless given."""
    if checksum is None:
        checksum = xxh64(payload)
    return bytes([kind]) + varint(len(payload)) + bytes([compression]) + struct.pack(
        "<Q", checksum
    ) + payload


def trailer(before: bytes) -> bytes:
    whole = struct.pack("<Q", xxh64(before))
    return bytes([0xFF, 0x08, 0x00]) + struct.pack("<Q", xxh64(whole)) + whole


def stream(*blocks: bytes) -> bytes:
    """Header, the given blocks, and a correct trailer."""
    body = HEADER + b"".join(blocks)
    return body + trailer(body)


def data_stream(payload: bytes) -> bytes:
    """A complete stream with one data block holding `payload`."""
    return stream(block(1, payload))


def split_blocks(data: bytes) -> list[tuple[int, int, int]]:
    """(type, start, end) of every block after the header, trailer included;
    start/end delimit the whole block, frame and payload."""
    out = []
    pos = len(HEADER)
    while pos < len(data):
        kind = data[pos]
        length, shift, i = 0, 0, pos + 1
        while True:
            byte = data[i]
            length |= (byte & 0x7F) << shift
            shift += 7
            i += 1
            if not byte & 0x80:
                break
        end = i + 1 + 8 + length
        out.append((kind, pos, end))
        pos = end
    return out


def payload_of(data: bytes) -> bytes:
    """The payload of the one data block of an encoder's stream."""
    for kind, start, end in split_blocks(data):
        if kind == 1:
            length_end = start + 1
            while data[length_end] & 0x80:
                length_end += 1
            return data[length_end + 1 + 1 + 8 : end]
    raise AssertionError("no data block")


# ---------------------------------------------------------------------------
# Values.


def nested_lists(depth: int, leaf=None):
    """`depth` lists, each holding the next; the innermost holds `leaf` if
    given, else nothing."""
    value = [] if leaf is None else [leaf]
    for _ in range(depth - 1):
        value = [value]
    return value


def same(a, b) -> bool:
    """Equality that also tells bool from int and float from int, at every
    level, and requires plain built-in container types."""
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, float) and a != a:
        return b != b
    return a == b


# The corpora come from the project's own seeded generator beside the
# benchmark, so the tests need nothing outside the checkout.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
import corpora  # noqa: E402

CORPORA = corpora.NAMES


def load_corpus(name: str):
    return corpora.corpus(name).value


# ---------------------------------------------------------------------------
# Small native stacks.


def errors_in_small_thread_stack(stack_size: int, setup: str, calls: str) -> list[str]:
    """Runs each zero-argument callable of the expression `calls` in a thread
    of `stack_size` bytes, after the statements `setup`, and returns the names
    of the exceptions they raised. A separate process, since the failure such
    a test guards against is a crash."""
    script = "\n".join(
        [
            "import threading, _brelm_native as b",
            f"threading.stack_size({stack_size})",
            textwrap.dedent(setup),
            "out = []",
            "def run():",
            f"    for call in {calls}:",
            "        try:",
            "            call()",
            "        except Exception as e:",
            "            out.append(type(e).__name__)",
            "t = threading.Thread(target=run)",
            "t.start()",
            "t.join()",
            "print(out)",
        ]
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return ast.literal_eval(done.stdout.strip())
