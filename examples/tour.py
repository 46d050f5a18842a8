"""A short tour of the Brelm module: binary streams, files and text."""

import os
import tempfile

import _brelm_native as brelm

record = {"name": "Ada", "langs": ["en", "fr"], "score": 9.5, "id": -7, "raw": b"\x01\x02\x03"}

data = brelm.encode(record)
print(f"encode -> {len(data)} bytes, starts with {data[:7]!r}")
print("decode ->", brelm.decode(data))

enc = brelm.Encoder()
enc.enable_dedup()
for word in ["spam", "eggs", "spam", "spam"]:
    enc.encode(word)
stream = enc.finish()
print("four values with de-duplication ->", brelm.BrelmDecoder(stream).decode_all())

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "record.brelm")
    brelm.encode_to_file(record, path)
    print("file round trip equal:", brelm.decode_from_file(path) == record)

text = brelm.pretty_print(record)
print("text notation:")
print(text)
print("parsed back equal:", brelm.parse_text(text) == record)

try:
    brelm.decode(data[:-25])
except RuntimeError as error:
    print("a cut stream is refused:", error)
