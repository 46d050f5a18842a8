"""Strings built from decoded text: every width the interpreter stores, in
its canonical form, as values and as keys."""

import sys

import pytest

import _brelm_native as b

TEXTS = [
    "\x80",
    "\xff",
    "a\xff" * 40,
    "\u0100",
    "\u07ff\x80",
    "\u0800",
    "\uffff",
    "\U00010000",
    "\U0010ffff",
    "aé中𝄞",
    "é" * 100 + "中",
    "中" + "a" * 100,
    "𝄞" * 3 + "\x00",
    # Runs of ASCII inside wider text, at the start, middle and end.
    "abcdefgh" + "é" + "abcdefghi" * 2,
    "中" + "abcdefgh" * 3 + "中",
    "𝄞" + "abcdefghijklmnop" + "𝄞" + "abcdefgh",
]


def canonical_size(text):
    """The size of `text` in its canonical form, as no copy of its UTF-8 or
    any other cache can change it: a compact header, then the characters in
    the width of the widest one and a NUL."""
    widest = max(map(ord, text), default=0)
    if len(text) < 2 and widest < 0x100:
        # The interpreter's one str of that text, whatever it carries.
        return sys.getsizeof(text.encode().decode())
    if widest < 0x80:
        return sys.getsizeof("") + len(text)
    width = 1 if widest < 0x100 else 2 if widest < 0x10000 else 4
    return sys.getsizeof("\xe9\xe8") - 3 + (len(text) + 1) * width


@pytest.mark.parametrize("text", TEXTS, ids=[f"{len(t)}-{max(map(ord, t)):x}" for t in TEXTS])
def test_text_of_every_width_decodes_canonically(text):
    value, key = b.decode(b.encode([text, {text: text}]))
    for decoded in (value, *key.keys(), *key.values()):
        assert decoded == text
        # A string wider than its widest character would compare equal but
        # take more room; only the canonical form matches in size.
        assert sys.getsizeof(decoded) == canonical_size(text)


@pytest.mark.parametrize("text", TEXTS, ids=[f"{len(t)}-{max(map(ord, t)):x}" for t in TEXTS])
def test_text_encodes_alike_before_and_after_it_keeps_its_utf8(text):
    """A str keeps its UTF-8 once asked for it, and later encodes read that
    copy; a fresh str of the same text has none yet."""
    first = b.encode(text)
    assert b.encode(text) == first
    assert b.encode(text.encode().decode()) == first
    assert b.decode(first) == text


# The first and last character of each UTF-8 length and of each width, and
# the wider texts they may sit in: a string is built in the width of its
# widest character, so each is also decoded into every width that holds it.
SEQUENCES = ["\x00", "\x7f", "\x80", "\xff", "\u0100", "\u07ff", "\u0800", "\uffff"]
SEQUENCES += ["\U00010000", "\U0010ffff"]
WIDTH_SETTERS = ["", "\xff", "\u0436", "\U0001d11e"]


def texts_around(char, setter):
    """`char` at every offset across two eight-byte words, in runs of one to
    three, with the string ending at every byte of the word after it."""
    for before in range(17):
        for run in (1, 2, 3):
            for after in range(9):
                yield setter + "a" * before + char * run + "b" * after
    # Runs of the character alone, and of it between spaces as in prose,
    # long enough to cross several words and end at every place in one.
    for count in range(1, 24):
        yield setter + char * count
        yield setter + " ".join([char * (count % 4 + 1)] * count)


@pytest.mark.parametrize("setter", WIDTH_SETTERS, ids=repr)
@pytest.mark.parametrize("char", SEQUENCES, ids=lambda c: f"{ord(c):x}")
def test_text_decodes_as_python_decodes_its_utf8(char, setter):
    raw = [text.encode() for text in texts_around(char, setter)]
    expected = [data.decode("utf-8") for data in raw]
    for decoded in (b.decode(b.encode(expected)), b.parse_text(b.pretty_print(expected))):
        assert decoded == expected
        assert list(map(sys.getsizeof, decoded)) == list(map(canonical_size, expected))


# Prose that mixes ASCII with characters of two and three bytes, so that a
# sixteen-byte stretch starts and ends at every place within one of them.
MIXED_RUNS = ["中ж a", "नमस्ते ", "ж中中", "ж" * 7 + "中"]


@pytest.mark.parametrize("run", MIXED_RUNS)
def test_mixed_text_decodes_as_python_decodes_its_utf8(run):
    raw = [("a" * before + run * count).encode() for before in range(17) for count in range(1, 7)]
    expected = [data.decode("utf-8") for data in raw]
    for decoded in (b.decode(b.encode(expected)), b.parse_text(b.pretty_print(expected))):
        assert decoded == expected
        assert list(map(sys.getsizeof, decoded)) == list(map(canonical_size, expected))


def test_ascii_text_of_every_length_decodes_byte_for_byte():
    """Short text is copied in pieces that overlap; every character differs
    from its neighbours, so a piece put in the wrong place shows."""
    printable = [chr(c) for c in range(0x21, 0x7F)]
    texts = ["".join(printable[(n + i) % len(printable)] for i in range(n)) for n in range(34)]
    values, keys = b.decode(b.encode([texts, dict.fromkeys(texts, 0)]))
    assert values == texts
    assert list(keys) == texts
    assert list(map(sys.getsizeof, values)) == list(map(canonical_size, texts))


def fresh(text):
    """An equal str that computes its own hash."""
    return text.encode("utf-8").decode("utf-8")


# Keys of every length around the longest whose hash is remembered, in every
# width, more than the memory has room for, so that keys evict each other.
KEYS = (
    [""]
    + ["k" * n for n in range(1, 40)]
    + [f"key{n}" for n in range(1500)]
    + [f"{script}{n}" for script in "é中𝄞" for n in range(50)]
)


@pytest.mark.parametrize(
    "build",
    [lambda value: b.decode(b.encode(value)), lambda value: b.parse_text(b.pretty_print(value))],
    ids=["decode", "parse_text"],
)
def test_repeated_keys_carry_their_own_hash(build):
    records = [{key: n for key in KEYS[n % 7 :: 7]} for n in range(21)]
    for _ in range(2):
        for record in build(records):
            for key in record:
                assert hash(key) == hash(fresh(key))
                assert fresh(key) in record


def dedup_round_trip(value):
    encoder = b.Encoder()
    encoder.enable_dedup()
    encoder.encode(value)
    return b.decode(encoder.finish())


@pytest.mark.parametrize(
    "build",
    [
        lambda value: b.decode(b.encode(value)),
        lambda value: b.parse_text(b.pretty_print(value)),
        dedup_round_trip,
    ],
    ids=["decode", "parse_text", "dedup"],
)
def test_text_the_interpreter_shares_decodes_to_its_shared_str(build):
    """The empty str and each character of Latin-1 exist once, and Python's
    own decoding of their UTF-8 gives that one; every other text is a new
    str each time."""
    shared = ["", "a", "\x00", "\x7f", "\x80", "é", "\xff"]
    unshared = ["ab", "\u0100", "中", "\U0001d11e"]
    texts = shared + unshared
    # Twice each, so that a dictionary's references are read too.
    values, record = build([texts * 2, dict.fromkeys(texts, 0)])
    for text, value, key in zip(texts * 2, values, [*record] * 2):
        for decoded in (value, key):
            assert decoded == text
            assert (decoded is fresh(text)) == (text in shared)
            assert hash(decoded) == hash(fresh(text))
