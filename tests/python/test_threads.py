"""Many threads using the module at once: results stay exact and nothing is
shared between calls or instances."""

import threading

import _brelm_native as b
from conftest import CORPORA, load_corpus

THREADS = 8


def parallel(body):
    """Runs body(index) on every thread, all released together."""
    start = threading.Barrier(THREADS)
    failures = []

    def run(index):
        start.wait()
        try:
            body(index)
        except BaseException as error:  # reported below, with its thread
            failures.append((index, error))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_functions_and_fresh_instances_in_parallel():
    documents = [load_corpus(name) for name in CORPORA[:3]]
    expected = [b.encode(doc) for doc in documents]

    def body(index):
        for _ in range(3):
            for doc, data in zip(documents, expected):
                assert b.encode(doc) == data
                assert b.decode(data) == doc
                enc = b.Encoder()
                enc.enable_dedup()
                enc.encode(doc)
                enc.encode(index)
                assert b.BrelmDecoder(enc.finish()).decode_all() == [doc, index]
                assert b.parse_text(b.pretty_print(doc)) == doc

    parallel(body)


def test_one_encoder_shared_by_threads_keeps_every_value_whole():
    # Calls on one instance never interleave: each value lands whole.
    enc = b.Encoder()
    enc.enable_dedup()
    values = {i: [f"thread {i}", list(range(i * 10, i * 10 + 50))] for i in range(THREADS)}

    def body(index):
        for _ in range(200):
            enc.encode(values[index])

    parallel(body)
    decoded = b.decode(enc.finish())
    assert len(decoded) == THREADS * 200
    assert all(v == values[int(v[0].split()[1])] for v in decoded)
