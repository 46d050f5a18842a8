#!/usr/bin/env python3
"""Time Brelm against its peers on every corpus, in one process.

    scripts/bench                       # generated corpora only
    scripts/bench --data ../shared/bench-data
    scripts/bench --repeat 3 --chart docs/bench.png

scripts/bench builds the module and runs this file inside the build root.
Every operation is timed on every corpus next to the peers it is compared
with, in the same run: runs are interleaved round by round, the best of
`--repeat` is kept, and the garbage collector is off while timing. The
tables give microseconds per call (per pass over all documents, for corpora
of many small documents), the ratios (below 1 means Brelm is faster), and
the output sizes. A chart of the ratios is written with matplotlib.
"""

from __future__ import annotations

import argparse
import gc
import json
import marshal
import math
import os
import pickle
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import msgpack
import orjson

import _brelm_native as brelm

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpora  # noqa: E402


def dedup_encode(obj: Any) -> bytes:
    encoder = brelm.Encoder()
    encoder.enable_dedup()
    encoder.encode(obj)
    return encoder.finish()


def plain_encoder(obj: Any) -> bytes:
    encoder = brelm.Encoder()
    encoder.encode(obj)
    return encoder.finish()


def indent2(obj: Any) -> str:
    return brelm.pretty_print(obj, 2)


def orjson_indent2(obj: Any) -> bytes:
    return orjson.dumps(obj, option=orjson.OPT_INDENT_2)


def json_indent2(obj: Any) -> str:
    return json.dumps(obj, indent=2, ensure_ascii=False)


def marshal_v2(obj: Any) -> bytes:
    return marshal.dumps(obj, 2)


def pickle_dumps(obj: Any) -> bytes:
    return pickle.dumps(obj, pickle.HIGHEST_PROTOCOL)


@dataclass(frozen=True)
class Codec:
    """One contender: a function and the input it takes, made from a
    document (the document itself, or a peer's bytes or text of it)."""

    name: str
    run: Callable[[Any], Any]
    prepare: Callable[[Any], Any] = lambda obj: obj


@dataclass(frozen=True)
class Operation:
    title: str
    ours: Codec
    peers: list[Codec]
    # (label, peer names) of each ratio column: ours over the fastest of them.
    ratios: list[tuple[str, list[str]]]


BINARY_PEERS = ["orjson", "msgpack", "marshal", "marshal v2", "pickle"]

OPERATIONS = [
    Operation(
        "encode",
        Codec("brelm", brelm.encode),
        [
            Codec("orjson", orjson.dumps),
            Codec("msgpack", msgpack.packb),
            Codec("marshal", marshal.dumps),
            Codec("marshal v2", marshal_v2),
            Codec("pickle", pickle_dumps),
        ],
        [("fastest peer", BINARY_PEERS)],
    ),
    Operation(
        "decode",
        Codec("brelm", brelm.decode, brelm.encode),
        [
            Codec("orjson", orjson.loads, orjson.dumps),
            Codec("msgpack", msgpack.unpackb, msgpack.packb),
            Codec("marshal", marshal.loads, marshal.dumps),
            Codec("marshal v2", marshal.loads, marshal_v2),
            Codec("pickle", pickle.loads, pickle_dumps),
        ],
        [("marshal v2", ["marshal v2"]), ("msgpack", ["msgpack"]), ("fastest peer", BINARY_PEERS)],
    ),
    Operation(
        "Encoder with dedup",
        Codec("dedup", dedup_encode),
        [Codec("plain", plain_encoder)],
        [("without dedup", ["plain"])],
    ),
    Operation(
        "decode of a dedup stream",
        Codec("dedup", brelm.decode, dedup_encode),
        [Codec("plain", brelm.decode, brelm.encode)],
        [("plain stream", ["plain"])],
    ),
    Operation(
        "parse_text(pretty_print(obj))",
        Codec("brelm", brelm.parse_text, indent2),
        [
            Codec("json", json.loads, json.dumps),
            Codec("orjson", orjson.loads, orjson.dumps),
        ],
        [("json.loads", ["json"]), ("orjson.loads", ["orjson"])],
    ),
    Operation(
        "pretty_print indent 2",
        Codec("brelm", indent2),
        [Codec("orjson", orjson_indent2), Codec("json", json_indent2)],
        [("orjson OPT_INDENT_2", ["orjson"])],
    ),
]

# Output sizes in bytes (text as UTF-8), one column per encoding.
SIZES = [
    ("brelm", brelm.encode),
    ("brelm dedup", dedup_encode),
    ("text", indent2),
    ("orjson", orjson.dumps),
    ("msgpack", msgpack.packb),
    ("marshal", marshal.dumps),
    ("marshal v2", marshal_v2),
    ("pickle", pickle_dumps),
]


@dataclass
class Result:
    corpus: str
    times: dict[str, dict[str, float]] = field(default_factory=dict)  # operation -> codec -> µs
    sizes: dict[str, int] = field(default_factory=dict)


def as_bytes(output: bytes | str) -> bytes:
    return output.encode() if isinstance(output, str) else output


def run_all(fn: Callable[[Any], Any], inputs: list[Any]) -> None:
    for item in inputs:
        fn(item)


def calibrate(fn: Callable[[Any], Any], inputs: list[Any], min_time: float) -> int:
    """Loop count that makes one timed run last at least `min_time`."""
    loops = 1
    while True:
        start = time.perf_counter()
        for _ in range(loops):
            run_all(fn, inputs)
        elapsed = time.perf_counter() - start
        if elapsed >= min_time:
            return loops
        loops = max(loops * 2, int(loops * min_time / max(elapsed, 1e-9) * 1.1))


