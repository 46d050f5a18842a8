"""Argument binding and argument type checks of every function, method and
constructor: the exact texts callers see."""

import enum

import pytest

import _brelm_native as b


def enc():
    return b.Encoder()


def dec():
    return b.BrelmDecoder(b"")


class Outer:
    class Inner:
        pass


class IndexRaisesTypeError:
    def __index__(self):
        raise TypeError("no index here")


class StrictTypeError(TypeError):
    pass


class IndexRaisesSubclass:
    def __index__(self):
        raise StrictTypeError("a subclass passes unchanged")


# (callable, args, kwargs, exception type, exact message). Callables that
# need an instance are given as a factory's method name so each case gets a
# fresh instance.
CASES = [
    # encode
    (b.encode, (), {}, TypeError, "encode() missing 1 required positional argument: 'obj'"),
    (b.encode, (1, 2), {}, TypeError, "encode() takes 1 positional arguments but 2 were given"),
    (b.encode, (), {"x": 1}, TypeError, "encode() got an unexpected keyword argument 'x'"),
    (b.encode, (), {"OBJ": 1}, TypeError, "encode() got an unexpected keyword argument 'OBJ'"),
    (b.encode, (1,), {"obj": 1}, TypeError, "encode() got multiple values for argument 'obj'"),
    # decode
    (b.decode, (), {}, TypeError, "decode() missing 1 required positional argument: 'data'"),
    (b.decode, (b"", b""), {}, TypeError, "decode() takes 1 positional arguments but 2 were given"),
    (
        b.decode,
        (bytearray(b"x"),),
        {},
        TypeError,
        "argument 'data': 'bytearray' object is not an instance of 'bytes'",
    ),
    (
        b.decode,
        (memoryview(b"x"),),
        {},
        TypeError,
        "argument 'data': 'memoryview' object is not an instance of 'bytes'",
    ),
    (b.decode, (None,), {}, TypeError, "argument 'data': 'None' is not an instance of 'bytes'"),
    (b.decode, ("x",), {}, TypeError, "argument 'data': 'str' object is not an instance of 'bytes'"),
    (
        b.decode,
        (Outer.Inner(),),
        {},
        TypeError,
        "argument 'data': 'Outer.Inner' object is not an instance of 'bytes'",
    ),
    # encode_to_file: the count first, then keywords in call order, then the
    # missing ones
    (
        b.encode_to_file,
        (),
        {},
        TypeError,
        "encode_to_file() missing 2 required positional arguments: 'obj' and 'path'",
    ),
    (
        b.encode_to_file,
        (1,),
        {},
        TypeError,
        "encode_to_file() missing 1 required positional argument: 'path'",
    ),
    (
        b.encode_to_file,
        (),
        {"path": "p"},
        TypeError,
        "encode_to_file() missing 1 required positional argument: 'obj'",
    ),
    (
        b.encode_to_file,
        (1, 2, 3),
        {},
        TypeError,
        "encode_to_file() takes 2 positional arguments but 3 were given",
    ),
    (
        b.encode_to_file,
        (1, 2, 3),
        {"bad": 1},
        TypeError,
        "encode_to_file() takes 2 positional arguments but 3 were given",
    ),
    (
        b.encode_to_file,
        (1,),
        {"bad": 2, "obj": 3},
        TypeError,
        "encode_to_file() got an unexpected keyword argument 'bad'",
    ),
    (
        b.encode_to_file,
        (1,),
        {"obj": 3, "bad": 2},
        TypeError,
        "encode_to_file() got multiple values for argument 'obj'",
    ),
    (
        b.encode_to_file,
        (),
        {"bad": 2},
        TypeError,
        "encode_to_file() got an unexpected keyword argument 'bad'",
    ),
    (
        b.encode_to_file,
        (object(), 5),
        {},
        TypeError,
        "argument 'path': 'int' object is not an instance of 'str'",
    ),
    # decode_from_file
    (
        b.decode_from_file,
        (),
        {},
        TypeError,
        "decode_from_file() missing 1 required positional argument: 'path'",
    ),
    (
        b.decode_from_file,
        ("a", "b"),
        {},
        TypeError,
        "decode_from_file() takes 1 positional arguments but 2 were given",
    ),
    (
        b.decode_from_file,
        (b"x",),
        {},
        TypeError,
        "argument 'path': 'bytes' object is not an instance of 'str'",
    ),
    # parse_text
    (b.parse_text, (), {}, TypeError, "parse_text() missing 1 required positional argument: 'text'"),
    (
        b.parse_text,
        ("1", "2"),
        {},
        TypeError,
        "parse_text() takes 1 positional arguments but 2 were given",
    ),
    (
        b.parse_text,
        (b"1",),
        {},
        TypeError,
        "argument 'text': 'bytes' object is not an instance of 'str'",
    ),
    (b.parse_text, (None,), {}, TypeError, "argument 'text': 'None' is not an instance of 'str'"),
    (b.parse_text, (), {"txt": "1"}, TypeError, "parse_text() got an unexpected keyword argument 'txt'"),
    # pretty_print: indent is converted before obj is looked at
    (
        b.pretty_print,
        (),
        {},
        TypeError,
        "pretty_print() missing 1 required positional argument: 'obj'",
    ),
    (
        b.pretty_print,
        (),
        {"indent": 2},
        TypeError,
        "pretty_print() missing 1 required positional argument: 'obj'",
    ),
    (
        b.pretty_print,
        (1, 2, 3),
        {},
        TypeError,
        "pretty_print() takes from 1 to 2 positional arguments but 3 were given",
    ),
    (
        b.pretty_print,
        (1,),
        {"obj": 2},
        TypeError,
        "pretty_print() got multiple values for argument 'obj'",
    ),
    (
        b.pretty_print,
        (1, 2),
        {"indent": 2},
        TypeError,
        "pretty_print() got multiple values for argument 'indent'",
    ),
    (
        b.pretty_print,
        (1,),
        {"ind": 2},
        TypeError,
        "pretty_print() got an unexpected keyword argument 'ind'",
    ),
    (
        b.pretty_print,
        (1, None),
        {},
        TypeError,
        "argument 'indent': 'NoneType' object cannot be interpreted as an integer",
    ),
    (
        b.pretty_print,
        (1, 2.0),
        {},
        TypeError,
        "argument 'indent': 'float' object cannot be interpreted as an integer",
    ),
    (
        b.pretty_print,
        (object(),),
        {"indent": "2"},
        TypeError,
        "argument 'indent': 'str' object cannot be interpreted as an integer",
    ),
    (b.pretty_print, (1, IndexRaisesTypeError()), {}, TypeError, "argument 'indent': no index here"),
    (
        b.pretty_print,
        (1, IndexRaisesSubclass()),
        {},
        StrictTypeError,
        "a subclass passes unchanged",
    ),
    (b.pretty_print, (1, -1), {}, OverflowError, None),
    (b.pretty_print, (object(), -1), {}, OverflowError, None),
    (b.pretty_print, (1, 2**64), {}, OverflowError, None),
    # Encoder constructor and methods
    (
        b.Encoder,
        (1,),
        {},
        TypeError,
        "Encoder.__new__() takes 0 positional arguments but 1 was given",
    ),
    (
        b.Encoder,
        (1, 2),
        {},
        TypeError,
        "Encoder.__new__() takes 0 positional arguments but 2 were given",
    ),
    (
        b.Encoder,
        (),
        {"x": 1},
        TypeError,
        "Encoder.__new__() got an unexpected keyword argument 'x'",
    ),
    (
        "enc.set_compression",
        (),
        {},
        TypeError,
        "Encoder.set_compression() missing 1 required positional argument: 'comp'",
    ),
    (
        "enc.set_compression",
        ("lz4", "zstd"),
        {},
        TypeError,
        "Encoder.set_compression() takes 1 positional arguments but 2 were given",
    ),
    (
        "enc.set_compression",
        (),
        {"compression": "lz4"},
        TypeError,
        "Encoder.set_compression() got an unexpected keyword argument 'compression'",
    ),
    (
        "enc.set_compression",
        (5,),
        {},
        TypeError,
        "argument 'comp': 'int' object is not an instance of 'str'",
    ),
    (
        "enc.set_compression",
        (None,),
        {},
        TypeError,
        "argument 'comp': 'None' is not an instance of 'str'",
    ),
    (
        "enc.set_compression",
        (b"lz4",),
        {},
        TypeError,
        "argument 'comp': 'bytes' object is not an instance of 'str'",
    ),
    (
        "enc.encode",
        (),
        {},
        TypeError,
        "Encoder.encode() missing 1 required positional argument: 'obj'",
    ),
    (
        "enc.encode",
        (1,),
        {"obj": 2},
        TypeError,
        "Encoder.encode() got multiple values for argument 'obj'",
    ),
    (
        "enc.encode",
        (1, 2),
        {},
        TypeError,
        "Encoder.encode() takes 1 positional arguments but 2 were given",
    ),
    (
        "enc.finish_to_file",
        (),
        {},
        TypeError,
        "Encoder.finish_to_file() missing 1 required positional argument: 'path'",
    ),
    (
        "enc.finish_to_file",
        (5,),
        {},
        TypeError,
        "argument 'path': 'int' object is not an instance of 'str'",
    ),
    (
        "enc.finish_to_file",
        (),
        {"file": "x"},
        TypeError,
        "Encoder.finish_to_file() got an unexpected keyword argument 'file'",
    ),
    # BrelmDecoder constructor
    (
        b.BrelmDecoder,
        (),
        {},
        TypeError,
        "BrelmDecoder.__new__() missing 1 required positional argument: 'data'",
    ),
    (
        b.BrelmDecoder,
        (b"", b""),
        {},
        TypeError,
        "BrelmDecoder.__new__() takes 1 positional arguments but 2 were given",
    ),
    (
        b.BrelmDecoder,
        (),
        {"datum": b""},
        TypeError,
        "BrelmDecoder.__new__() got an unexpected keyword argument 'datum'",
    ),
    (
        b.BrelmDecoder,
        (b"",),
        {"data": b""},
        TypeError,
        "BrelmDecoder.__new__() got multiple values for argument 'data'",
    ),
    (
        b.BrelmDecoder,
        (bytearray(b"x"),),
        {},
        TypeError,
        "argument 'data': 'bytearray' object is not an instance of 'bytes'",
    ),
    # The interpreter's own refusals for methods without parameters and for
    # a method called on a foreign instance: the type only.
    ("enc.enable_dedup", (1,), {}, TypeError, None),
    ("enc.finish", (1,), {}, TypeError, None),
    ("dec.decode_all", (1,), {}, TypeError, None),
    (b.Encoder.encode, (object(), 1), {}, TypeError, None),
    (b.BrelmDecoder.decode_all, (b.Encoder(),), {}, TypeError, None),
]

