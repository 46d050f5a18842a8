"""python -m brelm: each command, its output and every exit code."""

import io
import json
import subprocess
import sys

import pytest

import brelm
from brelm import _progress
from brelm._cli import main
from brelm._progress import Progress

RECORD = {"name": "Ada", "tags": ["repeated"] * 10, "n": 3}


@pytest.fixture
def stream(tmp_path):
    path = tmp_path / "r.brelm"
    brelm.dump_file(RECORD, path, dedup=True)
    return path


def damaged(path):
    data = bytearray(path.read_bytes())
    data[data.rindex(b"Ada")] ^= 1  # in the data block, after the dictionary
    bad = path.with_name("bad.brelm")
    bad.write_bytes(data)
    return bad


def test_show_prints_text_with_control_characters_visible(tmp_path, capsys):
    path = tmp_path / "c.brelm"
    brelm.dump_file({"t": "\x1b[31mred\ttab\x7f"}, path)
    assert main(["show", str(path)]) == 0
    out = capsys.readouterr().out
    assert out == '{\n  t: "\\x1b[31mred\\ttab\\x7f";\n}\n'
    assert "\x1b" not in out


def test_show_numbers_several_values(tmp_path, capsys):
    path = tmp_path / "two.brelm"
    with brelm.Encoder(path) as encoder:
        encoder.encode_many([1, 2])
    assert main(["show", str(path)]) == 0
    assert capsys.readouterr().out == "// value 1 of 2\n1\n// value 2 of 2\n2\n"


def test_verify_one_line_per_file_and_exit_1_when_any_is_damaged(stream, capsys):
    bad = damaged(stream)
    assert main(["verify", str(stream)]) == 0
    assert capsys.readouterr().out == f"{stream}: ok, 1 value\n"
    assert main(["verify", str(stream), str(bad)]) == 1
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"{stream}: ok, 1 value"
    assert lines[1].startswith(f"{bad}: damaged: decode error: Checksum mismatch")
    missing = stream.with_name("missing.brelm")
    assert main(["verify", str(bad), str(missing)]) == 2
    assert capsys.readouterr().out.splitlines()[1] == f"{missing}: No such file or directory"


@pytest.mark.parametrize("cut", [19, 5], ids=["the-trailer", "inside-the-trailer"])
def test_verify_wants_the_whole_trailer(stream, capsys, cut):
    stream.write_bytes(stream.read_bytes()[:-cut])
    assert main(["verify", str(stream)]) == 1
    assert f"{stream}: damaged: " in capsys.readouterr().out


def test_verify_notices_bytes_after_the_trailer(stream, capsys):
    stream.write_bytes(stream.read_bytes() + b"\x00")
    assert main(["verify", str(stream)]) == 1
    assert "1 bytes after the trailer" in capsys.readouterr().out


def test_inspect_lists_blocks_dictionary_values_and_savings(stream, capsys):
    assert main(["inspect", str(stream)]) == 0
    out = capsys.readouterr().out
    assert "dictionary" in out and "data" in out and "trailer" in out
    assert "MISMATCH" not in out
    assert "dictionary of 2 strings" in out
    assert "values: 1" in out
    saved = len(brelm.dumps(RECORD)) - len(stream.read_bytes())
    assert f"de-duplication saved {saved} bytes" in out


def test_inspect_marks_the_damaged_block(stream, capsys):
    assert main(["inspect", str(damaged(stream))]) == 1
    out = capsys.readouterr().out
    assert [line.split()[1] for line in out.splitlines() if "MISMATCH" in line] == ["data", "trailer"]


@pytest.mark.parametrize("via", ["text", "json"])
def test_convert_round_trips_through_text_and_json(stream, tmp_path, via):
    middle = tmp_path / f"r.{'txt' if via == 'text' else via}"
    back = tmp_path / "back.brelm"
    assert main(["convert", str(stream), str(middle)]) == 0
    assert main(["convert", str(middle), str(back), "--dedup"]) == 0
    assert brelm.load_file(back) == RECORD
    if via == "json":
        assert json.loads(middle.read_text()) == RECORD


