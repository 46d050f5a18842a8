"""The ``default=`` hook: a second pass, taken only after the native call
has refused an object, that replaces every value the format cannot hold by
what the hook makes of it."""

from __future__ import annotations

import dataclasses
import datetime
import decimal
import enum
import uuid
from collections.abc import Callable
from typing import Any

from ._errors import EncodeError

Default = Callable[[Any], Any]

# Exactly what the native conversion accepts without help: subclasses of the
# scalar types, but only plain dicts and lists.
_SCALARS = (bool, int, float, str, bytes)


def apply_default(obj: Any, default: Default) -> Any:
    """A copy of `obj` in which each object the native conversion refuses
    is replaced, recursively, by ``default(object)``. Dict keys are left as
    they are. A value met again inside itself raises EncodeError."""
    open_ids: set[int] = set()

    def enter(o: Any) -> None:
        if id(o) in open_ids:
            raise EncodeError("circular reference detected")
        open_ids.add(id(o))

    def walk(o: Any) -> Any:
        if o is None or isinstance(o, _SCALARS):
            return o
        enter(o)
        try:
            kind = type(o)
            if kind is list:
                return [walk(item) for item in o]
            if kind is dict:
                return {key: walk(value) for key, value in o.items()}
            return walk(default(o))
        finally:
            open_ids.discard(id(o))

    return walk(obj)


def standard_default(obj: Any) -> Any:
    """A ready-made ``default=`` hook for common standard-library types:

    - tuple, list subclasses → list; set and frozenset → list, sorted when
      the items can be compared;
    - dict subclasses (OrderedDict, defaultdict, …) → dict;
    - dataclass instances → dict of their fields, in field order;
    - datetime, date and time → their ISO 8601 text (``isoformat()``);
    - uuid.UUID → its canonical text; decimal.Decimal → its exact text;
    - enum members → their value.

    These mappings are one way: reading the data back gives the list, dict
    or str, not the original type. Anything else raises TypeError.
    """
    if isinstance(obj, (tuple, list)):
        return list(obj)
    if isinstance(obj, (set, frozenset)):
        try:
            return sorted(obj)
        except TypeError:
            return list(obj)
    if isinstance(obj, dict):
        return dict(obj)
    if dataclasses.is_dataclass(obj) and not isinstance(obj, type):
        return {field.name: getattr(obj, field.name) for field in dataclasses.fields(obj)}
    if isinstance(obj, (datetime.date, datetime.time)):
        return obj.isoformat()
    if isinstance(obj, (uuid.UUID, decimal.Decimal)):
        return str(obj)
    if isinstance(obj, enum.Enum):
        return obj.value
    raise TypeError(f"cannot convert {type(obj).__name__} to Brelm value")
