#!/usr/bin/env python3
"""Writes src/text/unicode_tables.hpp: the character classes of the text notation
as sorted, merged code point ranges.

    python3 tools/gen_unicode_tables.py [UCD_DIR] [OUTPUT]

UCD_DIR defaults to /usr/share/unicode (Debian's unicode-data package) and
OUTPUT to src/text/unicode_tables.hpp in this checkout. The three source files
must come from the same Unicode version; the version is written into the
header's first line, where a reader (and the tests) can tell which data a
build carries.
"""

import re
import sys
from pathlib import Path

SOURCES = {
    "PropList.txt": "PropList.txt",
    "DerivedCoreProperties.txt": "DerivedCoreProperties.txt",
    "DerivedGeneralCategory.txt": "extracted/DerivedGeneralCategory.txt",
}


def read_version(path):
    first = path.read_text(encoding="utf-8").split("\n", 1)[0]
    match = re.match(r"#\s*\S+-(\d+\.\d+\.\d+)\.txt", first)
    if not match:
        sys.exit(f"{path}: no version in first line {first!r}")
    return match.group(1)


def read_property(path, wanted):
    """Code point ranges of every line whose property value is in `wanted`."""
    ranges = []
    for line in path.read_text(encoding="utf-8").splitlines():
        data = line.split("#", 1)[0].strip()
        if not data:
            continue
        fields = [f.strip() for f in data.split(";")]
        if fields[1] not in wanted:
            continue
        first, _, last = fields[0].partition("..")
        ranges.append((int(first, 16), int(last or first, 16)))
    if not ranges:
        sys.exit(f"{path}: no entries for {sorted(wanted)}")
    return ranges


def merge(ranges):
    merged = []
    for first, last in sorted(tuple(r) for r in ranges):
        if merged and first <= merged[-1][1] + 1:
            merged[-1][1] = max(merged[-1][1], last)
        else:
            merged.append([first, last])
    return merged


def emit_table(name, doc, ranges):
    lines = [f"// {doc}", f"inline constexpr Range {name}[] = {{"]
    per_line = 4
    for i in range(0, len(ranges), per_line):
        chunk = ranges[i : i + per_line]
        cells = " ".join(f"{{0x{a:05X}, 0x{b:05X}}}," for a, b in chunk)
        lines.append(f"    {cells}")
    lines.append("};")
    return "\n".join(lines)


def main():
    ucd = Path(sys.argv[1]) if len(sys.argv) > 1 else Path("/usr/share/unicode")
    default_out = Path(__file__).resolve().parent.parent / "src" / "text" / "unicode_tables.hpp"
    out = Path(sys.argv[2]) if len(sys.argv) > 2 else default_out

    paths = {key: ucd / rel for key, rel in SOURCES.items()}
    versions = {key: read_version(path) for key, path in paths.items()}
    if len(set(versions.values())) != 1:
        sys.exit(f"mixed Unicode versions: {versions}")
    version = next(iter(versions.values()))

    white_space = merge(read_property(paths["PropList.txt"], {"White_Space"}))
    alphabetic = merge(read_property(paths["DerivedCoreProperties.txt"], {"Alphabetic"}))
    numbers = read_property(paths["DerivedGeneralCategory.txt"], {"Nd", "Nl", "No"})
    alphanumeric = merge(alphabetic + numbers)

    text = f"""\
// Character classes of the text notation, generated from the Unicode {version}
// Character Database by tools/gen_unicode_tables.py. Do not edit by hand;
// regenerate (inside scripts/sid-root, which carries the data) with:
//   python3 tools/gen_unicode_tables.py /usr/share/unicode src/text/unicode_tables.hpp
#pragma once

namespace brelm::unicode {{

// Inclusive code point range; every table is sorted and its ranges neither
// overlap nor touch, so a binary search on `first` finds the only candidate.
struct Range {{
  char32_t first;
  char32_t last;
}};

// clang-format off
{emit_table("kWhiteSpace", "White_Space.", white_space)}

{emit_table("kAlphabetic", "Alphabetic.", alphabetic)}

{emit_table("kAlphanumeric", "Alphabetic, or general category Nd, Nl or No.", alphanumeric)}
// clang-format on

}} // namespace brelm::unicode
"""
    out.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