FACTORIES = {"enc": enc, "dec": dec}


def resolve(fn):
    if isinstance(fn, str):
        factory, method = fn.split(".")
        return getattr(FACTORIES[factory](), method)
    return fn


def case_id(case):
    fn, args, kwargs, _, _ = case
    name = fn if isinstance(fn, str) else fn.__qualname__
    shown = [type(a).__name__ for a in args] + [f"{k}=" for k in kwargs]
    return f"{name}({','.join(shown)})"


@pytest.mark.parametrize("fn, args, kwargs, exc, message", CASES, ids=[case_id(c) for c in CASES])
def test_binding_and_type_check_messages(fn, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        resolve(fn)(*args, **kwargs)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    if message is not None and message.startswith("argument '"):
        # The wrapped conversion error stays reachable as the cause.
        cause = info.value.__cause__
        assert type(cause) is TypeError
        assert str(cause) == message.split(": ", 1)[1]
    else:
        assert info.value.__cause__ is None


class Color(enum.IntEnum):
    RED = 3


class MyStr(str):
    pass


class MyBytes(bytes):
    pass


class Indexable:
    def __index__(self):
        return 4


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: b.encode(obj=5), b.encode(5)),
        (lambda: b.decode(data=b.encode(1)), 1),
        (lambda: b.decode(MyBytes(b.encode("x"))), "x"),
        (lambda: b.BrelmDecoder(data=MyBytes(b.encode(1))).decode_all(), [1]),
        (lambda: b.parse_text(text=MyStr("[1]")), [1]),
        (lambda: b.pretty_print(indent=0, obj=[[1]]), "[\n[1]\n]"),
        (lambda: b.pretty_print([[1]], True), "[\n [1]\n]"),
        (lambda: b.pretty_print([[1]], Color.RED), "[\n   [1]\n]"),
        (lambda: b.pretty_print([[1]], Indexable()), "[\n    [1]\n]"),
    ],
    ids=[
        "encode-keyword",
        "decode-keyword",
        "decode-bytes-subclass",
        "decoder-keyword-subclass",
        "parse-text-str-subclass",
        "pretty-print-keywords-any-order",
        "indent-bool",
        "indent-intenum",
        "indent-__index__",
    ],
)
def test_accepted_argument_forms(call, expected):
    assert call() == expected


@pytest.mark.parametrize(
    "call",
    [
        lambda: b.parse_text("\ud800"),
        lambda: b.decode_from_file("\ud800"),
        lambda: b.encode_to_file(1, "\ud800"),
        lambda: b.Encoder().finish_to_file("\ud800"),
    ],
    ids=["parse_text", "decode_from_file", "encode_to_file", "finish_to_file"],
)
def test_text_arguments_without_utf8_form_raise_the_interpreters_error(call):
    with pytest.raises(UnicodeEncodeError):
        call()
