#!/usr/bin/env python3
"""Writes the small seed corpus of each fuzz target into corpus/<target>/.

    PYTHONPATH=build/test/python python3.14 fuzz/make_seeds.py

(build/test is the folder scripts/test builds.)

Seeds are named by content hash, so rerunning adds nothing twice and never
touches the crash reproducers kept beside them.
"""

import hashlib
import math
import os
import sys

import _brelm_native as brelm

HERE = os.path.dirname(os.path.abspath(__file__))

VALUES = [
    None,
    True,
    0,
    -1,
    2**63 - 1,
    -(2**63),
    1.5,
    -0.0,
    math.inf,
    "",
    "héllo 日本 🎉",
    b"\x00\xff",
    [],
    {},
    [1, [2, [3, [None]]]],
    {"a": 1, "b": [True, False], "c": {"d": "x"}},
    [{"id": i, "name": "n%d" % (i % 2), "tags": ["x", "y"]} for i in range(3)],
]

TEXTS = [
    "null",
    "[1, -0, +2, 3.25, -1e300, 1e-320, inf, -inf, NaN]",
    '{\n  name: "x";\n  "quoted key": [true, false];\n}',
    "// line comment\n/* block /* nested */ comment */ {a: 1;}",
    '{bytes: b64#AAEC/w==; s: "tab\\there \\"q\\" \\\\ \\u";}',
    "[1::u8, 2.0::f32, \"s\"::str]",
    "{ключ: \"значение\"; 名前: [ {}; ] ;}",
    "[[[[[[[[[[[]]]]]]]]]]]",
    "\u3000[\u00a01\u2028]",
    '{"k\\n": [{"a\\t": [[1]];}, {"b\\t": {"c\\t": [2];};}];}',
]


def write(target, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    name = "seed-" + hashlib.sha1(data).hexdigest()[:12]
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    for value in VALUES:
        write("fuzz_decode", brelm.encode(value))
    for dedup in (False, True):
        enc = brelm.Encoder()
        if dedup:
            enc.enable_dedup()
        for value in VALUES[-3:]:
            enc.encode(value)
        write("fuzz_decode", enc.finish())
    write("fuzz_decode", b"")
    for text in TEXTS:
        write("fuzz_text", text.encode())
    for value in VALUES:
        write("fuzz_text", brelm.pretty_print(value).encode())
    return 0


if __name__ == "__main__":
    sys.exit(main())
