"""`encode_to_file` and `decode_from_file`: whole files, their failures, and
what a refused call leaves on disk."""

import contextlib
import faulthandler
import os
import pathlib
import signal
import stat
import threading
import time

import pytest

import _brelm_native as b
from conftest import HEADER, load_corpus, nested_lists, same


@pytest.mark.parametrize(
    "value",
    [None, 0, -1, "é", b"\x00", [1, [2]], {"a": {"b": []}}, [None] * 10_000],
    ids=["none", "zero", "neg", "text", "bytes", "nested", "object", "long"],
)
def test_round_trip_matches_encode(tmp_path, value):
    path = tmp_path / "v.brelm"
    assert b.encode_to_file(value, str(path)) is None
    assert path.read_bytes() == b.encode(value)
    assert same(b.decode_from_file(str(path)), b.decode(b.encode(value)))


def test_round_trip_of_a_corpus(tmp_path):
    obj = load_corpus("api_records")
    path = tmp_path / "api_records.brelm"
    b.encode_to_file(obj=obj, path=str(path))
    assert same(b.decode_from_file(path=str(path)), obj)


def test_multi_value_file_reads_as_list(tmp_path):
    enc = b.Encoder()
    enc.encode(1)
    enc.encode("two")
    path = tmp_path / "multi.brelm"
    path.write_bytes(enc.finish())
    assert b.decode_from_file(str(path)) == [1, "two"]


@pytest.mark.parametrize("contents", [b"", HEADER], ids=["empty", "header-only"])
def test_files_without_a_trailer_were_cut(tmp_path, contents):
    path = tmp_path / "f"
    path.write_bytes(contents)
    with pytest.raises(RuntimeError) as info:
        b.decode_from_file(str(path))
    assert str(info.value) == f"decode error: Unexpected end of input at offset {len(contents)}"


def test_file_without_values(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b.Encoder().finish())
    assert b.decode_from_file(str(path)) == []


def test_damaged_file_is_a_decode_error(tmp_path):
    path = tmp_path / "bad"
    path.write_bytes(b"definitely not a stream")
    with pytest.raises(RuntimeError) as info:
        b.decode_from_file(str(path))
    assert str(info.value) == "decode error: Invalid magic bytes in file header: expected BRELMv1"


def test_longer_existing_file_is_truncated(tmp_path):
    path = tmp_path / "old"
    path.write_bytes(b"\xff" * 10_000)
    b.encode_to_file(1, str(path))
    assert path.read_bytes() == b.encode(1)


def test_new_file_mode_follows_umask(tmp_path):
    old = os.umask(0o027)
    try:
        b.encode_to_file(1, str(tmp_path / "m"))
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tmp_path / "m").st_mode) == 0o640


def test_relative_paths_and_tilde_are_taken_literally(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "~").mkdir()
    b.encode_to_file([1], "~/rel.brelm")
    assert (tmp_path / "~" / "rel.brelm").read_bytes() == b.encode([1])
    assert b.decode_from_file("~/rel.brelm") == [1]


def self_list():
    x = []
    x.append(x)
    return x


@pytest.mark.parametrize(
    "obj, exc",
    [
        (object(), TypeError),
        ({1: 2}, TypeError),
        (2**64, OverflowError),
        ("\ud800", UnicodeEncodeError),
        (nested_lists(129), RuntimeError),
        (self_list(), RecursionError),
    ],
    ids=["object", "key", "overflow", "surrogate", "too-deep", "self-containing"],
)
def test_refused_object_leaves_existing_file_unchanged(tmp_path, obj, exc):
    path = tmp_path / "keep"
    path.write_bytes(b"previous contents")
    with pytest.raises(exc):
        b.encode_to_file(obj, str(path))
    assert path.read_bytes() == b"previous contents"


def test_refused_object_creates_no_file(tmp_path):
    path = tmp_path / "never"
    with pytest.raises(TypeError, match="^cannot convert object to Brelm value$"):
        b.encode_to_file(object(), str(path))
    assert not path.exists()


def finish_to_file(path):
    b.Encoder().finish_to_file(path)


FILE_USERS = {
    "encode_to_file": lambda p: b.encode_to_file(1, p),
    "decode_from_file": b.decode_from_file,
    "finish_to_file": finish_to_file,
}


@pytest.mark.parametrize("user", FILE_USERS)
@pytest.mark.parametrize(
    "path, type_name",
    [(pathlib.Path("x"), "PosixPath"), (b"x", "bytes"), (3, "int")],
    ids=["PosixPath", "bytes", "int"],
)
def test_path_must_be_str(user, path, type_name):
    with pytest.raises(TypeError) as info:
        FILE_USERS[user](path)
    assert str(info.value) == f"argument 'path': '{type_name}' object is not an instance of 'str'"


@pytest.mark.parametrize("user", FILE_USERS)
def test_nul_in_path_is_refused_before_the_system(tmp_path, user):
    with pytest.raises(OSError) as info:
        FILE_USERS[user](str(tmp_path / "a\x00b"))
    assert type(info.value) is OSError
    assert info.value.args == ("file name contained an unexpected NUL byte",)
    assert list(tmp_path.iterdir()) == []


NOT_FOUND = "No such file or directory (os error 2)"

