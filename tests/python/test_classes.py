"""The `Encoder` and `BrelmDecoder` classes: their states, the order of their
checks, and what a refused call leaves behind."""

import pathlib

import pytest

import _brelm_native as b
from conftest import HEADER, block, data_stream, nested_lists, stream, trailer


def self_list():
    x = []
    x.append(x)
    return x


# ---------------------------------------------------------------------------
# Encoder


def test_empty_encoder_writes_header_and_trailer():
    data = b.Encoder().finish()
    assert data == HEADER + trailer(HEADER)
    assert len(data) == 27
    assert b.decode(data) == []


@pytest.mark.parametrize("count", [1, 2, 3])
def test_top_level_values_share_one_data_block(count):
    enc = b.Encoder()
    for i in range(count):
        enc.encode(i)
    data = enc.finish()
    assert data == data_stream(b"".join(bytes([0x02, i]) for i in range(count)))
    assert b.decode(data) == (0 if count == 1 else list(range(count)))


def finished_by_finish(tmp_path):
    enc = b.Encoder()
    enc.finish()
    return enc


def finished_by_file(tmp_path):
    enc = b.Encoder()
    enc.finish_to_file(str(tmp_path / "done.brelm"))
    return enc


FINISHED = "encoder already finished"

# On a finished instance the argument checks and the conversion still come
# first; only then is the state refused.
AFTER_FINISH = [
    ("enable_dedup", (), RuntimeError, FINISHED),
    ("set_compression", ("lz4",), RuntimeError, FINISHED),
    (
        "set_compression",
        ("gzip",),
        ValueError,
        "unknown compression: gzip (expected none, lz4, zstd, snappy)",
    ),
    (
        "set_compression",
        (5,),
        TypeError,
        "argument 'comp': 'int' object is not an instance of 'str'",
    ),
    ("encode", (1,), RuntimeError, FINISHED),
    ("encode", (object(),), TypeError, "cannot convert object to Brelm value"),
    ("encode", ({1: 2},), TypeError, "dict keys must be strings"),
    ("encode", (nested_lists(129),), RuntimeError, FINISHED),
    ("encode", (self_list(),), RecursionError, None),
    ("finish", (), RuntimeError, FINISHED),
    ("finish_to_file", ("PATH",), RuntimeError, FINISHED),
    (
        "finish_to_file",
        (5,),
        TypeError,
        "argument 'path': 'int' object is not an instance of 'str'",
    ),
]


@pytest.mark.parametrize("finished", [finished_by_finish, finished_by_file])
@pytest.mark.parametrize(
    "method, args, exc, message",
    AFTER_FINISH,
    ids=[f"{m}-{e.__name__}-{i}" for i, (m, _, e, _) in enumerate(AFTER_FINISH)],
)
def test_finished_encoder(tmp_path, finished, method, args, exc, message):
    enc = finished(tmp_path)
    target = tmp_path / "after.brelm"
    args = tuple(str(target) if a == "PATH" else a for a in args)
    with pytest.raises(exc) as info:
        getattr(enc, method)(*args)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert not target.exists()


