"""Long-running use: a loop of construction, first-call loads, failing and
succeeding calls keeps resident memory flat and leaves the reference counts
of the arguments alone; eight threads hammering one shared instance, or one
instance each, get only bit-identical results or "Already borrowed"."""

import ctypes
import gc
import os
import sys
import threading
import time

import numpy as np
import pytest
from safetensors.numpy import save_file

import corvanet_py
from helpers import bits

SANITIZED = os.environ.get("CORVANET_SANITIZED") == "1"
ROWS, WIDTH = 2000, 64
OUT_OF_RANGE = 10**6  # row starts far beyond the table
ROUNDS = 3000


@pytest.fixture(scope="module")
def table_dir(tmp_path_factory):
    """An F16 table, so rows go through decoding and the row cache."""
    directory = tmp_path_factory.mktemp("stress")
    rng = np.random.default_rng(7)
    table = rng.standard_normal((ROWS, WIDTH)).astype(np.float16)
    save_file({"embeddings": table}, str(directory / "model.safetensors"))
    return directory


class SlowIndex:
    """A token that lets other threads run while it is converted."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        time.sleep(0)
        return self.value


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
        "keepcost")]


def malloc_in_use():
    """Bytes handed out by the C allocator: exact, unlike resident memory."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = _Mallinfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# -- leaks -----------------------------------------------------------------------

@pytest.mark.serial  # measures resident memory
def test_leak_loop_keeps_memory_and_refcounts_flat(table_dir, tmp_path):
    model_dir = str(table_dir)
    broken_dir = tmp_path / "broken"
    broken_dir.mkdir()
    (broken_dir / "model.safetensors").write_bytes(b"\x10" + bytes(7) + b'{"a": [1, 2}' + bytes(200))
    broken = str(broken_dir)
    missing = str(tmp_path / "missing")

    tokens = list(range(0, 2 * 64, 2))                 # 64 distinct rows per new instance
    slow = [SlowIndex(t) for t in (5, 6, 5)]
    float_item = [1, float("1.5")]
    negative = [1, -1]
    too_big = [2**64]
    text = "abc"
    out_of_range = [3, OUT_OF_RANGE]
    arguments = [model_dir, broken, missing, tokens, slow, *slow, float_item, float_item[1],
                 negative, too_big, too_big[0], text, out_of_range]
    long_lived = corvanet_py.StaticEmbedding(model_dir)
    expected = bits(long_lived.embed_tokens(tokens))

    def failure(call, *args):
        # Only the name leaves: a kept exception would hold this frame, and
        # with it the instance, until the cyclic collector ran.
        try:
            call(*args)
        except BaseException as e:
            return type(e).__name__
        return None

    def one_round():
        model = corvanet_py.StaticEmbedding(model_dir, normalize=False)
        model.embed_tokens(tokens)                     # reads the file, fills a new cache
        model.embed_tokens(slow)
        assert [failure(model.embed_tokens, bad) for bad in (float_item, negative, too_big, text)] == [
            "TypeError", "OverflowError", "OverflowError", "TypeError"]
        assert failure(model.embed_tokens, out_of_range) == "InternalFailure"
        assert failure(corvanet_py.StaticEmbedding(broken).embed_tokens, tokens) == "RuntimeError"
        assert failure(corvanet_py.StaticEmbedding, missing) == "ValueError"
        for _ in range(10):
            failure(model.embed_tokens, float_item)
            failure(model.embed_tokens, too_big)
        assert bits(long_lived.embed_tokens(tokens)) == expected

    for _ in range(200):                               # warm up allocator and caches
        one_round()
    gc.collect()
    counts = [sys.getrefcount(a) for a in arguments]
    before = resident_bytes(), malloc_in_use()
    for _ in range(ROUNDS):
        one_round()
    gc.collect()
    grown = resident_bytes() - before[0], malloc_in_use() - before[1]
    assert [sys.getrefcount(a) for a in arguments] == counts
    if not SANITIZED:  # the sanitizer's allocator keeps freed memory on purpose
        # One lost tensor copy per round would be 750 MiB, one lost row 750
        # KiB, one lost message of a failed call several MiB.
        print(f"over {ROUNDS} rounds: resident {grown[0]:+} bytes, allocated {grown[1]:+} bytes")
        assert grown[0] < 512 * 1024, f"resident memory grew by {grown[0]} bytes"
        assert grown[1] < 64 * 1024, f"allocated memory grew by {grown[1]} bytes"


# -- threads ---------------------------------------------------------------------

THREADS = 8
CALLS = 600
PATTERNS = [
    [1, 2, 3],
    [SlowIndex(7), 8, SlowIndex(7)],
    [SlowIndex(t) for t in range(100, 116)],
    [ROWS - 1, 0, SlowIndex(ROWS - 1)],
    list(range(40)),
]
FAILING = [SlowIndex(4), OUT_OF_RANGE]


def reference(table_dir):
    model = corvanet_py.StaticEmbedding(str(table_dir))
    return [bits(model.embed_tokens(p)) for p in PATTERNS]


def failing_message():
    start = OUT_OF_RANGE * WIDTH * 2
    return f"range start index {start} out of range for slice of length {ROWS * WIDTH * 2}"


def hammer(models, expected):
    """Runs THREADS threads; thread i makes CALLS calls on models[i % len(models)],
    every 25th one failing. A call refused with "Already borrowed" is retried
    after letting the other threads run. Returns per thread (calls that gave
    the expected result or error, refusals, anything else)."""
    barrier = threading.Barrier(THREADS)
    report = [None] * THREADS

    def call(model, k, p):
        if k % 25 == 24:
            try:
                model.embed_tokens(FAILING)
            except BaseException as e:
                if type(e).__name__ == "InternalFailure":
                    return "good" if str(e) == failing_message() else ("InternalFailure", str(e))
                raise
            return ("failing call succeeded",)
        result = bits(model.embed_tokens(PATTERNS[p]))
        return "good" if result == expected[p] else ("different result", p)

    def run(i):
        model = models[i % len(models)]
        good = borrowed = 0
        problems = []
        barrier.wait()
        for k in range(CALLS):
            p = (i + k) % len(PATTERNS)
            while True:
                try:
                    outcome = call(model, k, p)
                except RuntimeError as e:
                    if str(e) != "Already borrowed":
                        outcome = ("RuntimeError", str(e))
                    elif borrowed < 100 * CALLS:
                        borrowed += 1
                        time.sleep(0)
                        continue
                    else:
                        outcome = ("refused for ever",)
                except BaseException as e:
                    outcome = (type(e).__name__, str(e))
                break
            if outcome == "good":
                good += 1
            else:
                problems.append(outcome)
        report[i] = (good, borrowed, problems)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=run, args=(i,)) for i in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    return report


def test_threads_share_one_instance(table_dir):
    expected = reference(table_dir)
    shared = corvanet_py.StaticEmbedding(str(table_dir))  # loaded by whichever thread is first
    report = hammer([shared], expected)
    assert [(good, problems) for good, _, problems in report] == [(CALLS, [])] * THREADS
    # Conversions let other threads in, so some calls must have been refused.
    assert sum(borrowed for _, borrowed, _ in report) > 0
    assert [bits(shared.embed_tokens(p)) for p in PATTERNS] == expected


def test_threads_with_one_instance_each(table_dir):
    expected = reference(table_dir)
    models = [corvanet_py.StaticEmbedding(str(table_dir)) for _ in range(THREADS)]
    report = hammer(models, expected)
    assert report == [(CALLS, 0, [])] * THREADS
