"""The Encoder class: several values, targets, the context manager."""

import io
import os

import pytest

import brelm


def test_encode_many_then_finish():
    encoder = brelm.Encoder(dedup=True)
    encoder.encode("a")
    encoder.encode_many(iter(["b", "a"]))
    data = encoder.finish()
    assert brelm.loads_all(data) == ["a", "b", "a"]
    with pytest.raises(RuntimeError, match="encoder already finished"):
        encoder.finish()


def test_context_manager_writes_to_a_file_object():
    buffer = io.BytesIO()
    with brelm.Encoder(buffer) as encoder:
        encoder.encode_many(range(3))
    assert brelm.loads_all(buffer.getvalue()) == [0, 1, 2]


def test_context_manager_replaces_a_path(tmp_path):
    path = tmp_path / "values.brelm"
    path.write_bytes(b"old")
    with brelm.Encoder(path) as encoder:
        encoder.encode({"k": "v"})
    assert brelm.load_file(path) == {"k": "v"}
    assert os.listdir(tmp_path) == ["values.brelm"]


def test_context_manager_writes_nothing_when_the_block_raises(tmp_path):
    path = tmp_path / "values.brelm"
    path.write_bytes(b"old")
    buffer = io.BytesIO()
    for target in (path, buffer):
        with pytest.raises(KeyError):
            with brelm.Encoder(target) as encoder:
                encoder.encode(1)
                raise KeyError("stop")
    assert path.read_bytes() == b"old"
    assert buffer.getvalue() == b""


def test_finish_inside_the_block_is_not_repeated():
    buffer = io.BytesIO()
    with brelm.Encoder(buffer) as encoder:
        encoder.encode(1)
        assert encoder.finish() == buffer.getvalue()
    assert brelm.loads(buffer.getvalue()) == 1


def test_a_refused_value_leaves_the_stream_usable():
    encoder = brelm.Encoder()
    encoder.encode(1)
    with pytest.raises(TypeError):
        encoder.encode([2, object()])
    deep = []
    for _ in range(129):
        deep = [deep]
    with pytest.raises(brelm.EncodeError):
        encoder.encode(deep)
    encoder.encode(3)
    assert brelm.loads_all(encoder.finish()) == [1, 3]
