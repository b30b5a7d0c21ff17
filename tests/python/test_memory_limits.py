"""Calls whose memory would pass what the process can get are refused with
MemoryError (or the out-of-memory LoadError) before the allocation, both
under an address-space limit and under a cgroup's memory limit, where the
kernel would otherwise kill the process; and memory that a call does take
follows what it needs, measured as the kernel counts it. Every limited case
runs in a child process, so a kill shows as a signal."""

import json
import resource
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from safetensors.numpy import save_file

import corvanet_py
from cgroup import run_limited
from helpers import limits_address_space

# serial: memory limits, address space and cgroup
pytestmark = pytest.mark.serial

# Runs in the child: optionally limits the address space to its size now
# plus HEADROOM bytes, then runs the statement and prints the outcome and
# the growth of the peak resident size meanwhile.
CHILD = textwrap.dedent("""
    import json, resource, sys
    directory, headroom, statement = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
    import numpy as np
    import corvanet_py, corvanet_batch
    if headroom is not None:
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + headroom, resource.RLIM_INFINITY))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        exec(statement)
        outcome = ["ok", ""]
    except BaseException as e:
        outcome = [type(e).__name__, str(e)]
    grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak) * 1024
    print(json.dumps(outcome + [grown]), flush=True)
""")


def child_args(directory, statement, headroom=None):
    return [sys.executable, "-c", CHILD, str(directory), json.dumps(headroom), statement]


def outcome_of(proc, with_growth=False):
    """(exception name or "ok", message), and the peak's growth if asked."""
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    kind, message, grown = json.loads(proc.stdout.splitlines()[-1])
    return (kind, message, grown) if with_growth else (kind, message)


def limited(directory, statement, cgroup_limit):
    """The outcome of statement in a child under a cgroup limit of that many bytes."""
    return outcome_of(run_limited(child_args(directory, statement), cgroup_limit, capture_output=True, text=True,
                                  timeout=300, stdin=subprocess.DEVNULL))


def address_limited(directory, statement, headroom):
    return outcome_of(subprocess.run(child_args(directory, statement, headroom), capture_output=True, text=True,
                                     timeout=300, stdin=subprocess.DEVNULL))


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


@pytest.fixture(scope="module")
def width_one_table(tmp_path_factory):
    """2**25 rows of one U8 element: 32 MiB stored, 128 MiB decoded, and an
    index of 8 bytes a slot on top for as many distinct tokens."""
    directory = tmp_path_factory.mktemp("width-one")
    save_file({"e": (np.arange(2**25) % 251).astype(np.uint8).reshape(-1, 1)}, str(directory / "model.safetensors"))
    return directory


# The cache's rows and index together, with the IDs of the call, need more
# than this; the process itself well under it.
CACHE_LIMIT = 700 << 20
EVERY_ROW = "corvanet_py.StaticEmbedding(sys.argv[1]).embed_tokens(range(2**25))"


@pytest.mark.not_emulated
def test_cache_growth_beyond_a_cgroup_limit_is_a_memory_error(width_one_table):
    assert limited(width_one_table, EVERY_ROW, CACHE_LIMIT) == ("MemoryError", "")


@limits_address_space
def test_cache_growth_beyond_the_address_space_is_a_memory_error(width_one_table):
    assert address_limited(width_one_table, EVERY_ROW, CACHE_LIMIT) == ("MemoryError", "")


def test_cache_memory_follows_the_distinct_tokens(write_model):
    # 20,000 rows of 1,024 F16 elements: one decoded row is 4 KiB, a row for
    # every token of the call would be 78 MiB.
    model = corvanet_py.StaticEmbedding(str(write_model(np.ones((20_000, 1024), np.float16))), normalize=False)
    model.embed_tokens([0])  # reads the table
    before = resident_bytes()
    assert model.embed_tokens([7] * 20_000) == [1.0] * 1024
    assert resident_bytes() - before < 4 << 20


OUT_OF_MEMORY = "IO Error: out of memory. Details: out of memory"


