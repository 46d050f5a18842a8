"""The package's functions: the json-like calls, buffers, files, errors."""

import array
import importlib.metadata
import io
import mmap
import os
import pathlib
import struct

import pytest

import _brelm_native
import brelm
from brelm._xxh64 import xxh64

RECORD = {"name": "Ada", "langs": ["en", "fr"], "score": 9.5, "id": -7, "raw": b"\x01", "ok": None}


def two_values() -> bytes:
    encoder = brelm.Encoder()
    encoder.encode_many([1, "two"])
    return encoder.finish()


def reseal(data: bytearray) -> None:
    """Makes the trailer match the changed bytes before it again."""
    whole = struct.pack("<Q", xxh64(bytes(data[:-19])))
    data[-16:] = struct.pack("<Q", xxh64(whole)) + whole


def test_dumps_loads_round_trip_with_and_without_dedup():
    plain = brelm.dumps(RECORD)
    assert plain == _brelm_native.encode(RECORD)
    assert brelm.loads(plain) == RECORD
    repeated = ["same text"] * 50
    deduplicated = brelm.dumps(repeated, dedup=True)
    assert len(deduplicated) < len(brelm.dumps(repeated))
    assert brelm.loads(deduplicated) == repeated


@pytest.mark.parametrize(
    "wrap",
    [bytes, bytearray, memoryview, lambda b: array.array("B", b), lambda b: memoryview(b"xx" + b)[2:]],
    ids=["bytes", "bytearray", "memoryview", "array", "sliced-memoryview"],
)
def test_loads_takes_any_buffer(wrap):
    assert brelm.loads(wrap(brelm.dumps(RECORD))) == RECORD


def test_loads_takes_an_mmap(tmp_path):
    path = tmp_path / "r.brelm"
    path.write_bytes(brelm.dumps(RECORD))
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        assert brelm.loads(mapped) == RECORD


def test_loads_refuses_what_is_not_a_buffer():
    with pytest.raises(TypeError):
        brelm.loads("text")


@pytest.mark.parametrize("data, count", [(two_values(), 2), (brelm.Encoder().finish(), 0)])
def test_loads_wants_exactly_one_value(data, count):
    with pytest.raises(brelm.DecodeError, match=f"holds {count}; loads_all"):
        brelm.loads(data)
    assert len(brelm.loads_all(data)) == count


def test_a_single_array_is_not_taken_for_several_values():
    assert brelm.loads(brelm.dumps([1, 2])) == [1, 2]
    assert brelm.loads_all(brelm.dumps([1, 2])) == [[1, 2]]
    assert brelm.loads_all(two_values()) == [1, "two"]


def test_decode_error_keeps_the_message_and_names_the_offset():
    data = bytearray(brelm.dumps("ab"))
    payload_at = data.index(b"ab")
    data[payload_at] = 0xFF  # no UTF-8 text starts with 0xFF
    checksum_at = payload_at - 3 - 8
    struct.pack_into("<Q", data, checksum_at, xxh64(bytes(data[checksum_at + 8 : payload_at + 2])))
    reseal(data)
    with pytest.raises(brelm.DecodeError) as caught:
        brelm.loads(data)
    assert str(caught.value) == f"decode error: Invalid UTF-8 in string field at offset {payload_at}"
    assert caught.value.offset == payload_at
    assert isinstance(caught.value, ValueError) and isinstance(caught.value, RuntimeError)


def test_decode_error_without_an_offset():
    data = bytearray(brelm.dumps("abc"))
    data[data.index(b"abc")] ^= 1
    with pytest.raises(RuntimeError, match="^decode error: Checksum mismatch") as caught:
        brelm.loads(data)
    assert caught.value.offset is None


def test_dump_and_load_on_file_objects():
    buffer = io.BytesIO()
    brelm.dump(RECORD, buffer)
    buffer.seek(0)
    assert brelm.load(buffer) == RECORD
    assert brelm.load_all(io.BytesIO(two_values())) == [1, "two"]


@pytest.mark.parametrize("as_path", [str, pathlib.Path], ids=["str", "PathLike"])
def test_dump_file_and_load_file(tmp_path, as_path):
    path = as_path(tmp_path / "r.brelm")
    brelm.dump_file(RECORD, path, dedup=True)
    assert brelm.load_file(path) == RECORD
    brelm.dump_file([1], path)
    assert brelm.load_file(path) == [1]
    assert os.listdir(tmp_path) == ["r.brelm"]


def test_dump_file_keeps_an_existing_files_permissions(tmp_path):
    path = tmp_path / "r.brelm"
    path.write_bytes(b"old")
    path.chmod(0o640)
    brelm.dump_file(1, path)
    assert path.stat().st_mode & 0o777 == 0o640


def test_dump_file_leaves_the_old_file_when_the_value_is_refused(tmp_path):
    path = tmp_path / "r.brelm"
    path.write_bytes(b"old")
    with pytest.raises(TypeError):
        brelm.dump_file({"x": object()}, path)
    assert path.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["r.brelm"]


def test_dump_file_leaves_the_old_file_when_the_write_fails(tmp_path, monkeypatch):
    path = tmp_path / "r.brelm"
    path.write_bytes(b"old")

    def failing_fsync(fd):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "fsync", failing_fsync)
    with pytest.raises(OSError, match="No space left"):
        brelm.dump_file(RECORD, path)
    assert path.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["r.brelm"]


def test_load_file_errors_are_the_usual_os_errors(tmp_path):
    with pytest.raises(FileNotFoundError) as caught:
        brelm.load_file(tmp_path / "missing.brelm")
    assert caught.value.filename == str(tmp_path / "missing.brelm")


def test_text_round_trip_and_parse_error_position():
    text = brelm.to_text(RECORD, indent=4)
    assert "\n    name: " in text
    assert brelm.from_text(text) == RECORD
    with pytest.raises(brelm.ParseError) as caught:
        brelm.from_text("[\n  1,\n  x]")
    error = caught.value
    assert str(error) == "parse error: Text parse error at line 3, col 3: unexpected character: 'x'"
    assert (error.line, error.column) == (3, 3)
    assert isinstance(error, ValueError) and not isinstance(error, RuntimeError)


def test_encode_error_for_shapes_the_format_refuses():
    nested = []
    for _ in range(129):
        nested = [nested]
    with pytest.raises(brelm.EncodeError, match="^encode error: Nesting depth 128") as caught:
        brelm.dumps(nested)
    assert isinstance(caught.value, RuntimeError) and isinstance(caught.value, ValueError)
    with pytest.raises(brelm.EncodeError):
        brelm.dumps(nested, dedup=True)


def test_types_the_format_cannot_hold_stay_type_and_overflow_errors():
    with pytest.raises(TypeError, match="cannot convert tuple to Brelm value"):
        brelm.dumps((1, 2))
    with pytest.raises(OverflowError):
        brelm.dumps(2**64)


def test_version_is_the_native_modules():
    assert brelm.__version__ == _brelm_native.__version__


def test_installed_version_is_the_packages():
    try:
        installed = importlib.metadata.version("brelm")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("run from the checkout, not installed")
    assert installed == brelm.__version__


def test_public_names_are_documented():
    for name in brelm.__all__:
        if name != "__version__":
            assert getattr(brelm, name).__doc__, name
