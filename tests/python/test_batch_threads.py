"""corvanet_batch on several threads: one shared instance gives every thread
the results of one thread; ids changed by another thread while a call pools
them give an error or a result, never a read outside the table; a long call
is pooled in chunks and stops at Ctrl-C; the shared object exports only its
initialisation entry."""

import json
import mmap
import shutil
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from safetensors.numpy import save_file

import corvanet_batch
from corvanet_batch import BatchEmbedding

ROWS, WIDTH = 3000, 48


@pytest.fixture(scope="module")
def table_dir(tmp_path_factory):
    directory = tmp_path_factory.mktemp("threads")
    table = np.random.default_rng(3).standard_normal((ROWS, WIDTH)).astype(np.float16)
    save_file({"embeddings": table}, str(directory / "model.safetensors"))
    return directory


def test_threads_on_one_instance_match_one_thread(table_dir):
    model = BatchEmbedding(str(table_dir))
    rng = np.random.default_rng(5)
    lengths = rng.integers(0, 30, 4000)
    ids = rng.integers(0, ROWS, int(lengths.sum())).astype(np.uint32)
    offsets = np.concatenate([[0], np.cumsum(lengths)])
    expected = np.asarray(model.embed_flat(ids, offsets)).view(np.uint32)

    results = [None] * 8
    start = threading.Barrier(len(results))

    def work(k):
        start.wait()
        for _ in range(5):
            results[k] = np.asarray(model.embed_flat(ids, offsets)).view(np.uint32).copy()

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(results))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(np.array_equal(result, expected) for result in results)