def test_convert_writes_several_values_to_json_as_one_array(tmp_path, capsys):
    path = tmp_path / "two.brelm"
    with brelm.Encoder(path) as encoder:
        encoder.encode_many([1, "two"])
    assert main(["convert", str(path), str(tmp_path / "two.json")]) == 0
    assert json.loads((tmp_path / "two.json").read_text()) == [1, "two"]
    assert "the 2 values are written as one array" in capsys.readouterr().err


def test_convert_by_flags_through_stdin_and_stdout(stream):
    done = subprocess.run(
        [sys.executable, "-m", "brelm", "convert", "-", "-", "--from", "binary", "--to", "json"],
        input=stream.read_bytes(),
        capture_output=True,
        check=True,
    )
    assert json.loads(done.stdout) == RECORD


@pytest.mark.parametrize(
    "argv, message",
    [
        (["convert", "in.json", "-"], "format of '-'"),
        (["show", "missing.brelm"], "missing.brelm: No such file or directory"),
        (["convert", "in.json", "no/such/folder/out.brelm"], "out.brelm: No such file or directory"),
    ],
)
def test_usage_failures_exit_2_with_one_line(tmp_path, monkeypatch, capsys, argv, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "in.json").write_text("1")
    assert main(argv) == 2
    err = capsys.readouterr().err
    assert message in err and err.count("\n") == 1


@pytest.mark.parametrize(
    "name, content, out, message",
    [
        ("bad.json", b"{", "out.brelm", "JSON error"),
        ("bad.txt", b"[1,,2]", "out.brelm", "parse error: Text parse error at line 1, col 4"),
        ("big.json", b"[18446744073709551616]", "out.brelm", "too large"),
        ("bytes.brelm", brelm.dumps(b"\x00"), "out.json", "cannot write as JSON"),
        ("cut.brelm", brelm.dumps("abc")[:-25], "out.json", "decode error: "),
        ("escape.txt", b"\x1b[31m", "out.brelm", "unexpected character: '\\x1b'"),
    ],
)
def test_bad_data_exits_1_with_one_line(tmp_path, capsys, name, content, out, message):
    path = tmp_path / name
    path.write_bytes(content)
    assert main(["convert", str(path), str(tmp_path / out)]) == 1
    err = capsys.readouterr().err
    assert message in err and err.count("\n") == 1
    assert "\x1b" not in err
    assert not (tmp_path / out).exists()


@pytest.mark.parametrize("argv", [[], ["nope"], ["verify"], ["show", "a", "--indent", "-1"]])
def test_bad_arguments_exit_2(argv, capsys):
    assert main(argv) == 2
    assert "usage:" in capsys.readouterr().err


@pytest.mark.parametrize("command", [[], ["show"], ["verify"], ["convert"], ["inspect"]])
def test_help_on_every_command(command, capsys):
    assert main([*command, "--help"]) == 0
    assert "usage: python -m brelm" in capsys.readouterr().out


def test_runs_as_a_module_without_traceback(tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "brelm", "verify", str(tmp_path / "missing.brelm")],
        capture_output=True,
        text=True,
    )
    assert done.returncode == 2
    assert "Traceback" not in done.stderr


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_bar_only_after_a_second_and_only_on_a_terminal(monkeypatch):
    clock = [100.0]
    monkeypatch.setattr(_progress.time, "monotonic", lambda: clock[0])
    terminal, pipe = Terminal(), io.StringIO()
    with Progress(10, "work", terminal) as bar, Progress(10, "work", pipe) as silent:
        for tracker in (bar, silent):
            tracker.update(5)
        assert terminal.getvalue() == ""
        clock[0] += 1.5
        for tracker in (bar, silent):
            tracker.update(5)
        assert terminal.getvalue() == "\rwork [" + "#" * 15 + "." * 15 + "]  50%"
    assert terminal.getvalue().endswith("\r\x1b[K")
    assert pipe.getvalue() == ""
