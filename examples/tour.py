"""A short tour of Brelm: binary streams, files, the text notation, errors."""

import io
import os
import tempfile
from typing import Any

import brelm

record: dict[str, Any] = {"name": "Ada", "langs": ["en", "fr"], "score": 9.5, "id": -7, "raw": b"\x01\x02\x03"}

data = brelm.dumps(record)
print(f"dumps -> {len(data)} bytes, starts with {data[:7]!r}")
print("loads ->", brelm.loads(data))

# Several values in one stream, repeated strings written once.
buffer = io.BytesIO()
with brelm.Encoder(buffer, dedup=True) as encoder:
    encoder.encode_many(["spam", "eggs", "spam", "spam"])
print("four values with de-duplication ->", brelm.loads_all(buffer.getvalue()))

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "record.brelm")
    brelm.dump_file(record, path)
    print("file round trip equal:", brelm.load_file(path) == record)

text = brelm.to_text(record)
print("text notation:")
print(text)
print("parsed back equal:", brelm.from_text(text) == record)

print("a tuple through the standard mapping:", brelm.loads(brelm.dumps((1, 2), default=brelm.standard_default)))

try:
    brelm.loads(data[:-25])
except brelm.DecodeError as error:
    print(f"a cut stream is refused at offset {error.offset}: {error}")

try:
    brelm.from_text("{ name: 'Ada'; }")
except brelm.ParseError as error:
    print(f"text is refused at line {error.line}, column {error.column}: {error}")
