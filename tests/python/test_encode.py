"""`encode`: how Python objects become values, the exact bytes written, and
what is refused."""

import collections
import enum
import math
import struct

import pytest

import _brelm_native as b
from conftest import (
    HEADER,
    data_stream,
    errors_in_small_thread_stack,
    nested_lists,
    payload_of,
    same,
    trailer,
    xxh64,
)


def test_checksum_helper_matches_published_values():
    # Every hand-built stream in the suite relies on it.
    assert xxh64(b"") == 0xEF46DB3751D8E999
    assert xxh64(b"abc") == 0x44BC2CF5AD770999
    assert xxh64(b"Nobody inspects the spammish repetition") == 0xFBCEA83C8A378BF1


def test_stream_of_null_byte_by_byte():
    data_block = bytes.fromhex("01 01 00 68 27 05 db 4a a8 34 e9 00")
    expected = HEADER + data_block
    expected += trailer(expected)
    assert b.encode(None) == expected


def test_stream_of_an_object_byte_by_byte():
    payload = bytes.fromhex("06 01 03 6b6579 05 00 05 76616c7565 07")  # {"key": "value"}
    assert b.encode({"key": "value"}) == data_stream(payload)


def test_any_stream_ends_with_its_own_trailer():
    data = b.encode(["x" * 100, list(range(50))])
    body, tail = data[:-19], data[-19:]
    assert tail[:3] == bytes([0xFF, 0x08, 0x00])
    assert tail[11:] == struct.pack("<Q", xxh64(body))
    assert tail[3:11] == struct.pack("<Q", xxh64(tail[11:]))


class Small(enum.IntEnum):
    NEG = -2
    POS = 7


class MyFloat(float):
    pass


class MyStr(str):
    pass


class MyBytes(bytes):
    pass


class MyList(list):
    pass


class MyDict(dict):
    pass


class Attributes:
    def __init__(self):
        self.p = 1
        self.q = [2]


def without(d, *keys):
    # Removed entries stay in the dict's table as holes until it regrows.
    for key in keys:
        del d[key]
    return d