def refused_calls(tmp_path):
    missing = str(tmp_path / "missing" / "x.brelm")
    return {
        "bad-compression": (
            lambda e: e.set_compression("LZ-4"),
            ValueError,
            "unknown compression: LZ-4 (expected none, lz4, zstd, snappy)",
        ),
        "compression-type": (
            lambda e: e.set_compression(5),
            TypeError,
            "argument 'comp': 'int' object is not an instance of 'str'",
        ),
        "unconvertible": (
            lambda e: e.encode(["t", "u", object()]),
            TypeError,
            "cannot convert object to Brelm value",
        ),
        "bad-key-deep": (
            lambda e: e.encode({"t": ["u", {3: "v"}]}),
            TypeError,
            "dict keys must be strings",
        ),
        "overflow": (lambda e: e.encode(["t", 2**64]), OverflowError, None),
        "too-deep": (
            lambda e: e.encode(["t", {"u": nested_lists(127)}]),
            RuntimeError,
            "encode error: Nesting depth 128 exceeds maximum 128",
        ),
        "too-many": (
            lambda e: e.encode(["t", "s", [None] * 1_000_001]),
            RuntimeError,
            "encode error: Item count 1000001 exceeds maximum 1000000",
        ),
        "self-containing": (
            lambda e: e.encode({"t": "s", "me": self_list()}),
            RecursionError,
            None,
        ),
        "path-type": (
            lambda e: e.finish_to_file(b"x"),
            TypeError,
            "argument 'path': 'bytes' object is not an instance of 'str'",
        ),
        "missing-dir": (
            lambda e: e.finish_to_file(missing),
            FileNotFoundError,
            "No such file or directory (os error 2)",
        ),
        "directory": (
            lambda e: e.finish_to_file(str(tmp_path)),
            IsADirectoryError,
            "Is a directory (os error 21)",
        ),
        "write-fails": (
            lambda e: e.finish_to_file("/dev/full"),
            OSError,
            "No space left on device (os error 28)",
        ),
        "nul-in-path": (
            lambda e: e.finish_to_file("a\x00b"),
            OSError,
            "file name contained an unexpected NUL byte",
        ),
    }


REFUSED = list(refused_calls(pathlib.Path("/unused")))


def build(refused=None):
    """An encoder with de-duplication on and strings on both sides of the
    refused call, so any byte, string or depth it left would show."""
    enc = b.Encoder()
    enc.enable_dedup()
    enc.encode("s")
    if refused is not None:
        refused(enc)
    enc.encode(["t", "s", {"u": "t"}])
    return enc


@pytest.mark.parametrize("name", REFUSED)
def test_refused_call_leaves_no_trace(tmp_path, name):
    call, exc, message = refused_calls(tmp_path)[name]

    def refused(enc):
        with pytest.raises(exc) as info:
            call(enc)
        assert type(info.value) is exc
        if message is not None:
            assert str(info.value) == message

    data = build(refused).finish()
    assert data == build().finish()
    assert b.decode(data) == ["s", ["t", "s", {"u": "t"}]]


def test_finish_to_file_writes_what_finish_would(tmp_path):
    path = tmp_path / "out.brelm"
    enc = build()
    assert enc.finish_to_file(path=str(path)) is None
    assert path.read_bytes() == build().finish()
    with pytest.raises(RuntimeError, match=f"^{FINISHED}$"):
        enc.finish()


def test_failed_finish_to_file_keeps_everything_for_a_retry(tmp_path):
    enc = build()
    with pytest.raises(FileNotFoundError):
        enc.finish_to_file(str(tmp_path / "no" / "such" / "dir"))
    enc.encode(3)
    good = tmp_path / "retry.brelm"
    enc.finish_to_file(str(good))
    twin = build()
    twin.encode(3)
    assert good.read_bytes() == twin.finish()


def test_relative_path_resolves_against_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    enc = b.Encoder()
    enc.encode(1)
    enc.finish_to_file("relative.brelm")
    assert (tmp_path / "relative.brelm").read_bytes() == b.encode(1)


class MyStr(str):
    pass


@pytest.mark.parametrize(
    "name", ["none", "zstd", "snappy", "lz4", "NONE", "Zstd", "SNAPPY", "lZ4", MyStr("LZ4")]
)
def test_compression_setting_changes_no_byte(name):
    enc = build()
    enc.set_compression(name)
    enc.set_compression(name)
    assert enc.finish() == build().finish()


class LowersToLz4(str):
    def lower(self):
        return "lz4"


@pytest.mark.parametrize(
    "name",
    [" lz4", "lz4 ", "LZ-4", "gzip", "", "lz4\x00", "ｌｚ４", "zlib", "None ", LowersToLz4("GZIP")],
)
def test_unknown_compression_quotes_the_argument_as_given(name):
    with pytest.raises(ValueError) as info:
        b.Encoder().set_compression(name)
    assert str(info.value) == f"unknown compression: {name} (expected none, lz4, zstd, snappy)"


