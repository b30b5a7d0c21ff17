"""Weights files that are not regular files, and sizes beyond the memory the
process can get. Each case runs in a child process with a time limit, so a
call that blocks or an out-of-memory kill shows as a failed child rather than
a hung suite; sizes are judged under an address-space limit."""

import json
import os
import socket
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from safetensors.numpy import save_file

from helpers import limits_address_space

NOT_REGULAR = "IO Error: invalid input parameter. Details: the weights file is not a regular file"
OUT_OF_MEMORY = "IO Error: out of memory. Details: out of memory"
IS_A_DIRECTORY = "IO Error: is a directory. Details: Is a directory (os error 21)"
ROWS = np.arange(6, dtype=np.float32).reshape(2, 3)

# Runs in the child: limits the address space to what it uses now plus
# HEADROOM bytes (unless HEADROOM is None), then calls embed_tokens and
# reports each outcome with the growth of the peak resident size.
CHILD = textwrap.dedent("""
    import json, resource, sys, time
    directory, headroom, calls = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
    import corvanet_py
    if headroom is not None:
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + headroom, resource.RLIM_INFINITY))
    model = corvanet_py.StaticEmbedding(directory, normalize=False)
    for tokens in calls:
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            outcome = ["ok", model.embed_tokens(tokens)]
        except BaseException as e:
            outcome = [type(e).__name__, str(e)]
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak
        print(json.dumps(outcome + [grown * 1024]), flush=True)
""")


def run_child(directory, calls, headroom=None):
    """[(kind, message or value, peak growth in bytes)] for each call."""
    proc = subprocess.run([sys.executable, "-c", CHILD, str(directory), json.dumps(headroom), json.dumps(calls)],
                          capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return [tuple(json.loads(line)) for line in proc.stdout.splitlines()]


def weights(header, data=b""):
    text = json.dumps(header).encode()
    return struct.pack("<Q", len(text)) + text + data


@pytest.fixture
def valid_bytes(tmp_path):
    save_file({"e": ROWS}, str(tmp_path / "valid.safetensors"))
    return (tmp_path / "valid.safetensors").read_bytes()


# -- special files -------------------------------------------------------------

def make_fifo(path):
    os.mkfifo(path)


def make_zero_link(path):
    os.symlink("/dev/zero", path)


def make_directory(path):
    os.mkdir(path)


def make_socket(path):
    # Bound and left so: the file stays after the socket is closed.
    with socket.socket(socket.AF_UNIX) as listener:
        listener.bind(str(path))


@pytest.mark.parametrize("make, message", [
    (make_fifo, NOT_REGULAR),          # no writer: opening must not wait for one
    (make_zero_link, NOT_REGULAR),     # endless, with no size
    (make_directory, IS_A_DIRECTORY),  # opens; the first read fails
    (make_socket, NOT_REGULAR),        # its open fails (ENXIO): the path's status decides
], ids=["fifo without writer", "symlink to /dev/zero", "directory", "unix socket"])
def test_special_weights_files(tmp_path, make, message):
    make(tmp_path / "model.safetensors")
    assert [r[:2] for r in run_child(tmp_path, [[0], [0]])] == [("RuntimeError", message)] * 2


def test_fifo_with_a_writer_is_refused_without_reading(tmp_path, valid_bytes):
    fifo = tmp_path / "model.safetensors"
    os.mkfifo(fifo)
    writer = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)  # holds the FIFO open for writing
    try:
        os.write(writer, valid_bytes[:4096])
        assert [r[:2] for r in run_child(tmp_path, [[0]])] == [("RuntimeError", NOT_REGULAR)]
    finally:
        os.close(writer)


