#!/usr/bin/env python3
"""Compare brelm's encode/decode with msgpack, orjson and marshal.

Runs every corpus in the benchmark data folder (one JSON document each)
through every codec and prints output sizes, the best-of-N encode and decode
times per call in microseconds, and brelm's time over the fastest peer's.

    PYTHONPATH=build/bench/python python3 bench/bench_python.py
    PYTHONPATH=build/bench/python python3 bench/bench_python.py --check

The module is looked up on sys.path as usual; --module-dir prepends a folder.
"""

from __future__ import annotations

import argparse
import gc
import glob
import json
import math
import marshal
import os
import struct
import sys
import time

DEFAULT_DATA = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "bench-data"
)


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--data", default=DEFAULT_DATA, help="folder of *.json corpora")
    p.add_argument("--module-dir", help="folder holding the built _brelm_native")
    p.add_argument("--repeat", type=int, default=7, help="runs per measurement (best is kept)")
    p.add_argument(
        "--min-time",
        type=float,
        default=0.02,
        help="seconds one run lasts at least; short calls are looped to reach it",
    )
    p.add_argument("--check", action="store_true", help="only verify round trips, no timing")
    p.add_argument("--only", action="append", default=[], help="corpus name filter (repeatable)")
    return p.parse_args(argv)


def load_codecs(args):
    if args.module_dir:
        sys.path.insert(0, args.module_dir)
    import _brelm_native as brelm
    import msgpack
    import orjson

    def brelm_dedup_encode(obj):
        enc = brelm.Encoder()
        enc.enable_dedup()
        enc.encode(obj)
        return enc.finish()

    # name -> (encode, decode); the first is the subject, the rest are peers
    # except the dedup variant, which is brelm too and so never the "best peer".
    codecs = {
        "brelm": (brelm.encode, brelm.decode),
        "brelm+dd": (brelm_dedup_encode, brelm.decode),
        "msgpack": (msgpack.packb, msgpack.unpackb),
        "orjson": (orjson.dumps, orjson.loads),
        "marshal": (marshal.dumps, marshal.loads),
    }
    peers = ("msgpack", "orjson", "marshal")
    return codecs, peers


def load_corpora(args):
    paths = sorted(glob.glob(os.path.join(args.data, "*.json")))
    if not paths:
        sys.exit(f"no *.json corpora under {args.data}")
    corpora = []
    for path in paths:
        name = os.path.splitext(os.path.basename(path))[0]
        if args.only and not any(f in name for f in args.only):
            continue
        with open(path, encoding="utf-8") as f:
            corpora.append((name, json.load(f)))
    return corpora


def same(a, b, path="$"):
    """Strict equality: types must match exactly and floats bit for bit, so
    1 vs 1.0 or True vs 1 (equal under ==) count as differences."""
    if type(a) is not type(b):
        return f"{path}: {type(a).__name__} != {type(b).__name__}"
    if isinstance(a, float):
        if struct.pack("<d", a) != struct.pack("<d", b) and not (math.isnan(a) and math.isnan(b)):
            return f"{path}: {a!r} != {b!r}"
        return None
    if isinstance(a, dict):
        if list(a.keys()) != list(b.keys()):
            return f"{path}: keys differ"
        for k in a:
            d = same(a[k], b[k], f"{path}.{k}")
            if d:
                return d
        return None
    if isinstance(a, list):
        if len(a) != len(b):
            return f"{path}: length {len(a)} != {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            d = same(x, y, f"{path}[{i}]")
            if d:
                return d
        return None
    return None if a == b else f"{path}: {a!r} != {b!r}"


def check(codecs, corpora):
    failures = 0
    for name, obj in corpora:
        for codec in ("brelm", "brelm+dd"):
            enc, dec = codecs[codec]
            try:
                back = dec(enc(obj))
            except Exception as e:  # report every corpus, not only the first failure
                print(f"FAIL {name} [{codec}]: {type(e).__name__}: {e}")
                failures += 1
                continue
            diff = None if back == obj else "== is False"
            diff = diff or same(obj, back)
            if diff:
                print(f"FAIL {name} [{codec}]: {diff}")
                failures += 1
            else:
                print(f"ok   {name} [{codec}]")
    total = 2 * len(corpora)
    print(f"{total - failures} passed, {failures} failed")
    return failures == 0


