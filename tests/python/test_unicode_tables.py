"""The character classes of the text notation, checked through the public
functions against the interpreter's own Unicode database.

The module's tables may come from a newer Unicode version than the
interpreter's, so only code points the interpreter knows as assigned are
compared. The interpreter has no Alphabetic property; it is approximated from
general categories, and where the approximation cannot decide (the
Other_Alphabetic marks and symbols live in Mn, Mc and So) nothing is
asserted.
"""

import pathlib
import re
import string
import unicodedata

import pytest

import _brelm_native as b

TABLES = pathlib.Path(__file__).resolve().parents[2] / "src" / "text" / "unicode_tables.hpp"


def unicode_version(text):
    return tuple(map(int, text.split(".")))


# The generator writes the tables' Unicode version into the header's first line.
TABLES_VERSION = re.search(r"Unicode (\d+\.\d+\.\d+)", TABLES.read_text(encoding="utf-8")).group(1)

pytestmark = pytest.mark.skipif(
    unicode_version(unicodedata.unidata_version) > unicode_version(TABLES_VERSION),
    reason="the interpreter knows a newer Unicode than the module's tables",
)

LETTERS = {"Lu", "Ll", "Lt", "Lm", "Lo"}
ALPHABETIC = LETTERS | {"Nl"}
NUMBERS = {"Nd", "Nl", "No"}
UNDECIDED = {"Mn", "Mc", "So"}
ASCII_START = set(string.ascii_letters + "_")
ASCII_CHAR = ASCII_START | set(string.digits)

WHITE_SPACE = {
    *range(0x09, 0x0E),
    0x20,
    0x85,
    0xA0,
    0x1680,
    *range(0x2000, 0x200B),
    0x2028,
    0x2029,
    0x202F,
    0x205F,
    0x3000,
}


@pytest.fixture(scope="module")
def assigned():
    return [
        (chr(cp), unicodedata.category(chr(cp)))
        for cp in range(0x110000)
        if not 0xD800 <= cp <= 0xDFFF and unicodedata.category(chr(cp)) != "Cn"
    ]


def report(kind, mismatches):
    shown = ", ".join(f"U+{ord(ch):04X}" for ch in mismatches[:20])
    return f"{len(mismatches)} {kind}: {shown}"


def test_white_space(assigned):
    # The interpreter's isspace() also counts the four information
    # separators, which are not White_Space.
    assert {ord(ch) for ch, _ in assigned if ch.isspace()} - set(range(0x1C, 0x20)) == WHITE_SPACE
    wrong = []
    for ch, _ in assigned:
        try:
            skipped = b.parse_text(ch + "[]") == []
        except ValueError:
            skipped = False
        if skipped != (ord(ch) in WHITE_SPACE):
            wrong.append(ch)
    assert not wrong, report("code points classified wrongly as whitespace or not", wrong)


def expectation(ch, category, ascii_set, classes):
    """True, False, or None where the interpreter's data cannot decide."""
    if ord(ch) < 0xAA:
        return ch in ascii_set
    if category in classes:
        return True
    if category in UNDECIDED:
        return None
    return False


def written_bare(key):
    return b.pretty_print({key: 1}, 0) == "{\n" + key + ": 1;\n}"


def test_identifier_start(assigned):
    wrong, unreadable = [], []
    for ch, category in assigned:
        bare = written_bare(ch)
        expected = expectation(ch, category, ASCII_START, ALPHABETIC)
        if expected is not None and bare != expected:
            wrong.append(ch)
        if bare:
            # What the writer leaves bare, the parser must read as a key.
            try:
                if b.parse_text("{" + ch + ": 1;}") != {ch: 1}:
                    unreadable.append(ch)
            except ValueError:
                unreadable.append(ch)
    assert not wrong, report("code points wrongly taken or refused as identifier start", wrong)
    assert not unreadable, report("bare keys the parser does not read back", unreadable)


def test_identifier_char(assigned):
    wrong = []
    for ch, category in assigned:
        expected = expectation(ch, category, ASCII_CHAR, ALPHABETIC | NUMBERS)
        if expected is not None and written_bare("a" + ch) != expected:
            wrong.append(ch)
    assert not wrong, report("code points wrongly taken or refused as identifier characters", wrong)
