"""`decode`: round trips, the one-value-or-list rule, how failures reach
Python, truncation and the trailer. The exact offsets and fields of every
refusal are the core's tests."""

import math
import re
import struct

import pytest

import _brelm_native as b
from conftest import (
    CORPORA,
    HEADER,
    block,
    data_stream,
    load_corpus,
    same,
    split_blocks,
    stream,
    trailer,
    varint,
)

ROUND_TRIPS = [
    None,
    True,
    False,
    0,
    1,
    -1,
    2**63 - 1,
    -(2**63),
    0.0,
    -0.0,
    1.5,
    -2.75,
    5e-324,
    1.7976931348623157e308,
    math.inf,
    -math.inf,
    "",
    "text",
    "\x00\t\n\"\\",
    "é中𝄞",
    b"",
    bytes(range(256)),
    [],
    {},
    [[], {}, "", b""],
    {"": "", "a": {"b": {"c": [1, [2, [3]]]}}},
    {"dup": [{"dup": "dup"}, "dup"]},
    list(range(-300, 300)),
    ["x" * 70000, b"y" * 70000],
]


@pytest.mark.parametrize(
    "value", ROUND_TRIPS, ids=[f"{type(v).__name__}-{i}" for i, v in enumerate(ROUND_TRIPS)]
)
def test_round_trip(value):
    assert same(b.decode(b.encode(value)), value)


# Both ends of every varint length, of either sign, each at the end of a
# block and with more of the block behind it.
VARINT_LENGTH_ENDS = {v for n in range(1, 10) for v in (2 ** (7 * n) - 1, 2 ** (7 * n)) if v < 2**63}
INTS_OF_EVERY_LENGTH = sorted(
    VARINT_LENGTH_ENDS | {-v for v in VARINT_LENGTH_ENDS} | {2**63 - 1, -(2**63)}
)


@pytest.mark.parametrize("value", INTS_OF_EVERY_LENGTH)
def test_round_trip_of_ints_of_every_length(value):
    assert b.decode(b.encode(value)) == value
    assert b.decode(b.encode([value, value, 0.5])) == [value, value, 0.5]


def test_round_trip_of_nan():
    assert math.isnan(b.decode(b.encode(math.nan)))


@pytest.mark.parametrize("name", CORPORA)
def test_round_trip_of_corpora(name):
    obj = load_corpus(name)
    data = b.encode(obj)
    assert same(b.decode(data), obj)
    assert same(b.BrelmDecoder(data).decode_all(), [obj])


def test_values_the_encoder_cannot_write_convert_in_full():
    payload = bytes.fromhex("02 ff ff ff ff ff ff ff ff ff 01")  # UInt 2**64 - 1
    payload += bytes.fromhex("01 02")  # any non-zero Bool byte is true
    payload += bytes.fromhex("12 05")  # high bits of a tag are ignored
    payload += bytes.fromhex("05 07 01 61")  # any non-zero sub-type is a byte string
    got = b.decode(data_stream(payload))
    assert got == [2**64 - 1, True, 5, b"a"]
    assert got[1] is True


def test_repeated_key_keeps_last_value_at_first_position():
    payload = bytes.fromhex("06 03 01 61 02 01 01 62 02 03 01 61 02 02 07")  # a:1 b:3 a:2
    got = b.decode(data_stream(payload))
    assert list(got.items()) == [("a", 2), ("b", 3)]


def three_values():
    enc = b.Encoder()
    for v in (1, 2, 3):
        enc.encode(v)
    return enc.finish()


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"BRELMv1\x7f" + trailer(b"BRELMv1\x7f"), []),  # byte 7 is not examined
        (b.Encoder().finish(), []),
        (b.encode(None), None),
        (b.encode([]), []),
        (b.encode([None]), [None]),
        (b.encode([1, 2, 3]), [1, 2, 3]),
        (three_values(), [1, 2, 3]),
        (data_stream(bytes.fromhex("00 00")), [None, None]),
        (stream(block(1, b"\x02\x01"), block(1, b"\x02\x02")), [1, 2]),
        (stream(block(1, b"")), []),
    ],
    ids=[
        "header-byte-7",
        "finished-empty-encoder",
        "one-null",
        "one-empty-list",
        "one-list-of-null",
        "one-list",
        "three-values",
        "two-nulls",
        "two-data-blocks",
        "empty-data-block",
    ],
)
def test_one_value_or_list(data, expected):
    assert same(b.decode(data), expected)


def test_dictionary_references_resolve():
    dictionary = bytes.fromhex("02 01 00 01 61 00 00 01 62")  # b -> 0, a -> 1
    data = bytes.fromhex("0a 00 0a 01 0a 00")
    assert b.decode(stream(block(4, dictionary), block(1, data))) == ["b", "a", "b"]


@pytest.mark.parametrize(
    "text", ["b" * 16 + "a" * 17, "\u00e9" * 16 + "a", "\u6771" * 11, "\U0001f332" * 8 + "a"]
)
def test_full_string_as_long_as_the_ascii_entry_expected_next_is_its_own(text):
    # In a dictionary of more entries than the decoder holds in itself, such
    # a string is measured rather than compared, so a different one of the
    # same length must keep its own characters and width.
    entries = ["a" * 33] + [chr(ord("c") + i) for i in range(16)]
    dictionary = bytes([len(entries)]) + b"".join(
        bytes([i, 0, len(e)]) + e.encode() for i, e in enumerate(entries)
    )
    data = bytes([0x05, 0x00, 33]) + text.encode() + bytes([0x0A, 0x00])
    assert b.decode(stream(block(4, dictionary), block(1, data))) == [text, entries[0]]


