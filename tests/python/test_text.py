"""`pretty_print` and `parse_text`: exact text, exact parse errors, depth,
and the round trip between them."""

import collections
import math

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _brelm_native as b
from conftest import CORPORA, errors_in_small_thread_stack, load_corpus, nested_lists, same

MIXED_OBJECT = {"tags": ["a", "b"], "blob": b"\x01\x02\x03", "two words": "x y", "inner": {"n": -1}}

# (object, indent, exact text)
PRINTED = [
    (None, 2, "null"),
    (True, 2, "true"),
    (False, 2, "false"),
    (0, 2, "0"),
    (-5, 2, "-5"),
    (5, 2, "5"),
    (2**63 - 1, 2, "9223372036854775807"),
    (-(2**63), 2, "-9223372036854775808"),
    (1.0, 2, "1.0"),
    (2.0, 2, "2.0"),
    (-0.0, 2, "-0.0"),
    (0.1, 2, "0.1"),
    (100.0, 2, "100.0"),
    (-2.75, 2, "-2.75"),
    (1e16, 2, "10000000000000000.0"),
    (1e21, 2, "1000000000000000000000.0"),
    (1.5e-7, 2, "0.00000015"),
    (1e300, 2, "1" + "0" * 300 + ".0"),
    (5e-324, 2, "0." + "0" * 323 + "5"),
    (math.inf, 2, "inf"),
    (-math.inf, 2, "-inf"),
    (math.nan, 2, "NaN"),
    (-math.nan, 2, "NaN"),
    ("", 2, '""'),
    ('\t"\\\n\r', 2, r'"\t\"\\\n\r"'),
    ("\x00\x08\x0c\x7f", 2, '"\x00\x08\x0c\x7f"'),
    ("é \u2028", 2, '"é \u2028"'),
    ("ÿé", 2, '"ÿé"'),
    ("a\U0001f600", 2, '"a\U0001f600"'),
    ({"ÿ": ["é", "\u2028"], "\U0001f600": "ÿ"}, 1, '{\n ÿ: ["é", "\u2028"];\n "\U0001f600": "ÿ";\n}'),
    ("\\u0041", 2, r'"\\u0041"'),
    (b"\x01\x02\x03", 2, "b64#AQID"),
    (b"\x01", 2, "b64#AQ=="),
    (b"", 2, "b64#"),
    ([], 2, "[]"),
    ({}, 2, "{}"),
    (list(range(8)), 2, "[0, 1, 2, 3, 4, 5, 6, 7]"),
    (list(range(8)), 0, "[0, 1, 2, 3, 4, 5, 6, 7]"),
    ([None, True, -1, 1.5, "a, b"], 9, '[null, true, -1, 1.5, "a, b"]'),
    (list(range(9)), 2, "[\n  0,\n  1,\n  2,\n  3,\n  4,\n  5,\n  6,\n  7,\n  8\n]"),
    ([[]], 2, "[\n  []\n]"),
    ([{}], 0, "[\n{}\n]"),
    ([b"\x01"], 2, "[\n  b64#AQ==\n]"),
    ([1, "x, y", [2]], 2, '[\n  1,\n  "x, y",\n  [2]\n]'),
    ({"a": 1}, 2, "{\n  a: 1;\n}"),
    ({"a": 1}, 0, "{\na: 1;\n}"),
    ({"a": {"b": [1]}}, 4, "{\n    a: {\n        b: [1];\n    };\n}"),
    ([{"a": [[]]}], 1, "[\n {\n  a: [\n   []\n  ];\n }\n]"),
    (
        MIXED_OBJECT,
        2,
        '{\n  tags: ["a", "b"];\n  blob: b64#AQID;\n  "two words": "x y";\n'
        "  inner: {\n    n: -1;\n  };\n}",
    ),
    (
        {"": 1, "1a": 2, "a-b": 3, "_x9": 4, "привет": 5, "null": 6, 'q"': 7, "a\n": 8},
        2,
        '{\n  "": 1;\n  "1a": 2;\n  "a-b": 3;\n  _x9: 4;\n  привет: 5;\n  null: 6;\n'
        '  "q\\"": 7;\n  "a\\n": 8;\n}',
    ),
    ({"x²": 1, "ª": 2, "a©": 3, "a١": 4}, 0, '{\nx²: 1;\nª: 2;\n"a©": 3;\na١: 4;\n}'),
]