def calibrate(fn, arg, min_time):
    """Loop count that makes one run of `fn(arg)` last at least `min_time`."""
    loops = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(loops):
            fn(arg)
        elapsed = time.perf_counter() - t0
        if elapsed >= min_time:
            return loops
        loops = max(loops * 2, int(loops * min_time / max(elapsed, 1e-9) * 1.1))


def timed_run(fn, arg, loops):
    t0 = time.perf_counter()
    for _ in range(loops):
        fn(arg)
    return (time.perf_counter() - t0) / loops


def bench(codecs, peers, corpora, repeat, min_time):
    """Best-of-`repeat` seconds per call for every codec and direction.

    The runs of all codecs on one corpus are interleaved round by round, so
    a burst of load from elsewhere on the machine slows every codec alike
    instead of one codec's whole series. GC is off while timing, as timeit
    does, so a collection triggered by one codec's garbage is not billed to
    another."""
    names = list(codecs)
    rows = []
    gc_was_enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        for name, obj in corpora:
            row = {"corpus": name, "size": {}, "enc": {}, "dec": {}}
            jobs = []  # (direction, codec, fn, arg, loops)
            for codec in names:
                enc, dec = codecs[codec]
                data = enc(obj)
                row["size"][codec] = len(data)
                jobs.append(("enc", codec, enc, obj, calibrate(enc, obj, min_time)))
                jobs.append(("dec", codec, dec, data, calibrate(dec, data, min_time)))
            for direction, codec, *_ in jobs:
                row[direction][codec] = math.inf
            for _ in range(repeat):
                for direction, codec, fn, arg, loops in jobs:
                    t = timed_run(fn, arg, loops) * 1e6
                    row[direction][codec] = min(row[direction][codec], t)
            del jobs
            gc.collect()
            rows.append(row)
    finally:
        if gc_was_enabled:
            gc.enable()
    return rows


def print_table(rows, codecs, peers):
    names = list(codecs)
    short = {"brelm": "brelm", "brelm+dd": "br+dd", "msgpack": "msgpk", "orjson": "orjsn",
             "marshal": "marsh"}

    def table(title, key, fmt, ratio):
        head = f"{'corpus':<14}" + "".join(f"{short[c]:>10}" for c in names)
        if ratio:
            head += f"{'brelm/best':>12}{'best':>9}"
        print(f"\n{title}")
        print(head)
        print("-" * len(head))
        for row in rows:
            line = f"{row['corpus']:<14}" + "".join(fmt(row[key][c]) for c in names)
            if ratio:
                best = min(peers, key=lambda c: row[key][c])
                line += f"{row[key]['brelm'] / row[key][best]:>12.2f}{short[best]:>9}"
            print(line)
        if ratio:
            geo = math.exp(
                sum(math.log(r[key]["brelm"] / min(r[key][c] for c in peers)) for r in rows)
                / len(rows)
            )
            print(f"{'geomean':<14}" + " " * (10 * len(names)) + f"{geo:>12.2f}")

    table("Output size (bytes)", "size", lambda v: f"{v:>10}", True)
    table("Encode (us per call, best of N)", "enc", lambda v: f"{v:>10.1f}", True)
    table("Decode (us per call, best of N)", "dec", lambda v: f"{v:>10.1f}", True)


def main(argv=None):
    args = parse_args(argv if argv is not None else sys.argv[1:])
    codecs, peers = load_codecs(args)
    corpora = load_corpora(args)
    if args.check:
        return 0 if check(codecs, corpora) else 1
    t0 = time.perf_counter()
    rows = bench(codecs, peers, corpora, args.repeat, args.min_time)
    print(f"python {sys.version.split()[0]}, repeat={args.repeat}, min_time={args.min_time}s")
    print_table(rows, codecs, peers)
    print(f"\n(brelm/best: brelm over the fastest/smallest of msgpack, orjson, marshal;"
          f" br+dd = brelm Encoder with string de-duplication; {time.perf_counter() - t0:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