# (function, path under a scratch directory that holds a file "plain", or an
# absolute path; exception type; message)
SYSTEM_FAILURES = {
    "read-missing": ("decode_from_file", "missing", FileNotFoundError, NOT_FOUND),
    "read-empty-path": ("decode_from_file", None, FileNotFoundError, NOT_FOUND),
    "write-missing-parent": ("encode_to_file", "missing/x", FileNotFoundError, NOT_FOUND),
    "finish-missing-parent": ("finish_to_file", "missing/x", FileNotFoundError, NOT_FOUND),
    "read-directory": ("decode_from_file", ".", IsADirectoryError, "Is a directory (os error 21)"),
    "write-directory": ("encode_to_file", ".", IsADirectoryError, "Is a directory (os error 21)"),
    "read-through-file": (
        "decode_from_file",
        "plain/x",
        NotADirectoryError,
        "Not a directory (os error 20)",
    ),
    "write-through-file": (
        "encode_to_file",
        "plain/x",
        NotADirectoryError,
        "Not a directory (os error 20)",
    ),
    "write-fails": ("encode_to_file", "/dev/full", OSError, "No space left on device (os error 28)"),
    "finish-write-fails": (
        "finish_to_file",
        "/dev/full",
        OSError,
        "No space left on device (os error 28)",
    ),
}


@pytest.mark.parametrize("case", SYSTEM_FAILURES)
def test_system_failures_raise_the_oserror_family(tmp_path, case):
    user, relative, exc, message = SYSTEM_FAILURES[case]
    (tmp_path / "plain").write_bytes(b"")
    path = "" if relative is None else str(tmp_path / relative)
    with pytest.raises(OSError) as info:
        FILE_USERS[user](path)
    assert type(info.value) is exc
    # One plain argument: no errno or filename attributes.
    assert info.value.args == (message,)
    assert info.value.errno is None
    assert info.value.filename is None


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind root")
def test_permission_denied(tmp_path):
    path = tmp_path / "locked"
    path.write_bytes(b.encode(1))
    path.chmod(0)
    with pytest.raises(PermissionError, match=r"^Permission denied \(os error 13\)$"):
        b.decode_from_file(str(path))


@pytest.fixture
def watchdog():
    # A call that blocks with the interpreter lock held would hang the run:
    # end the process with a traceback instead.
    faulthandler.dump_traceback_later(60, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def test_writer_thread_feeds_a_fifo_being_read(tmp_path, watchdog):
    # A pipe reports no size, so the read runs without a size hint and spans
    # many chunks; the writer runs only while the reader waits detached.
    value = ["x" * 1000] * 300
    data = b.encode(value)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)

    def feed():
        with open(fifo, "wb") as pipe:
            for start in range(0, len(data), 4096):
                pipe.write(data[start : start + 4096])
                pipe.flush()

    writer = threading.Thread(target=feed)
    writer.start()
    try:
        assert b.decode_from_file(str(fifo)) == value
    finally:
        writer.join()


@contextlib.contextmanager
def interrupted_until_done():
    """Sends SIGINT to the main thread until the block ends; only the first
    one raises KeyboardInterrupt, and it can come only from the call."""
    raised = []

    def on_sigint(signum, frame):
        if not raised:
            raised.append(signum)
            raise KeyboardInterrupt

    done = threading.Event()
    main = threading.main_thread().ident

    def ticker():
        while not done.wait(0.05):
            signal.pthread_kill(main, signal.SIGINT)

    previous = signal.signal(signal.SIGINT, on_sigint)
    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        yield
    finally:
        done.set()
        thread.join()
        signal.signal(signal.SIGINT, previous)


def blocked_fifo(tmp_path):
    fifo = tmp_path / "blocked"
    os.mkfifo(fifo)
    return str(fifo)


@pytest.mark.parametrize("user", FILE_USERS)
def test_ctrl_c_ends_a_call_blocked_on_a_fifo(tmp_path, watchdog, user):
    # Opening a FIFO with nobody at the other end blocks until a signal.
    fifo = blocked_fifo(tmp_path)
    with pytest.raises(KeyboardInterrupt), interrupted_until_done():
        FILE_USERS[user](fifo)


def test_interrupted_finish_to_file_keeps_the_encoder_open(tmp_path, watchdog):
    enc = b.Encoder()
    enc.encode([1, "two"])
    with pytest.raises(KeyboardInterrupt), interrupted_until_done():
        enc.finish_to_file(blocked_fifo(tmp_path))
    assert b.decode(enc.finish()) == [1, "two"]


def test_signal_handlers_that_return_let_the_call_go_on(tmp_path, watchdog):
    calls = []
    previous = signal.signal(signal.SIGUSR1, lambda *_: calls.append(1))
    fifo = blocked_fifo(tmp_path)
    data = b.encode({"k": "v"})

    def feed():
        for _ in range(3):
            time.sleep(0.05)
            signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
        with open(fifo, "wb") as pipe:
            pipe.write(data)

    writer = threading.Thread(target=feed)
    writer.start()
    try:
        assert b.decode_from_file(fifo) == {"k": "v"}
    finally:
        writer.join()
        signal.signal(signal.SIGUSR1, previous)
    assert calls == [1, 1, 1]