def nan_with_bits(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


# (object, data block payload, the object decode gives back)
CONVERSIONS = [
    (None, "00", None),
    (True, "01 01", True),
    (False, "01 00", False),
    (0, "02 00", 0),
    (300, "02 ac 02", 300),
    (2**63 - 1, "02 ff ff ff ff ff ff ff ff 7f", 2**63 - 1),
    (-1, "03 01", -1),
    (-2**63, "03 ff ff ff ff ff ff ff ff ff 01", -2**63),
    (Small.POS, "02 07", 7),
    (Small.NEG, "03 03", -2),
    (1.0, "04 00 00 00 00 00 00 f0 3f", 1.0),
    (-0.0, "04 00 00 00 00 00 00 00 80", -0.0),
    (math.inf, "04 00 00 00 00 00 00 f0 7f", math.inf),
    (MyFloat(2.5), "04 00 00 00 00 00 00 04 40", 2.5),
    ("", "05 00 00", ""),
    ("abc", "05 00 03 61 62 63", "abc"),
    ("é\x00", "05 00 03 c3 a9 00", "é\x00"),
    (MyStr("s"), "05 00 01 73", "s"),
    (b"", "05 01 00", b""),
    (b"\x00\xff", "05 01 02 00 ff", b"\x00\xff"),
    (MyBytes(b"z"), "05 01 01 7a", b"z"),
    ([], "08 00 09", []),
    ([None, True], "08 02 00 01 01 09", [None, True]),
    (MyList([1]), "08 01 02 01 09", [1]),
    ({}, "06 00 07", {}),
    ({"a": 1}, "06 01 01 61 02 01 07", {"a": 1}),
    ({"b": 1, "a": 2}, "06 02 01 62 02 01 01 61 02 02 07", {"b": 1, "a": 2}),
    ({MyStr("k"): []}, "06 01 01 6b 08 00 09 07", {"k": []}),
    (MyDict(x=None), "06 01 01 78 00 07", {"x": None}),
    (collections.defaultdict(list, q=[]), "06 01 01 71 08 00 09 07", {"q": []}),
    (collections.Counter("aab"), "06 02 01 61 02 02 01 62 02 01 07", {"a": 2, "b": 1}),
    (without({"a": 1, "b": 2, "c": 3, "d": 4}, "a", "c", "d"), "06 01 01 62 02 02 07", {"b": 2}),
    (without({MyStr("k"): 1, "x": None}, "k"), "06 01 01 78 00 07", {"x": None}),
    (vars(Attributes()), "06 02 01 70 02 01 01 71 08 01 02 02 09 07", {"p": 1, "q": [2]}),
]


@pytest.mark.parametrize(
    "obj, payload, back",
    CONVERSIONS,
    ids=[f"{type(c[0]).__name__}-{i}" for i, c in enumerate(CONVERSIONS)],
)
def test_conversion_rules(obj, payload, back):
    data = b.encode(obj)
    assert payload_of(data) == bytes.fromhex(payload)
    assert data == data_stream(bytes.fromhex(payload))
    assert same(b.decode(data), back)


def encoder_class_stream(obj):
    enc = b.Encoder()
    enc.encode(obj)
    return enc.finish()


def file_stream(obj, tmp_path):
    path = tmp_path / "od.brelm"
    b.encode_to_file(obj, str(path))
    return path.read_bytes()


class ReversedOrderedDict(collections.OrderedDict):
    def __iter__(self):
        return reversed(list(super().__iter__()))


@pytest.mark.parametrize(
    "cls", [collections.OrderedDict, ReversedOrderedDict], ids=["OrderedDict", "overrides-iter"]
)
def test_ordered_dict_is_written_in_its_own_order(tmp_path, cls):
    od = cls(a=1, b=2, c=3)
    od.move_to_end("a")
    nested = {"x": [od]}
    stream = data_stream(bytes.fromhex("06 03 01 62 02 02 01 63 02 03 01 61 02 01 07"))
    assert b.encode(od) == stream
    assert encoder_class_stream(od) == stream
    assert file_stream(od, tmp_path) == stream
    assert list(b.decode(b.encode(nested))["x"][0]) == ["b", "c", "a"]
    assert b.pretty_print(od, 0) == "{\nb: 2;\nc: 3;\na: 1;\n}"


def test_ordered_dict_keys_are_checked_like_dict_keys():
    with pytest.raises(TypeError, match="^dict keys must be strings$"):
        b.encode(collections.OrderedDict([("a", 1), (2, object())]))
    with pytest.raises(TypeError, match="^cannot convert object to Brelm value$"):
        b.encode(collections.OrderedDict(a=object()))


def drop_the_walked_dict(doc):
    doc.clear()


def replace_the_next_value(doc):
    doc[0]["after"] = None


@pytest.mark.parametrize(
    "mutate, after",
    [(drop_the_walked_dict, ["x" * 40]), (replace_the_next_value, None)],
    ids=["drops-the-dict", "replaces-the-next-value"],
)
def test_key_lookup_that_changes_the_containers_being_walked(mutate, after):
    # An OrderedDict's values are looked up by key, which runs the key's own
    # hash: here it changes what the walk around it holds.
    armed = []

    class Mutating(str):
        def __hash__(self):
            if armed:
                mutate(doc)
            return str.__hash__(self)

    doc = [{"od": collections.OrderedDict([(Mutating("k"), 1)]), "after": ["x" * 40]}]
    armed.append(True)
    assert b.decode(b.encode(doc)) == [{"od": {"k": 1}, "after": after}]


@pytest.mark.parametrize("write", [b.encode, b.pretty_print], ids=["encode", "pretty_print"])
def test_key_lookup_that_resizes_the_dict_being_walked_is_refused(write):
    # The dict around the OrderedDict grows while its entry is written: what
    # it holds is no longer what the walk has counted.
    doc = {"before": 1}

    class Growing(str):
        def __hash__(self):
            doc[str(len(doc))] = 2
            return str.__hash__(self)

    doc["od"] = collections.OrderedDict([(Growing("k"), 1)])
    with pytest.raises(BaseException, match="^dictionary changed size during iteration$"):
        write(doc)


@pytest.mark.parametrize(
    "bits", [0x7FF8000000000000, 0x7FF0000000000001, 0xFFF8000000000123, 0x7FFFFFFFFFFFFFFF]
)
def test_nan_bits_are_written_unchanged(bits):
    data = b.encode(nan_with_bits(bits))
    assert payload_of(data) == b"\x04" + struct.pack("<Q", bits)
    assert math.isnan(b.decode(data))


def test_encode_reads_and_never_changes_its_argument():
    obj = {"a": [1, {"b": b"x"}], "c": "d"}
    snapshot = repr(obj)
    b.encode(obj)
    assert repr(obj) == snapshot


class WithDunders:
    def __int__(self):
        return 1

    def __index__(self):
        return 1

    def __float__(self):
        return 1.0

    def __str__(self):
        return "1"


class Outer:
    class Inner:
        pass


# (object, exception type, exact message or None for the interpreter's own)
REFUSALS = [
    (2**63, OverflowError, None),
    (-(2**63) - 1, OverflowError, None),
    ([1, 2**64], OverflowError, None),
    (bytearray(b"a"), TypeError, "cannot convert bytearray to Brelm value"),
    (memoryview(b"a"), TypeError, "cannot convert memoryview to Brelm value"),
    ((1, 2), TypeError, "cannot convert tuple to Brelm value"),
    ({1, 2}, TypeError, "cannot convert set to Brelm value"),
    (frozenset(), TypeError, "cannot convert frozenset to Brelm value"),
    (1j, TypeError, "cannot convert complex to Brelm value"),
    (range(3), TypeError, "cannot convert range to Brelm value"),
    (WithDunders(), TypeError, "cannot convert WithDunders to Brelm value"),
    (Outer.Inner(), TypeError, "cannot convert Inner to Brelm value"),
    ([1, object()], TypeError, "cannot convert object to Brelm value"),
    ({"a": {"b": (1,)}}, TypeError, "cannot convert tuple to Brelm value"),
    ({1: "a"}, TypeError, "dict keys must be strings"),
    ({"a": [{2: None}]}, TypeError, "dict keys must be strings"),
    ({b"k": 1}, TypeError, "dict keys must be strings"),
    ({None: 1}, TypeError, "dict keys must be strings"),
    ({1: object()}, TypeError, "dict keys must be strings"),
    ({"\ud800": 1}, TypeError, "dict keys must be strings"),
    ("\ud800", UnicodeEncodeError, None),
    (["ok", "\udfff"], UnicodeEncodeError, None),
    # Conversion of the whole object precedes the encoder's limits.
    ([nested_lists(129), object()], TypeError, "cannot convert object to Brelm value"),
    ([[None] * 1_000_001, 2**64], OverflowError, None),
    # The first refusal is the one reported.
    (
        [[None] * 1_000_001, nested_lists(129)],
        RuntimeError,
        "encode error: Item count 1000001 exceeds maximum 1000000",
    ),
    (nested_lists(129), RuntimeError, "encode error: Nesting depth 128 exceeds maximum 128"),
    ([1, nested_lists(128)], RuntimeError, "encode error: Nesting depth 128 exceeds maximum 128"),
    (
        {"k": nested_lists(128)},
        RuntimeError,
        "encode error: Nesting depth 128 exceeds maximum 128",
    ),
    (
        [None] * 1_000_001,
        RuntimeError,
        "encode error: Item count 1000001 exceeds maximum 1000000",
    ),
    (
        {"k": [[None] * 1_000_001]},
        RuntimeError,
        "encode error: Item count 1000001 exceeds maximum 1000000",
    ),
]


@pytest.mark.parametrize(
    "obj, exc, message", REFUSALS, ids=[f"{c[1].__name__}-{i}" for i, c in enumerate(REFUSALS)]
)
def test_refusals(obj, exc, message):
    with pytest.raises(exc) as info:
        b.encode(obj)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "obj",
    [nested_lists(128, leaf=1), {"a": nested_lists(127)}, [None] * 1_000_000],
    ids=["128-lists", "object-then-127-lists", "million-items"],
)
def test_at_the_limits(obj):
    assert b.decode(b.encode(obj)) == obj


