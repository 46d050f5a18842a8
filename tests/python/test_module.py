"""The module object: public names, documentation and the two class types."""

import gc
import importlib.util
import inspect
import shutil
import subprocess
import types
import weakref

import pytest

import _brelm_native as b

PUBLIC = [
    "__version__",
    "encode",
    "decode",
    "encode_to_file",
    "decode_from_file",
    "parse_text",
    "pretty_print",
    "Encoder",
    "BrelmDecoder",
]


def test_public_names_in_order():
    assert b.__all__ == PUBLIC
    assert b.__version__ == "1.1.2"
    assert type(b.__version__) is str


def test_module_docstring_has_title_and_description():
    title, description = b.__doc__.split("\n\n")
    assert title and "\n" not in title
    assert description == "Provides high-performance encode/decode for the Brelm binary format."


def test_a_second_module_object_shares_the_class_objects():
    spec = importlib.util.find_spec("_brelm_native")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not b
    assert again.__all__ == PUBLIC
    assert again.Encoder is b.Encoder
    assert again.BrelmDecoder is b.BrelmDecoder
    assert again.decode(again.encode([1])) == [1]


FUNCTION_SIGNATURES = {
    "encode": "(obj)",
    "decode": "(data)",
    "encode_to_file": "(obj, path)",
    "decode_from_file": "(path)",
    "parse_text": "(text)",
    "pretty_print": "(obj, indent=2)",
}


@pytest.mark.parametrize("name, signature", FUNCTION_SIGNATURES.items())
def test_functions_are_builtins_of_the_module(name, signature):
    fn = getattr(b, name)
    assert isinstance(fn, types.BuiltinFunctionType)
    assert fn.__module__ == "_brelm_native"
    assert fn.__self__ is b
    assert fn.__text_signature__ == signature
    assert str(inspect.signature(fn)) == signature


@pytest.mark.parametrize(
    "obj, signature",
    [
        (b.Encoder, "()"),
        (b.BrelmDecoder, "(data)"),
        (b.Encoder.enable_dedup, "($self)"),
        (b.Encoder.set_compression, "($self, comp)"),
        (b.Encoder.encode, "($self, obj)"),
        (b.Encoder.finish, "($self)"),
        (b.Encoder.finish_to_file, "($self, path)"),
        (b.BrelmDecoder.decode_all, "($self)"),
    ],
    ids=lambda x: getattr(x, "__qualname__", None),
)
def test_class_text_signatures(obj, signature):
    assert obj.__text_signature__ == signature


@pytest.fixture(params=["Encoder", "BrelmDecoder"])
def cls_and_instance(request):
    cls = getattr(b, request.param)
    return cls, cls() if cls is b.Encoder else cls(b"")


def test_class_identity(cls_and_instance):
    cls, _ = cls_and_instance
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == cls.__name__ in ("Encoder", "BrelmDecoder")
    assert cls.__bases__ == (object,)


def test_class_cannot_be_subclassed(cls_and_instance):
    cls, _ = cls_and_instance
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_instances_are_closed(cls_and_instance):
    _, instance = cls_and_instance
    with pytest.raises(AttributeError):
        instance.anything = 1
    assert not hasattr(instance, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(instance)
    assert not gc.is_tracked(instance)


def test_internal_fault_type_is_outside_exception():
    # It is never a module attribute; the interpreter still knows it as a
    # subclass of BaseException once the module has been imported.
    faults = [c for c in BaseException.__subclasses__() if c.__module__ == "_brelm_native"]
    assert len(faults) == 1
    (fault,) = faults
    assert fault.__bases__ == (BaseException,)
    assert not issubclass(fault, Exception)


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs binutils' nm")
def test_init_function_is_the_only_export():
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", b.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit__brelm_native"]