@pytest.mark.parametrize(
    "obj, indent, text", PRINTED, ids=[f"{type(p[0]).__name__}-{i}" for i, p in enumerate(PRINTED)]
)
def test_pretty_print_exact(obj, indent, text):
    assert b.pretty_print(obj, indent) == text
    assert not text.endswith("\n")


# Strings of two- and four-byte characters, escapes on both sides of eight
# bytes, keys judged per character, text that grows wider while an array is
# still on one line, and wide strings among the elements of an array that
# then moves to the block form: (object, indent, exact text)
PRINTED_WIDE = [
    ('ж\t"\\\n\r\x00ж' * 2, 0, '"' + 'ж\\t\\"\\\\\\n\\r\x00ж' * 2 + '"'),
    ('\U0001f600\t"\\\r\x0e\u0416' * 2, 0, '"' + '\U0001f600\\t\\"\\\\\\r\x0e\u0416' * 2 + '"'),
    (
        {"ж": 1, "ж ж": 2, "ǅ1": 3, "\U0001d465": 4, "\U0001f600": 5, "ж\n": 6},
        1,
        '{\n ж: 1;\n "ж ж": 2;\n ǅ1: 3;\n \U0001d465: 4;\n "\U0001f600": 5;\n "ж\\n": 6;\n}',
    ),
    ([1, 2, "ж", [3], "\U0001f600"], 1, '[\n 1,\n 2,\n "ж",\n [3],\n "\U0001f600"\n]'),
    (
        {"a": [1, "é"], "b": ["ж", 2.5, None], "c": ["\U0001f600", b"\x01"]},
        1,
        '{\n a: [1, "é"];\n b: ["ж", 2.5, null];\n c: [\n  "\U0001f600",\n  b64#AQ==\n ];\n}',
    ),
    (
        [["ж", 1, "é", "\U0001f600", "ж\t", []], {"ж": ["ж", "x"], "é": "ж"}, "ж"],
        1,
        '[\n [\n  "ж",\n  1,\n  "é",\n  "\U0001f600",\n  "ж\\t",\n  []\n ],\n'
        ' {\n  ж: ["ж", "x"];\n  é: "ж";\n },\n "ж"\n]',
    ),
]


@pytest.mark.parametrize("obj, indent, text", PRINTED_WIDE)
def test_pretty_print_wide_text_exact(obj, indent, text):
    assert b.pretty_print(obj, indent) == text


class MyStr(str):
    pass


# A subclass keeps its characters apart from its object, unlike a plain str,
# so the printer must not look before them; it prints as the plain str does.
@pytest.mark.parametrize("text", ["", "k", "two words", "a" * 17, "é" * 20, "ж", "x" * 40 + "\n"])
def test_pretty_print_str_subclasses_as_plain_str(text):
    obj = {MyStr(text): [MyStr(text), text]}
    assert b.pretty_print(obj) == b.pretty_print({text: [text, text]})


# A lone surrogate has no UTF-8: refused in a value as its encoding refuses
# it, in a key as a key that is not text, wherever it stands.
@pytest.mark.parametrize(
    "obj, error",
    [
        ("\ud800", UnicodeEncodeError),
        (["ж", "\U0001f600", "a\udfff"], UnicodeEncodeError),
        ({"ok": 1, "\ud800": 2}, TypeError),
        ({"\U0001f600\udc00": 1}, TypeError),
    ],
)
def test_pretty_print_refuses_lone_surrogates(obj, error):
    with pytest.raises(error) as raised:
        b.pretty_print(obj)
    if error is TypeError:
        assert str(raised.value) == "dict keys must be strings"
    else:
        assert "surrogates not allowed" in str(raised.value)


def test_default_indent_is_two():
    obj = {"a": [1, [2]]}
    assert b.pretty_print(obj) == b.pretty_print(obj, 2) == b.pretty_print(obj, indent=2)