def test_ids_changed_by_another_thread_never_lead_outside_the_table(table_dir):
    # One thread pools with the interpreter lock released while another keeps
    # turning ids into ones without a row and back: every call either gives
    # vectors or the error of a changed buffer.
    model = BatchEmbedding(str(table_dir))
    ids = np.arange(200_000, dtype=np.uint32) % ROWS
    offsets = np.arange(0, ids.size + 1, 10)
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            ids[::7] = 2**32 - 1
            ids[::7] = 1

    flipper = threading.Thread(target=flip)
    flipper.start()
    outcomes = set()
    try:
        for _ in range(40):
            try:
                model.embed_flat(ids, offsets)
                outcomes.add("pooled")
            except ValueError as error:
                message = str(error)
                assert "has no row" in message or message.startswith("ids changed while they were being pooled")
                outcomes.add("refused")
    finally:
        stop.set()
        flipper.join()
    assert outcomes


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm (binutils)")
def test_only_the_init_function_is_exported():
    done = subprocess.run(["nm", "-D", "--defined-only", corvanet_batch.__file__],
                          capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in done.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_corvanet_batch"]


def test_import_needs_no_numpy():
    script = "import sys, corvanet_batch; sys.exit('numpy' in sys.modules)"
    assert subprocess.run([sys.executable, "-c", script]).returncode == 0


def test_a_call_longer_than_one_chunk_keeps_every_row_in_place(write_model):
    # Pooling releases the interpreter lock per chunk of about 2**28 added
    # elements; 20,000 sequences of 1,000 tokens at width 16 take two.
    rows = np.random.default_rng(9).standard_normal((7, 16)).astype(np.float32)
    model = BatchEmbedding(str(write_model(rows)))
    count, length = 20_000, 1_000
    ids = np.repeat((np.arange(count) % 7).astype(np.uint8), length)
    offsets = np.arange(0, ids.size + 1, length)
    each = np.asarray(model.embed_flat(np.repeat(np.arange(7, dtype=np.uint8), length),
                                       np.arange(0, 7 * length + 1, length))).view(np.uint32)
    result = np.asarray(model.embed_flat(ids, offsets)).view(np.uint32)
    assert np.array_equal(result, each[np.arange(count) % 7])


INTERRUPTED = """
import json, resource, signal, sys
# Started with SIGINT ignored (under nohup, or as a background job), Python
# installs no handler of its own: the signal would then be lost.
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np
import corvanet_batch
model = corvanet_batch.BatchEmbedding(sys.argv[1])
ids, offsets, out = eval(sys.argv[2])
out[...] = -7.25
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
signal.signal(signal.SIGALRM, lambda *_: signal.raise_signal(signal.SIGINT))
signal.setitimer(signal.ITIMER_REAL, 0.05)
try:
    model.embed_flat(ids, offsets, out=out)
    print(json.dumps("finished"))
except KeyboardInterrupt:
    grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak) << 10
    print(json.dumps({"first": float(out.flat[0]) if out.size else None,
                      "last": float(out.flat[-1]) if out.size else None, "grown": grown}))
"""

# One row read again and again, in calls far longer than Ctrl-C may wait.
LONG_CALLS = {
    # 3 * 10**8 IDs to check: the signal lands while they are, and the call
    # stops before anything is written.
    "checking the ids": (4, "np.broadcast_to(np.uint32(1), (3 * 10**8,)), np.arange(0, 3 * 10**8 + 1, 10**5), "
                            "np.empty((3000, 4), np.float32)"),
    # Checked in one piece, then pooled in chunks of sequences: it stops
    # after the first, so the first rows are written and the last are not.
    "pooling sequences": (4, "np.broadcast_to(np.uint32(1), (6 * 10**7,)), np.arange(0, 6 * 10**7 + 1, 20_000), "
                             "np.empty((3000, 4), np.float32)"),
    # One sequence of rows 65,536 wide: it stops within the sequence, whose
    # row then holds a partial sum, not the mean.
    "pooling one long sequence": (65536, "np.broadcast_to(np.uint32(1), (10**5,)), np.array([0, 10**5]), "
                                         "np.empty((1, 65536), np.float32)"),
    # 2.5 * 10**8 offsets of a table of width 0: copying them, 2 GB, stops
    # early, so far less than that is ever touched.
    "copying the offsets": (0, "np.empty(0, np.uint32), np.broadcast_to(np.int64(0), (25 * 10**7 + 1,)), "
                               "np.empty((25 * 10**7, 0), np.float32)"),
}


@pytest.mark.serial  # a call of up to 2 GB: the memory judgement may refuse it beside other tests
@pytest.mark.parametrize("case", LONG_CALLS)
def test_ctrl_c_stops_a_long_call(write_model, case):
    width, arguments = LONG_CALLS[case]
    directory = write_model(np.ones((2, width), np.float32), name=f"w{width}")
    done = subprocess.run([sys.executable, "-c", INTERRUPTED, str(directory), arguments], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    state = json.loads(done.stdout)
    assert state != "finished"
    if case == "checking the ids":
        assert (state["first"], state["last"]) == (-7.25, -7.25)
    elif case == "pooling sequences":
        assert (state["first"], state["last"]) == (0.5, -7.25)
    elif case == "pooling one long sequence":
        assert state["first"] not in (-7.25, 1 / 256), state
    else:
        assert state["grown"] < 1 << 30, state


# Flips the first ID of a shared page between a valid and an invalid value
# until killed (or a minute has passed), after raising a flag beside it.
FLIPPER = """
import mmap, sys, time
with open(sys.argv[1], "r+b") as f:
    page = memoryview(mmap.mmap(f.fileno(), mmap.PAGESIZE)).cast("I")
page[1] = 1
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    for _ in range(10_000):
        page[0] = 1
        page[0] = 9
"""


def test_invalid_id_message_names_the_value_that_failed(write_model, tmp_path):
    # Another process flips an ID between a valid and an invalid one as fast
    # as it can, in a page both processes map. A refused call must name the
    # value it found invalid, never the valid one it could read later. The
    # calls go on until enough of them were refused, however the processes
    # are scheduled.
    model = BatchEmbedding(str(write_model(np.ones((6, 3), np.float32))))
    page_file = tmp_path / "ids"
    page_file.write_bytes(bytes(mmap.PAGESIZE))
    with open(page_file, "r+b") as f:
        shared = mmap.mmap(f.fileno(), mmap.PAGESIZE)
    ids = np.frombuffer(shared, np.uint32, count=1)
    started = np.frombuffer(shared, np.uint32, count=1, offset=4)
    offsets = np.array([0, 1])
    refused = "sequence 0, position 0: token ID 9 has no row: the table has 6 rows"
    changed = "ids changed while they were being pooled: sequence 0 now holds a token ID without a row"
    flipper = subprocess.Popen([sys.executable, "-c", FLIPPER, str(page_file)])
    named: dict[str, int] = {}
    try:
        deadline = time.monotonic() + 60
        while started[0] == 0 and flipper.poll() is None and time.monotonic() < deadline:
            time.sleep(0.001)
        assert started[0] == 1, "the flipping process did not start"
        while named.get(refused, 0) < 200 and time.monotonic() < deadline:
            for _ in range(1_000):
                try:
                    model.embed_flat(ids, offsets)
                except ValueError as e:
                    named[str(e)] = named.get(str(e), 0) + 1
    finally:
        flipper.kill()
        flipper.wait()
    assert set(named) <= {refused, changed}, named
    assert named.get(refused, 0) >= 200, named
