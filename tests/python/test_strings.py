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


@pytest.mark.parametrize("text", TEXTS, ids=[f"{len(t)}-{max(map(ord, t)):x}" for t in TEXTS])
def test_text_of_every_width_decodes_canonically(text):
    widest = max(map(ord, text))
    width = 1 if widest < 0x100 else 2 if widest < 0x10000 else 4
    # The header of a compact non-ASCII string, then the characters and a NUL.
    canonical_size = sys.getsizeof("\xe9\xe8") - 3 + (len(text) + 1) * width
    value, key = b.decode(b.encode([text, {text: text}]))
    for decoded in (value, *key.keys(), *key.values()):
        assert decoded == text
        # A string wider than its widest character would compare equal but
        # take more room; only the canonical form matches in size.
        assert sys.getsizeof(decoded) == canonical_size


# One character of each UTF-8 length, and the wider texts it may sit in: a
# string is built in the width of its widest character, so each length is
# also decoded into every width that can hold it.
SEQUENCES = ["a", "\xe9", "\u0436", "\u4e2d", "\U0001d11e"]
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
@pytest.mark.parametrize("char", SEQUENCES, ids=lambda c: f"{len(c.encode())}-byte")
def test_text_decodes_as_python_decodes_its_utf8(char, setter):
    raw = [text.encode() for text in texts_around(char, setter)]
    expected = [data.decode("utf-8") for data in raw]
    assert b.decode(b.encode(expected)) == expected
    assert b.parse_text(b.pretty_print(expected)) == expected