def measure(corpus: corpora.Corpus, repeat: int, min_time: float) -> Result:
    documents = corpus.documents
    result = Result(corpus.name)
    for name, make in SIZES:
        result.sizes[name] = sum(len(as_bytes(make(doc))) for doc in documents)
    jobs = []
    for operation in OPERATIONS:
        result.times[operation.title] = {}
        for codec in [operation.ours, *operation.peers]:
            inputs = [codec.prepare(doc) for doc in documents]
            loops = calibrate(codec.run, inputs, min_time)
            jobs.append((operation.title, codec, inputs, loops))
            result.times[operation.title][codec.name] = math.inf
    gc.collect()
    gc.disable()
    try:
        # Round by round over every job, so a burst of load elsewhere slows
        # every contender alike rather than one contender's whole series.
        for _ in range(repeat):
            for title, codec, inputs, loops in jobs:
                start = time.perf_counter()
                for _ in range(loops):
                    run_all(codec.run, inputs)
                seconds = (time.perf_counter() - start) / loops
                times = result.times[title]
                times[codec.name] = min(times[codec.name], seconds * 1e6)
    finally:
        gc.enable()
    return result


def ratio(result: Result, operation: Operation, peers: list[str]) -> float:
    times = result.times[operation.title]
    return times[operation.ours.name] / min(times[p] for p in peers)


def geomean(values: list[float]) -> float:
    return math.exp(sum(math.log(v) for v in values) / len(values))


def markdown(headers: list[str], rows: list[list[str]]) -> str:
    lines = ["| " + " | ".join(headers) + " |", "|" + "---|" * len(headers)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def report(results: list[Result]) -> str:
    parts = []
    summary = []
    for operation in OPERATIONS:
        names = [operation.ours.name, *(p.name for p in operation.peers)]
        headers = ["corpus", *(f"{n} µs" for n in names), *(f"÷ {label}" for label, _ in operation.ratios)]
        rows = []
        for r in results:
            times = r.times[operation.title]
            rows.append(
                [r.corpus, *(f"{times[n]:.1f}" for n in names)]
                + [f"{ratio(r, operation, peers):.2f}" for _, peers in operation.ratios]
            )
        parts.append(f"### {operation.title}\n\n{markdown(headers, rows)}")
        for label, peers in operation.ratios:
            values = [ratio(r, operation, peers) for r in results]
            summary.append(
                [operation.title, label, f"{min(values):.2f}–{max(values):.2f}", f"{geomean(values):.2f}"]
            )
    size_rows = [[r.corpus, *(str(r.sizes[n]) for n, _ in SIZES)] for r in results]
    parts.append("### output size (bytes)\n\n" + markdown(["corpus", *(n for n, _ in SIZES)], size_rows))
    head = "### ours ÷ theirs (below 1: Brelm is faster)\n\n" + markdown(
        ["operation", "compared with", "range over corpora", "geomean"], summary
    )
    return "\n\n".join([head, *parts])


def chart(results: list[Result], path: str) -> None:
    """A grid of the ratios, operations down and corpora across, green where
    Brelm is faster and red where it is slower."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = [(op, label, peers) for op in OPERATIONS for label, peers in op.ratios]
    grid = [[ratio(r, op, peers) for r in results] for op, _, peers in rows]
    fig, ax = plt.subplots(figsize=(1.0 + 0.8 * len(results), 1.2 + 0.45 * len(rows)))
    ax.imshow(
        [[math.log2(v) for v in line] for line in grid], cmap="RdYlGn_r", vmin=-3, vmax=3, aspect="auto"
    )
    for y, line in enumerate(grid):
        for x, value in enumerate(line):
            ax.text(x, y, f"{value:.2f}", ha="center", va="center", fontsize=7)
    ax.set_xticks(range(len(results)), [r.corpus for r in results], rotation=40, ha="right", fontsize=8)
    ax.set_yticks(range(len(rows)), [f"{op.title} ÷ {label}" for op, label, _ in rows], fontsize=8)
    ax.set_title("Brelm time ÷ peer time (below 1: Brelm is faster)", fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", help="folder of *.json corpora measured beside the generated ones")
    parser.add_argument("--repeat", type=int, default=5, help="timed runs per contender (best is kept)")
    parser.add_argument("--min-time", type=float, default=0.02, help="seconds one timed run lasts at least")
    parser.add_argument("--only", action="append", default=[], help="corpus name filter (repeatable)")
    parser.add_argument("--chart", help="write the ratio chart to this PNG file")
    args = parser.parse_args(argv)

    chosen = list(corpora.generate())
    if args.data:
        found = corpora.from_folder(args.data)
        if not found:
            parser.error(f"no *.json corpora in {args.data}")
        chosen += found
    chosen = [c for c in chosen if not args.only or any(f in c.name for f in args.only)]
    started = time.perf_counter()
    results = []
    for corpus in chosen:
        print(f"measuring {corpus.name} ...", file=sys.stderr)
        results.append(measure(corpus, args.repeat, args.min_time))
    print(
        f"Python {sys.version.split()[0]}, orjson {orjson.__version__}, msgpack "
        f"{'.'.join(map(str, msgpack.version))}, marshal version {marshal.version}, pickle protocol "
        f"{pickle.HIGHEST_PROTOCOL}; best of {args.repeat}, runs of at least {args.min_time} s\n"
    )
    print(report(results))
    if args.chart:
        chart(results, args.chart)
        print(f"\nchart written to {args.chart}", file=sys.stderr)
    print(f"\n({time.perf_counter() - started:.0f} s)", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