@pytest.mark.parametrize("indent", [2**62, 2**63, 2**64 - 1])
def test_huge_indent_fails_cleanly_only_where_indentation_is_needed(indent):
    with pytest.raises(MemoryError):
        b.pretty_print([[1]], indent=indent)
    # Inline forms and scalars never indent.
    assert b.pretty_print([1, 2], indent) == "[1, 2]"
    assert b.pretty_print({}, indent) == "{}"
    assert b.pretty_print("x", indent) == '"x"'


# (text, the object it gives)
PARSED = [
    ("42", 42),
    ("+42", 42),
    ("007", 7),
    ("0", 0),
    ("-0", 0),
    ("-42", -42),
    ("18446744073709551615", 2**64 - 1),
    ("-9223372036854775808", -(2**63)),
    ("1.5", 1.5),
    ("1e3", 1000.0),
    ("1E+3", 1000.0),
    ("1.", 1.0),
    ("-.5", -0.5),
    ("1e400", math.inf),
    ("-1e400", -math.inf),
    ("1e-400", 0.0),
    ("inf", math.inf),
    ("-inf", -math.inf),
    ("null", None),
    ("true", True),
    ("false", False),
    ('"a\\u0041"', "a\\u0041"),
    ('"\\"\\\\\\n\\r\\t\\q"', '"\\\n\r\t\\q'),
    ('"a\nb"', "a\nb"),
    ('""', ""),
    ("b64#AQID", b"\x01\x02\x03"),
    ("b64#", b""),
    ("b64# AQID ", b"\x01\x02\x03"),
    ("[b64#AQID, b64#]", [b"\x01\x02\x03", b""]),
    ("[b64#AQ==]", [b"\x01"]),
    ("{d: b64#AQID;}", {"d": b"\x01\x02\x03"}),
    ("{d: [b64#AQ==, 1];}", {"d": [b"\x01", 1]}),
    ("{d: {e: b64#;};}", {"d": {"e": b""}}),
    ("[1 2 3]", [1, 2, 3]),
    ("[1, 2, 3]", [1, 2, 3]),
    ("[1,2,3,]", [1, 2, 3]),
    ("[1-2]", [1, -2]),
    ("[]", []),
    ("{}", {}),
    ("{a: 1;}", {"a": 1}),
    ("{ a : 1 ; }", {"a": 1}),
    ("{null: 1; true: 2;}", {"null": 1, "true": 2}),
    ('{"": 1; "a\\tb": 2;}', {"": 1, "a\tb": 2}),
    ("{a: 1; b: 2; a: 3;}", {"a": 3, "b": 2}),
    ("{ключ: 1; _x9: 2;}", {"ключ": 1, "_x9": 2}),
    ("/* a /* b */ c */ 7", 7),
    ("// c\n 7 // tail", 7),
    ("7 /* runs to the end", 7),
    ("42::u8", 42),
    ('"s"::str', "s"),
    ("null::n", None),
    ("-inf::f64", -math.inf),
    ("1.5::", 1.5),
    ("[1::u8, 2]", [1, 2]),
    ("  \t\r\n 5 \n ", 5),
    ("\u3000\u00a05\u2028\u0085", 5),
]


@pytest.mark.parametrize("text, expected", PARSED, ids=[t for t, _ in PARSED])
def test_parse_text_values(text, expected):
    assert same(b.parse_text(text), expected)


# Strings are searched many bytes at a time for their end and for bytes beyond
# ASCII: wide characters and escapes at every place of strings of every
# length up to a few steps, as values and as keys.
WRITTEN_AND_MEANT = [("", ""), ("é", "é"), ("中", "中"), ("\\t", "\t"), ("é\\t", "é\t"), ("\\t中", "\t中")]


@pytest.mark.parametrize("written, meant", WRITTEN_AND_MEANT, ids=[w for w, _ in WRITTEN_AND_MEANT])
def test_strings_of_every_length_keep_every_character(written, meant):
    for n in range(40):
        for at in range(n + 1):
            head, tail = "a" * at, "b" * (n - at)
            string = head + meant + tail
            parsed = b.parse_text(f'{{"{head}{written}{tail}": ["{head}{written}{tail}"];}}')
            assert parsed == {string: [string]}, (n, at)


def test_parse_text_nan():
    assert math.isnan(b.parse_text("NaN"))
    assert math.isnan(b.parse_text(b.pretty_print(-math.nan)))


