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
