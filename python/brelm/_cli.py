"""``python -m brelm``: look inside streams, check them and convert them.

Exit codes: 0 success, 1 damaged or unconvertible data, 2 usage error
(bad arguments, a file that cannot be opened or written). Expected failures
print one line to stderr, never a traceback.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Callable, Sequence
from typing import Any

from . import DecodeError, EncodeError, Encoder, ParseError, __version__
from . import from_text, loads_all, to_text
from ._atomic import replace_file
from ._frames import COMPRESSION_NAMES, DICTIONARY, TRAILER, FrameError
from ._frames import blocks, dictionary_summary, payload_ok, trailer_ok
from ._progress import Progress

OK, BAD_DATA, USAGE = 0, 1, 2
FORMATS = ("binary", "text", "json")
EXTENSIONS = {".brelm": "binary", ".bin": "binary", ".txt": "text", ".json": "json"}


class Failure(Exception):
    """An expected failure: its message is printed and `code` returned."""

    def __init__(self, message: str, code: int) -> None:
        super().__init__(message)
        self.code = code


# ---------------------------------------------------------------------------
# Input and output.


def read_input(path: str) -> bytes:
    """The whole file, or stdin for "-"."""
    if path == "-":
        return sys.stdin.buffer.read()
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as error:
        raise Failure(f"{path}: {error.strerror or error}", USAGE) from None


def write_output(path: str, data: bytes) -> None:
    """`data` to stdout for "-", else in place of the file at `path`."""
    if path == "-":
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
        return
    try:
        replace_file(path, data)
    except OSError as error:
        raise Failure(f"{path}: {error.strerror or error}", USAGE) from None


def format_of(path: str, given: str | None) -> str:
    if given is not None:
        return given
    if path == "-":
        raise Failure("the format of '-' cannot be told from a name: give --from or --to", USAGE)
    return EXTENSIONS.get(os.path.splitext(path)[1].lower(), "binary")


def parse(data: bytes, fmt: str) -> list[Any]:
    """The values of `data` read as `fmt`: a stream may hold several."""
    if fmt == "binary":
        return loads_all(data)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise Failure(f"not UTF-8 text: {error}", BAD_DATA) from None
    if fmt == "json":
        try:
            return [json.loads(text)]
        except json.JSONDecodeError as error:
            raise Failure(f"JSON error: {error}", BAD_DATA) from None
    return [from_text(text)]


def render(values: list[Any], fmt: str, *, dedup: bool, indent: int) -> bytes:
    """`values` written as `fmt`. Text and JSON hold one value, so several
    become one array."""
    if fmt == "binary":
        encoder = Encoder(dedup=dedup)
        encoder.encode_many(values)
        return encoder.finish()
    value = values[0] if len(values) == 1 else values
    if len(values) != 1:
        print(f"note: the {len(values)} values are written as one array", file=sys.stderr)
    if fmt == "json":
        try:
            return json.dumps(value, ensure_ascii=False, indent=indent, allow_nan=False).encode()
        except (TypeError, ValueError) as error:
            raise Failure(f"cannot write as JSON: {error}", BAD_DATA) from None
    return to_text(value, indent).encode()


# Every control character but tab, line feed and carriage return, which the
# notation escapes itself inside strings: a file must not reach the terminal.
_VISIBLE = {
    code: f"\\x{code:02x}"
    for code in [*range(0x20), *range(0x7F, 0xA0)]
    if code not in (0x09, 0x0A, 0x0D)
}


def visible(text: str) -> str:
    return text.translate(_VISIBLE)


# ---------------------------------------------------------------------------
# Commands.


def cmd_show(args: argparse.Namespace) -> int:
    values = parse(read_input(args.file), format_of(args.file, args.format))
    for number, value in enumerate(values, 1):
        if len(values) > 1:
            print(f"// value {number} of {len(values)}")
        print(visible(to_text(value, args.indent)))
    return OK


def cmd_verify(args: argparse.Namespace) -> int:
    sizes = [_size(path) for path in args.files]
    code = OK
    with Progress(sum(sizes), "verifying") as progress:
        done = 0
        for path, size in zip(args.files, sizes):
            try:
                line = _verify(path)
            except Failure as failure:
                line = str(failure)
                code = max(code, failure.code)
            progress.clear()
            print(visible(line))
            done += size
            progress.update(done)
    return code


def _size(path: str) -> int:
    try:
        return os.stat(path).st_size
    except OSError:
        return 0


def _verify(path: str) -> str:
    """The line for a file whose checksums, trailer and values have all
    been read without fault; a Failure for any other."""
    data = read_input(path)
    try:
        count = len(loads_all(data))
        for _ in blocks(data):
            pass
    except (DecodeError, FrameError) as error:
        raise Failure(f"{path}: damaged: {error}", BAD_DATA) from None
    return f"{path}: ok, {count} value{'s' if count != 1 else ''}"


def cmd_inspect(args: argparse.Namespace) -> int:
    data = read_input(args.file)
    print(f"{args.file}: {len(data)} bytes")
    print(f"{'offset':>10}  {'block':<10} {'size':>10}  {'compression':<11}  checksum")
    damaged = False
    has_dictionary = False
    # Every payload is hashed once, and the whole stream once more for the
    # trailer: about twice the file's size.
    with Progress(2 * len(data), "hashing") as progress:
        try:
            for block in blocks(data):
                start = block.payload_start
                ok = payload_ok(data, block, lambda n: progress.update(start + n))
                if block.kind == TRAILER:
                    ok = ok and trailer_ok(data, block, lambda n: progress.update(len(data) + n))
                damaged |= not ok
                compression = COMPRESSION_NAMES.get(block.compression, str(block.compression))
                progress.clear()
                print(
                    f"{block.offset:>10}  {block.name:<10} {block.size:>10}  {compression:<11}  "
                    + ("ok" if ok else "MISMATCH")
                )
                if block.kind == DICTIONARY:
                    count, joined = dictionary_summary(data, block)
                    plural = "s" if count != 1 else ""
                    print(f"{'':>10}  dictionary of {count} string{plural}, {joined} bytes joined")
                    has_dictionary = True
        except FrameError as error:
            print(f"frames: {error}")
            damaged = True
    try:
        values = loads_all(data)
    except DecodeError as error:
        print(f"values: cannot be read: {error}")
        return BAD_DATA
    print(f"values: {len(values)}")
    if has_dictionary:
        plain = Encoder()
        plain.encode_many(values)
        saved = len(plain.finish()) - len(data)
        if saved >= 0:
            print(f"de-duplication saved {saved} bytes against the same values written without it")
        else:
            print(f"de-duplication cost {-saved} bytes against the same values written without it")
    return BAD_DATA if damaged else OK


def cmd_convert(args: argparse.Namespace) -> int:
    values = parse(read_input(args.input), format_of(args.input, args.source))
    out = render(values, format_of(args.output, args.target), dedup=args.dedup, indent=args.indent)
    write_output(args.output, out)
    return OK


# ---------------------------------------------------------------------------
# Entry.


def command() -> int:
    """The installed ``brelm`` command."""
    return main(prog="brelm")


def build_parser(prog: str) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Look inside Brelm streams, check them and convert them.",
        epilog="Exit codes: 0 success, 1 damaged or unconvertible data, 2 usage error.",
    )
    parser.add_argument("--version", action="version", version=f"brelm {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    formats = "by file extension (.brelm/.bin binary, .txt text, .json JSON; others binary)"

    show = commands.add_parser(
        "show",
        help="print the values in the text notation",
        description="Print the values of FILE in the text notation, control characters shown "
        "as \\xNN. For reading only: 'convert FILE out.txt' is the lossless path to text.",
    )
    show.add_argument("file", metavar="FILE", help="input file, or - for stdin")
    show.add_argument("--from", dest="format", choices=FORMATS, help=f"input format; default {formats}")
    show.add_argument("--indent", type=indent, default=2, help="spaces per level (default 2)")
    show.set_defaults(run=cmd_show)

    verify = commands.add_parser(
        "verify",
        help="check every checksum and the trailer",
        description="Check the checksums, the trailer and the values of each FILE; one line per "
        "file. Exits 1 if any file is damaged.",
    )
    verify.add_argument("files", nargs="+", metavar="FILE", help="binary stream files")
    verify.set_defaults(run=cmd_verify)

    convert = commands.add_parser(
        "convert",
        help="convert between binary, text notation and JSON",
        description="Convert INPUT to OUTPUT; the output file is replaced in one step.",
    )
    convert.add_argument("input", metavar="INPUT", help="input file, or - for stdin")
    convert.add_argument("output", metavar="OUTPUT", help="output file, or - for stdout")
    convert.add_argument("--from", dest="source", choices=FORMATS, help=f"input format; default {formats}")
    convert.add_argument("--to", dest="target", choices=FORMATS, help="output format; default by extension")
    convert.add_argument("--dedup", action="store_true", help="binary output: write repeated strings once")
    convert.add_argument("--indent", type=indent, default=2, help="text and JSON output: spaces per level")
    convert.set_defaults(run=cmd_convert)

    inspect = commands.add_parser(
        "inspect",
        help="list the blocks, the dictionary and the values",
        description="List the blocks of FILE (offset, type, size, compression, checksum status), "
        "the string dictionary, the value count and what de-duplication saved.",
    )
    inspect.add_argument("file", metavar="FILE", help="binary stream file, or - for stdin")
    inspect.set_defaults(run=cmd_inspect)
    return parser


def indent(text: str) -> int:
    """A count of spaces per level, 0 to 64."""
    value = int(text)
    if not 0 <= value <= 64:
        raise ValueError(text)
    return value


def main(argv: Sequence[str] | None = None, prog: str = "python -m brelm") -> int:
    parser = build_parser(prog)
    try:
        args = parser.parse_args(argv)
    except SystemExit as exit:
        return exit.code if isinstance(exit.code, int) else USAGE
    run: Callable[[argparse.Namespace], int] = args.run
    try:
        return run(args)
    except Failure as failure:
        return _fail(args.command, str(failure), failure.code)
    except (DecodeError, ParseError, EncodeError, OverflowError) as error:
        return _fail(args.command, str(error), BAD_DATA)
    except BrokenPipeError:
        _silence_stdout()
        return BAD_DATA
    except KeyboardInterrupt:
        return 130


def _fail(command: str, message: str, code: int) -> int:
    # Messages quote the data they refuse, which must not reach the terminal raw.
    print(f"brelm {command}: {visible(message)}", file=sys.stderr)
    return code


def _silence_stdout() -> None:
    # The reader went away (as `head` does): later flushes must not fail too.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())

