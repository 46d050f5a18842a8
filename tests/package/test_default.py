"""The default= hook and the ready-made standard mapping."""

import dataclasses
import datetime
import decimal
import enum
import io
import uuid
from collections import OrderedDict

import pytest

import brelm


class Color(enum.Enum):
    RED = "red"


@dataclasses.dataclass
class Point:
    x: int
    y: tuple[int, int]


STANDARD = [
    ((1, 2), [1, 2]),
    ({3, 1, 2}, [1, 2, 3]),
    (frozenset({"b", "a"}), ["a", "b"]),
    (OrderedDict(b=1, a=2), {"b": 1, "a": 2}),
    (Point(1, (2, 3)), {"x": 1, "y": [2, 3]}),
    (datetime.datetime(2026, 12, 16, 4, 5, 6), "2026-12-16T04:05:06"),
    (datetime.date(2026, 12, 16), "2026-12-16"),
    (datetime.time(4, 5), "04:05:00"),
    (uuid.UUID(int=1), "00000000-0000-0000-0000-000000000001"),
    (decimal.Decimal("0.10"), "0.10"),
    (Color.RED, "red"),
]


@pytest.mark.parametrize("value, expected", STANDARD, ids=[type(v).__name__ for v, _ in STANDARD])
def test_standard_mapping(value, expected):
    assert brelm.loads(brelm.dumps({"v": value}, default=brelm.standard_default)) == {"v": expected}


def test_standard_mapping_refuses_the_rest():
    with pytest.raises(TypeError, match="cannot convert object to Brelm value"):
        brelm.dumps(object(), default=brelm.standard_default)


def test_hook_is_not_called_when_the_native_call_succeeds():
    calls = []
    brelm.dumps({"a": [1, "x", b"y", 2.5, None, True]}, default=calls.append)
    brelm.to_text([1], default=calls.append)
    assert calls == []


def test_hook_reaches_every_entry_point():
    def hook(obj):
        return sorted(obj)

    value = {"s": {2, 1}}
    assert brelm.loads(brelm.dumps(value, default=hook)) == {"s": [1, 2]}
    buffer = io.BytesIO()
    brelm.dump(value, buffer, default=hook)
    assert brelm.loads(buffer.getvalue()) == {"s": [1, 2]}
    assert brelm.from_text(brelm.to_text(value, default=hook)) == {"s": [1, 2]}
    encoder = brelm.Encoder(default=hook)
    encoder.encode(value)
    assert brelm.loads(encoder.finish()) == {"s": [1, 2]}


def test_hook_errors_and_cycles():
    def refuse(obj):
        raise TypeError(f"no {type(obj).__name__}")

    with pytest.raises(TypeError, match="no tuple"):
        brelm.dumps([(1,)], default=refuse)
    with pytest.raises(brelm.EncodeError, match="circular reference"):
        brelm.dumps((1,), default=lambda obj: obj)
    loop = []
    loop.append((loop,))
    with pytest.raises(brelm.EncodeError, match="circular reference"):
        brelm.dumps(loop, default=list)


def test_dict_keys_are_not_passed_to_the_hook():
    with pytest.raises(TypeError, match="dict keys must be strings"):
        brelm.dumps({1: (2,)}, default=list)