# (text, message, line, column): the exact tables live with the core parser;
# these cross the module's boundary with non-ASCII text, several lines and NUL.
PARSE_ERRORS = [
    ("", "unexpected end of input", 1, 1),
    ("[\n  1,\n  x]", "unexpected character: 'x'", 3, 3),
    ('"é"@', "unexpected character: '@'", 1, 4),
    ("{a\x00", "expected ':', got '\x00'", 1, 4),
    ("b64#AQ=", "invalid base64: Invalid padding", 1, 8),
    ("18446744073709551616", "invalid integer: 18446744073709551616", 1, 21),
]


@pytest.mark.parametrize(
    "text, message, line, col", PARSE_ERRORS, ids=[repr(t) for t, *_ in PARSE_ERRORS]
)
def test_parse_errors(text, message, line, col):
    with pytest.raises(ValueError) as info:
        b.parse_text(text)
    assert type(info.value) is ValueError
    assert str(info.value) == f"parse error: Text parse error at line {line}, col {col}: {message}"


def test_hundreds_of_levels_print_and_parse_back():
    deep = nested_lists(300, leaf=1)
    text = b.pretty_print(deep)
    assert text.startswith("[\n  [\n    [")
    assert text.splitlines()[299] == " " * 598 + "[1]"
    assert b.parse_text(text) == deep


# Strings of wider units are held apart, in lists a thread reuses from one
# print to the next: a print that Python code starts inside another must
# keep its own, and each text its own strings.
def test_print_started_inside_a_print_keeps_its_own_strings():
    inner = ["\u0449" * 3, "\U0001f389", "\u0436"] * 50
    inner_texts = []

    class PrintingKey(str):
        def __hash__(self):
            inner_texts.append(b.pretty_print(inner))
            return str.__hash__(self)

    # An OrderedDict's entries are looked up by key, which hashes it.
    printing = collections.OrderedDict([(PrintingKey("k"), "\u00e9\U0001f389")])
    outer = ["\u044f" * 2, printing, "\u044e" * 5] * 20
    inner_texts.clear()
    for _ in range(3):
        assert b.parse_text(b.pretty_print(outer)) == [
            "\u044f" * 2, {"k": "\u00e9\U0001f389"}, "\u044e" * 5
        ] * 20
    assert len(inner_texts) >= 60
    assert all(b.parse_text(text) == inner for text in inner_texts)


# An empty container is walked without a call of its own: it must still
# count as a level, exactly as one that holds something.
@pytest.mark.parametrize("innermost", [[], [1], {}, {"k": 1}])
def test_print_depth_bound_counts_the_innermost_container(innermost):
    assert b.parse_text(b.pretty_print(wrap(innermost, 1023))) == wrap(innermost, 1023)
    with pytest.raises(RecursionError):
        b.pretty_print(wrap(innermost, 1024))


def wrap(value, levels):
    for _ in range(levels):
        value = [value]
    return value


@pytest.mark.parametrize("text", ["[" * 100_000, "[" * 100_000 + "]" * 100_000, "{a:" * 100_000])
def test_text_nested_beyond_any_stack_is_refused(text):
    with pytest.raises(ValueError) as info:
        b.parse_text(text)
    assert type(info.value) is ValueError
    assert str(info.value).startswith("parse error: ")
    assert str(info.value).endswith(": nesting depth exceeds maximum 1024")


def test_deep_text_in_a_small_thread_stack_does_not_crash():
    errors = errors_in_small_thread_stack(1 << 20, "", '[lambda: b.parse_text("[" * 9999)]')
    assert errors == ["ValueError"]


@pytest.mark.parametrize("name", CORPORA)
def test_corpora_read_back_from_text(name):
    obj = load_corpus(name)
    assert same(b.parse_text(b.pretty_print(obj)), obj)


VALUES = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**63), max_value=2**63 - 1)
    | st.floats(allow_nan=False)
    | st.text()
    | st.binary(),
    lambda children: st.lists(children, max_size=10)
    | st.dictionaries(st.text(), children, max_size=6),
    max_leaves=25,
)


@pytest.mark.parametrize("indent", [0, 2, 4])
@settings(deadline=None)
@given(value=VALUES)
def test_text_round_trip(indent, value):
    assert same(b.parse_text(b.pretty_print(value, indent)), value)