def dedup_stream(*values, before=()):
    enc = b.Encoder()
    for v in before:
        enc.encode(v)
    enc.enable_dedup()
    for v in values:
        enc.encode(v)
    return enc.finish()


@pytest.mark.parametrize(
    "before, values, dictionary, data",
    [
        # the worked example: b, a, b
        ((), ("b", "a", "b"), "02 01 00 01 61 00 00 01 62", "050001 62 050001 61 0a00"),
        # front coding shares "appl"
        (
            (),
            ("apple", "apply"),
            "02 00 00 05 6170706c65 01 04 01 79",
            "050005 6170706c65 050005 6170706c79",
        ),
        # strings written before the switch are neither recorded nor referenced
        (("x",), ("x", "x"), "01 00 00 01 78", "050001 78 050001 78 0a00"),
        # keys stay raw; the value is a reference
        ((), ("k", {"k": "k"}), "01 00 00 01 6b", "050001 6b 0601 016b 0a00 07"),
        # byte strings never take part
        ((), ("q", b"q", "q"), "01 00 00 01 71", "050001 71 050101 71 0a00"),
        # the empty string is recorded like any other
        ((), ("", "", ""), "01 00 00 00", "050000 0a00 0a00"),
    ],
    ids=["worked-example", "front-coding", "before-enable", "keys-raw", "bytes-never", "empty-string"],
)
def test_dedup_streams_byte_by_byte(before, values, dictionary, data):
    got = dedup_stream(*values, before=before)
    expected = stream(block(4, bytes.fromhex(dictionary)), block(1, bytes.fromhex(data)))
    assert got == expected
    assert b.decode(got) == list(before) + list(values)


@pytest.mark.parametrize("finish", ["finish", "finish_to_file"])
def test_dedup_after_an_encoder_of_many_strings(tmp_path, finish):
    """The next encoder records into the memory the last one's strings
    took, and finds none of them there."""
    enc = b.Encoder()
    enc.enable_dedup()
    enc.encode([f"s{i}" for i in range(1000)] + ["b", "a"])
    if finish == "finish":
        enc.finish()
    else:
        enc.finish_to_file(str(tmp_path / "many.brelm"))
    expected = stream(
        block(4, bytes.fromhex("02 01 00 01 61 00 00 01 62")),
        block(1, bytes.fromhex("050001 62 050001 61 0a00")),
    )
    assert dedup_stream("b", "a", "b") == expected


def test_dedup_without_strings_writes_no_dictionary():
    assert dedup_stream(1, b"x", [None]) == data_stream(bytes.fromhex("0201 050101 78 0801 00 09"))


# ---------------------------------------------------------------------------
# BrelmDecoder


@pytest.mark.parametrize(
    "data, first",
    [
        (b"", RuntimeError),
        (HEADER, RuntimeError),
        (b.Encoder().finish(), []),
        (b.encode(5), [5]),
        (b.encode([1, 2]), [[1, 2]]),
        (b.encode(None), [None]),
        (b"not a stream", RuntimeError),
        (b.encode([1, 2])[:-3], RuntimeError),
    ],
    ids=["empty", "header", "no-values", "one", "one-list", "none", "garbage", "cut"],
)
def test_decoder_is_used_once(data, first):
    dec = b.BrelmDecoder(data)  # nothing is checked before decode_all
    if first is RuntimeError:
        with pytest.raises(RuntimeError, match="^decode error: "):
            dec.decode_all()
    else:
        assert dec.decode_all() == first
    for _ in range(2):
        with pytest.raises(RuntimeError) as info:
            dec.decode_all()
        assert str(info.value) == "decoder already consumed"


def test_decoder_instances_are_independent():
    data = b.encode({"a": 1})
    first, second = b.BrelmDecoder(data), b.BrelmDecoder(data=data)
    assert first.decode_all() == [{"a": 1}]
    assert second.decode_all() == [{"a": 1}]