@pytest.fixture(scope="module")
def many_containers(tmp_path_factory):
    """A 250 MB header of 83 million empty arrays before a valid entry: the
    header fits, but counting its containers takes 332 MB more (and 512 MiB
    of room by doubling), and its parse several times that."""
    directory = tmp_path_factory.mktemp("containers")
    count = 83_000_000
    text = b'{"a": [' + b"[]," * (count - 1) + b'[]], "e": ["F32", [2, 3], [0, 24]]}'
    with open(directory / "model.safetensors", "wb") as f:
        f.write(len(text).to_bytes(8, "little") + text + bytes(24))
    return directory


@pytest.mark.not_emulated
@pytest.mark.parametrize(("statement", "outcome"), [
    ("corvanet_py.StaticEmbedding(sys.argv[1]).embed_tokens([0])", ("RuntimeError", OUT_OF_MEMORY)),
    ("corvanet_batch.BatchEmbedding(sys.argv[1])",
     ("MemoryError", "{}/model.safetensors: reading it needs more memory than this process can get now")),
], ids=["corvanet_py", "corvanet_batch"])
def test_header_parse_beyond_a_cgroup_limit_is_an_out_of_memory_error(many_containers, statement, outcome):
    kind, message = outcome
    assert limited(many_containers, statement, 700 << 20) == (kind, message.format(many_containers))


@pytest.mark.not_emulated
def test_reclaimable_page_cache_counts_as_room(tmp_path, write_model):
    # The child fills most of its cgroup with clean page cache of its own,
    # then loads a table that fits only once the kernel reclaims some: the
    # load must not be refused, and the kernel reclaims instead of killing.
    directory = write_model(np.ones((50_000, 1000), np.float32))  # 200 MB
    fill = tmp_path / "cache-fill"
    statement = textwrap.dedent(f"""
        import os
        with open({str(fill)!r}, "wb") as f:
            for _ in range(400):
                f.write(bytes(1 << 20))
            f.flush()
            os.fsync(f.fileno())
        assert corvanet_batch.BatchEmbedding(sys.argv[1]).rows == 50_000
        assert corvanet_py.StaticEmbedding(sys.argv[1]).embed_tokens([3])[0] > 0
    """)
    assert limited(directory, statement, 600 << 20) == ("ok", "")


def test_a_result_that_cannot_be_had_is_refused_before_the_offsets_are_copied(write_model):
    # 4 * 10**8 empty sequences (a stride-0 view of 3.2 GB of offsets) of
    # 1,000-wide rows: a 1.6 TB result, known from the number of offsets.
    directory = write_model(np.ones((2, 1000), np.float32))
    statement = ("corvanet_batch.BatchEmbedding(sys.argv[1]).embed_flat(np.empty(0, np.uint32), "
                 "np.broadcast_to(np.int64(0), (4 * 10**8 + 1,)))")
    proc = subprocess.run(child_args(directory, statement), capture_output=True, text=True, timeout=300,
                          stdin=subprocess.DEVNULL)
    kind, message, grown = outcome_of(proc, with_growth=True)
    assert (kind, message) == ("MemoryError", "")
    assert grown < 64 << 20


@limits_address_space
def test_freed_results_kept_for_reuse_are_given_back_before_a_refusal(write_model):
    # A 700 MiB result freed is kept (its pages given back lazily) and still
    # holds address space; a 900 MiB call under a limit of 1.2 GiB more than
    # the process fits only once that block is unmapped.
    directory = write_model(np.ones((2, 1024), np.float32))
    statement = textwrap.dedent("""
        model = corvanet_batch.BatchEmbedding(sys.argv[1])
        def call(mib):
            rows = (mib << 20) // 4096
            return model.embed_flat(np.zeros(rows, np.uint32), np.arange(rows + 1, dtype=np.int64))
        first = call(700)
        del first
        assert memoryview(call(900)).shape == ((900 << 20) // 4096, 1024)
    """)
    assert address_limited(directory, statement, 1200 << 20) == ("ok", "")


@limits_address_space
def test_the_words_handed_to_the_encoder_are_judged_before_the_list_is_made(tmp_path):
    # Two million new words: the cache's own tables fit, but the list of
    # them as str objects and what a tokenizer makes of them would not.
    statement = textwrap.dedent("""
        asked = []
        cache = corvanet_batch.WordCache(" ")
        try:
            cache.tokenize([" ".join(map(str, range(2_000_000)))], lambda words: asked.append(len(words)))
        finally:
            assert asked == [] and cache.entries == 0
    """)
    assert address_limited(tmp_path, statement, 400 << 20) == ("MemoryError", "")