@pytest.mark.parametrize("kind", [2, 3])
def test_reserved_blocks_are_skipped(kind):
    assert b.decode(stream(block(kind, b"anything"), block(1, b"\x02\x05"))) == 5


def test_bytes_after_the_trailer_are_not_read():
    assert b.decode(b.encode("v") + b"\xde\xad") == "v"


def nested_arrays(depth):
    return b"\x08\x01" * depth + b"\x00"


# One stream per kind of refusal: (stream, message after "decode error: ")
FAILURES = [
    (b"BRELMv2\x00", "Invalid magic bytes in file header: expected BRELMv1"),
    (stream(block(5, b"")), "Invalid block type: 5"),
    (
        stream(block(1, b"\x00", checksum=0xFF)),
        "Checksum mismatch: expected 0x00000000000000ff, got 0xe934a84adb052768",
    ),
    (stream(block(1, b"\x00", compression=4)), "Unknown compression type: 4"),
    (
        stream(block(1, varint(100), compression=2)),
        "Decompression error: snappy decompression not available (enable 'snappy' feature)",
    ),
    (HEADER + b"\x01" + varint(67_108_865), "Block size 67108865 exceeds maximum 67108864"),
    (data_stream(b"\x07"), "Invalid wire type tag: 0x07"),
    (data_stream(b"\x02" + b"\xff" * 9 + b"\x02"), "Varint overflow: encoded integer exceeds 64 bits"),
    # header 8 + frame 11 + tag, sub-type and length 3
    (data_stream(b"\x05\x00\x01\xff"), "Invalid UTF-8 in string field at offset 22"),
    (data_stream(b"\x08\x03\x00"), "Unexpected end of input at offset 22"),
    (data_stream(nested_arrays(129)), "Nesting depth 128 exceeds maximum 128"),
    (data_stream(b"\x08" + varint(1_000_001)), "Item count 1000001 exceeds maximum 1000000"),
    (
        data_stream(b"\x05\x00" + varint(16_777_217)),
        "Memory limit exceeded: requested 16777217 bytes, limit 16777216",
    ),
    (data_stream(b"\x0a\x05"), "Invalid data: string reference 5 out of range (table holds 0)"),
]


@pytest.mark.parametrize("data, message", FAILURES, ids=[m for _, m in FAILURES])
def test_failure_messages(data, message):
    with pytest.raises(RuntimeError) as info:
        b.decode(data)
    assert type(info.value) is RuntimeError
    assert str(info.value) == "decode error: " + message


def test_deepest_accepted_nesting_decodes():
    value = b.decode(data_stream(nested_arrays(128)))
    for _ in range(128):
        assert isinstance(value, list) and len(value) == 1
        value = value[0]
    assert value is None


EOF_MESSAGE = re.compile(r"^decode error: Unexpected end of input at offset (\d+)$")


def dedup_stream():
    enc = b.Encoder()
    enc.enable_dedup()
    for v in (1, "ab", "ab", [2.5, {"k": b"\x00", "ab": "ab"}]):
        enc.encode(v)
    return enc.finish()


def test_cut_at_every_offset():
    """Only the trailer ends a stream: cut anywhere else, even between blocks,
    it is refused."""
    data = dedup_stream()
    (dict_kind, _, dict_end), (data_kind, _, data_end), (trailer_kind, _, _) = split_blocks(data)
    assert (dict_kind, data_kind, trailer_kind) == (4, 1, 0xFF)
    for cut in range(len(data)):
        with pytest.raises(RuntimeError) as info:
            b.decode(data[:cut])
        match = EOF_MESSAGE.match(str(info.value))
        assert match, (cut, str(info.value))
        if cut <= len(HEADER) or cut in (dict_end, data_end):
            assert int(match.group(1)) == cut
    assert b.decode(data) == [1, "ab", "ab", [2.5, {"k": b"\x00", "ab": "ab"}]]


@pytest.mark.parametrize("cut", [0, 1, len(HEADER), -19, -1])
def test_cut_stream_fails_the_same_through_every_entry(tmp_path, cut):
    data = b.encode([1, 2, 3])[:cut]
    path = tmp_path / "cut.brelm"
    path.write_bytes(data)
    offset = len(data) if cut != -1 else len(data) + 1
    message = f"decode error: Unexpected end of input at offset {offset}"
    for call in (
        lambda: b.decode(data),
        lambda: b.BrelmDecoder(data).decode_all(),
        lambda: b.decode_from_file(str(path)),
    ):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == message


@pytest.mark.parametrize("offset", range(-19, 0))
@pytest.mark.parametrize("flip", [0x01, 0x80])
def test_trailer_corruption_is_detected(offset, flip):
    data = bytearray(b.encode({"a": [1, 2]}))
    data[offset] ^= flip
    with pytest.raises(RuntimeError, match=r"^decode error: "):
        b.decode(bytes(data))


def test_data_block_turned_reserved_is_caught_by_the_trailer():
    data = bytearray(b.encode([1, 2, 3]))
    assert data[len(HEADER)] == 1
    data[len(HEADER)] = 2
    with pytest.raises(RuntimeError, match=r"^decode error: "):
        b.decode(bytes(data))


def test_changed_payload_byte_reports_stored_and_computed_checksums():
    data = bytearray(b.encode(7))
    (_, start, end), _ = split_blocks(bytes(data))
    stored = struct.unpack_from("<Q", data, start + 3)[0]
    data[end - 1] ^= 0x01  # 0x07 -> 0x06 in the UInt
    with pytest.raises(RuntimeError) as info:
        b.decode(bytes(data))
    expected = f"decode error: Checksum mismatch: expected 0x{stored:016x}, got 0x"
    assert str(info.value).startswith(expected)