def test_special_file_replaced_by_a_valid_one_loads(tmp_path, valid_bytes):
    os.symlink("/dev/zero", tmp_path / "model.safetensors")
    code = textwrap.dedent(f"""
        import corvanet_py, os
        m = corvanet_py.StaticEmbedding({str(tmp_path)!r}, normalize=False)
        try:
            m.embed_tokens([1])
        except RuntimeError as e:
            print(e)
        os.remove({str(tmp_path / "model.safetensors")!r})
        with open({str(tmp_path / "model.safetensors")!r}, "wb") as f:
            f.write(bytes.fromhex({valid_bytes.hex()!r}))
        print(m.embed_tokens([1]))
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.stdout.splitlines() == [NOT_REGULAR, str([float(x) for x in ROWS[1]])]


# -- memory --------------------------------------------------------------------

HEADROOM = 3 << 30


@limits_address_space
def test_result_beyond_obtainable_memory_is_refused_up_front(tmp_path):
    # 50 bytes on disk; the empty call's result would be 600 million floats.
    (tmp_path / "model.safetensors").write_bytes(weights({"e": ["F32", [1, 600000000], [0, 4]]}, b"\0" * 4))
    outcomes = run_child(tmp_path, [[], []], headroom=HEADROOM)
    assert [o[:2] for o in outcomes] == [("MemoryError", "")] * 2
    # Refused before anything of that size was touched.
    assert all(grown < 64 << 20 for _, _, grown in outcomes), outcomes


@limits_address_space
def test_tensor_beyond_obtainable_memory_is_an_out_of_memory_load_error(tmp_path, valid_bytes):
    tensor = 5 << 30  # more than the headroom; a hole in a sparse file
    header = weights({"e": {"dtype": "F32", "shape": [2, 3], "data_offsets": [0, tensor]}})
    path = tmp_path / "model.safetensors"
    path.write_bytes(header)
    os.truncate(path, len(header) + tensor)
    outcomes = run_child(tmp_path, [[0], [0]], headroom=HEADROOM)
    assert [o[:2] for o in outcomes] == [("RuntimeError", OUT_OF_MEMORY)] * 2
    assert all(grown < 64 << 20 for _, _, grown in outcomes), outcomes


@limits_address_space
def test_instance_loads_once_the_file_fits(tmp_path, valid_bytes):
    """After a refused load the same instance reads the file again."""
    tensor = 5 << 30
    header = weights({"e": {"dtype": "F32", "shape": [2, 3], "data_offsets": [0, tensor]}})
    path = tmp_path / "model.safetensors"
    code = textwrap.dedent(f"""
        import corvanet_py, os, resource
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + {HEADROOM}, resource.RLIM_INFINITY))
        m = corvanet_py.StaticEmbedding({str(tmp_path)!r}, normalize=False)
        try:
            m.embed_tokens([1])
        except RuntimeError as e:
            print(e)
        with open({str(path)!r}, "wb") as f:
            f.write(bytes.fromhex({valid_bytes.hex()!r}))
        print(m.embed_tokens([1]))
    """)
    path.write_bytes(header)
    os.truncate(path, len(header) + tensor)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.stdout.splitlines() == [OUT_OF_MEMORY, str([float(x) for x in ROWS[1]])], proc.stderr


@limits_address_space
def test_header_whose_parse_would_not_fit_is_an_out_of_memory_load_error(tmp_path):
    # 40 MB of header that the reader accepts, whose parsed form (a value
    # per item) would take several times that.
    items = 20_000_000
    text = b'{"__metadata__": [' + b"0," * (items - 1) + b'0], "e": ["F32", [2, 3], [0, 24]]}'
    (tmp_path / "model.safetensors").write_bytes(struct.pack("<Q", len(text)) + text + ROWS.tobytes())
    outcomes = run_child(tmp_path, [[1]], headroom=256 << 20)
    assert [o[:2] for o in outcomes] == [("RuntimeError", OUT_OF_MEMORY)]
    # Without the limit the same file loads.
    assert run_child(tmp_path, [[1]])[0][:2] == ("ok", [float(x) for x in ROWS[1]])