def self_list():
    x = [1]
    x.append(x)
    return x


def self_dict():
    d = {}
    d["me"] = d
    return d


def mutual():
    a, c = [], {}
    a.append(c)
    c["a"] = a
    return a


def far_too_deep():
    return nested_lists(200_000)


@pytest.mark.parametrize("make", [self_list, self_dict, mutual, far_too_deep])
@pytest.mark.parametrize(
    "use",
    [b.encode, b.pretty_print, lambda o: b.Encoder().encode(o), lambda o: b.encode_to_file(o, "\0")],
    ids=["encode", "pretty_print", "Encoder.encode", "encode_to_file"],
)
def test_unbounded_structures_raise_recursion_error(make, use):
    with pytest.raises(RecursionError):
        use(make())


def test_deep_structures_in_a_small_thread_stack_raise_recursion_error():
    # The native stack runs out long before the walk's own depth bound.
    setup = """
        lists, dicts = [], {}
        for _ in range(1000):
            lists, dicts = [lists], {"k": dicts}
        """
    calls = "[lambda o=o, use=use: use(o) for o in (lists, dicts) for use in (b.encode, b.pretty_print)]"
    assert errors_in_small_thread_stack(64 << 10, setup, calls) == ["RecursionError"] * 4


def test_recursion_limit_is_released_after_a_refusal():
    for _ in range(3):
        with pytest.raises(RecursionError):
            b.encode(self_list())
    assert b.decode(b.encode(nested_lists(128))) == nested_lists(128)


LIMIT = 256 << 20


@pytest.mark.parametrize(
    "text, cost",
    [
        ("a" * 1000, 1000),
        ("\u00e9" * 1000, 2000),  # two UTF-8 bytes for a one-byte character
        ("\u20ac" * 1000, 3000),
        ("a" * 999 + "\u20ac", 2000),  # one wide character widens them all
        ("a" * 999 + "\U0001f600", 4000),
    ],
    ids=["ascii", "latin-1", "bmp", "ascii-and-bmp", "ascii-and-astral"],
)
def test_strings_are_charged_what_decoding_them_builds(text, cost):
    requested = (LIMIT // cost + 1) * cost
    refused = f"encode error: Memory limit exceeded: requested {requested} bytes, limit {LIMIT}"
    with pytest.raises(RuntimeError) as info:
        b.encode([text] * (LIMIT // cost + 1))
    assert str(info.value) == refused
    # With de-duplication the first occurrence is charged twice (dictionary
    # and block) and every reference once.
    enc = b.Encoder()
    enc.enable_dedup()
    enc.encode([text] * (LIMIT // cost - 1))
    with pytest.raises(RuntimeError) as info:
        enc.encode(text)
    assert str(info.value) == refused
