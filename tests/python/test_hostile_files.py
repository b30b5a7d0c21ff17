"""Hostile weights files: a valid file and many broken ones derived from it,
each read in a child process under a 4 GiB address-space limit. Every file
must end in its one outcome (a result, an exact RuntimeError, InternalFailure
or MemoryError), the child must live, and the instance must still work once
the valid file is back."""

import json
import os
import pathlib
import struct
import subprocess
import sys

import numpy as np
import pytest
from safetensors.numpy import save_file

from cgroup import run_limited
from reference import embed

# serial: a child under a cgroup memory limit
pytestmark = pytest.mark.serial

SANITIZED = os.environ.get("CORVANET_SANITIZED") == "1"
U64_MAX = 2**64 - 1
NOT_FOUND = "Could not find tensor details for the current safetensors model"

ROWS = (np.arange(12, dtype=np.float32).reshape(4, 3) - np.float32(5.5)) / np.float32(4)
WIDTH = ROWS.shape[1]
L = ROWS.nbytes  # 48: the data region of every file built here
# A width whose result some machine could hold, but not within 4 GiB.
MACHINE_SIZED = 2**32
ADDRESS_SPACE = 4 << 30  # the worker's limit


def pooled(*tokens):
    """The normalised mean of ROWS[tokens], as plain floats."""
    return [float(x) for x in embed(ROWS, tokens, True)]


# -- expected outcomes ---------------------------------------------------------

def ok(value):
    return ("ok", value)


def runtime(message):
    return ("RuntimeError", message)


def serde(fault):
    """A JSON fault of the header."""
    return ("RuntimeError", "SerDe Error: " + fault)


def internal(message):
    return ("InternalFailure", message)


def range_end(end, length):
    return internal(f"range end index {end} out of range for slice of length {length}")


def range_start(start, length):
    return internal(f"range start index {start} out of range for slice of length {length}")


def memory():
    return ("MemoryError", None)


# The reader's bounds: the prefix, the header, the tensor's offsets.
def short_file(size):
    return range_end(8, size)


def header_beyond(n, rest):
    return internal(f"header length {n} exceeds the {rest} bytes after the prefix")


begin_beyond = range_start
end_beyond = range_end


def reversed_offsets(begin, end):
    return internal(f"slice index starts at {begin} but ends at {end}")


# -- the files -----------------------------------------------------------------

def weights(header, data=ROWS.tobytes()):
    """A weights file: header (an object, or its text) and the data region."""
    text = header if isinstance(header, bytes) else json.dumps(header).encode()
    return struct.pack("<Q", len(text)) + text + data


def entry(dtype="F32", shape=(4, WIDTH), offsets=(0, L)):
    return {"dtype": dtype, "shape": list(shape), "data_offsets": list(offsets)}


def nested(depth):
    return b"[" * depth + b"]" * depth


def base_file(tmp_path):
    path = tmp_path / "base.safetensors"
    save_file({"embeddings": ROWS}, str(path), metadata={"format": "pt"})
    return path.read_bytes()


def build_cases(base):
    """(name, file bytes, tokens, expected outcome, whether the tensor loads)."""
    n = struct.unpack_from("<Q", base)[0]
    size = len(base)
    assert size == 8 + n + L
    cases = []

    def add(name, data, tokens, expect, loads):
        cases.append((name, data, tokens, expect, loads))

    # Cut short anywhere in the prefix and the header, and inside the data.
    for k in range(8 + n + 1):
        if k < 8:
            expect = short_file(k)
        elif k < 8 + n:
            expect = header_beyond(n, k - 8)
        else:
            expect = end_beyond(L, 0)
        add(f"truncated at {k}", base[:k], [0, 1], expect, False)
    for d in (1, 11, 12, 13, 24, L - 1):
        add(f"truncated at data byte {d}", base[:8 + n + d], [0, 1], end_beyond(L, d), False)

    # The stored header length.
    header = base[8:8 + n]
    data = base[8 + n:]
    brace = len(header.rstrip(b" "))  # the writer pads the header with spaces
    for stored, expect in [
        (0, serde("EOF while parsing a value at line 1 column 0")),
        (brace - 1, serde(f"EOF while parsing an object at line 1 column {brace - 1}")),
        (n + 1, serde(f"trailing characters at line 1 column {n + 1}")),  # a NUL data byte after the padding
        (size - 8, serde(f"trailing characters at line 1 column {n + 1}")),
        (size - 7, header_beyond(size - 7, size - 8)),
        (2**63, header_beyond(2**63, size - 8)),
        (U64_MAX, header_beyond(U64_MAX, size - 8)),
    ]:
        add(f"header length {stored}", struct.pack("<Q", stored) + header + data, [0, 1], expect, False)

    # Offsets against a data region of L bytes.
    for begin, end, tokens, expect, loads in [
        (0, 0, [0], range_end(12, 0), True),
        (0, L - 1, [0, 1], ok(pooled(0, 1)), True),
        (0, L - 1, [3], range_end(L, L - 1), True),
        (0, L, [3, 3], ok(pooled(3, 3)), True),
        (12, L, [0], ok(pooled(1)), True),
        (L, L, [0], range_end(12, 0), True),
        (L - 1, L, [0], range_end(12, 1), True),
        (0, L + 1, [0], end_beyond(L + 1, L), False),
        (L + 1, L + 1, [0], begin_beyond(L + 1, L), False),
        (1, 0, [0], reversed_offsets(1, 0), False),
        (L, 0, [0], reversed_offsets(L, 0), False),
        (0, U64_MAX, [0], end_beyond(U64_MAX, L), False),
        (U64_MAX, U64_MAX, [0], begin_beyond(U64_MAX, L), False),
        (U64_MAX, 0, [0], begin_beyond(U64_MAX, L), False),
        (0, 2**64, [0], runtime(NOT_FOUND), False),   # not an unsigned 64-bit literal
        (-1, L, [0], runtime(NOT_FOUND), False),
    ]:
        add(f"offsets {begin}..{end} tokens {tokens}", weights({"e": entry(offsets=(begin, end))}),
            tokens, expect, loads)

    # Shapes, and widths whose row byte length passes 2^64.
    for dtype, shape, tokens, expect in [
        ("F32", (4, 0), [0, 7, 2**32 - 1], ok([])),
        ("F32", (0, WIDTH), [0, 1], ok(pooled(0, 1))),
        ("F32", (U64_MAX, WIDTH), [0, 1], ok(pooled(0, 1))),
        ("F32", (4, 13), [0], range_end(52, L)),
        ("F32", (4, U64_MAX), [0], range_end(U64_MAX * 4, L)),
        ("F32", (4, 2**62), [0], range_end(2**64, L)),
        ("F64", (4, 2**61), [0], range_end(2**64, L)),
        ("F64", (4, 2**61), [1], range_start(2**64, L)),
        ("I64", (1, 2**61 + 1), [0], range_end(2**64 + 8, L)),
        ("F16", (1, 2**63), [0], range_end(2**64, L)),
        ("U8", (1, U64_MAX), [0], range_end(U64_MAX, L)),
        ("BOOL", (1, 2**63 + 1), [1], range_start(2**63 + 1, L)),
        # No token: nothing bounds the width but the memory for the result.
        ("F32", (4, U64_MAX), [], memory()),
        ("U8", (4, 2**40), [], memory()),
        ("F16", (4, MACHINE_SIZED), [], memory()),
    ]:
        add(f"{dtype} shape {list(shape)} tokens {tokens}", weights({"e": entry(dtype, shape)}),
            tokens, expect, True)

    # Token IDs against the valid file.
    for tokens, expect in [
        ([4], range_end(60, L)),
        ([5], range_start(60, L)),
        ([2**32 - 1], range_start(12 * (2**32 - 1), L)),
        ([0, 9, 1], range_start(108, L)),
        ([3, 0, 3], ok(pooled(3, 0, 3))),
    ]:
        add(f"tokens {tokens}", base, tokens, expect, True)

    # What the header holds.
    valid = entry()
    valid_text = json.dumps(valid).encode()
    metadata = b'{"__metadata__": '
    for name, text, expect, loads in [
        ("empty object", b"{}", runtime(NOT_FOUND), False),
        ("only metadata", json.dumps({"__metadata__": valid}).encode(), runtime(NOT_FOUND), False),
        ("padded with spaces", json.dumps({"e": valid}).encode() + b" " * 13, ok(pooled(0, 1)), True),
        ("padded with NUL", json.dumps({"e": valid}).encode() + b"\0" * 3,
         serde(f"trailing characters at line 1 column {len(json.dumps({'e': valid})) + 1}"), False),
        ("unusable entries first",
         json.dumps({"a": entry("F8_E4M3"), "b": entry(shape=(4, 3, 1)), "c": entry("f32"),
                     "d": {"dtype": "F32", "shape": [4, 3]}, "e": valid}).encode(),
         ok(pooled(0, 1)), True),
        ("width 2^64", b'{"e": {"dtype": "F32", "shape": [4, 18446744073709551616], "data_offsets": [0, 48]}}',
         runtime(NOT_FOUND), False),
        ("width 3.0", b'{"e": {"dtype": "F32", "shape": [4, 3.0], "data_offsets": [0, 48]}}',
         runtime(NOT_FOUND), False),
        ("huge numbers in metadata",
         b'{"__metadata__": [1e999, -1e-999, 123456789012345678901234567890, ' + b"9" * 10000 + b'], "e": '
         + json.dumps(valid).encode() + b"}",
         ok(pooled(0, 1)), True),
        ("long string and many members",
         json.dumps({"__metadata__": {str(i): "x" * 1000 for i in range(1000)}, "e": valid}).encode(),
         ok(pooled(0, 1)), True),
        # The root object is the first level; the fault is the bracket that
        # opens level 128.
        ("nesting 127 deep", metadata + nested(126) + b', "e": ' + valid_text + b"}", ok(pooled(0, 1)), True),
        ("nesting 128 deep", metadata + nested(127) + b', "e": ' + valid_text + b"}",
         serde(f"recursion limit exceeded at line 1 column {len(metadata) + 127}"), False),
        ("nesting 100000 deep", b'{"m": ' + nested(100000) + b"}",
         serde(f"recursion limit exceeded at line 1 column {6 + 127}"), False),
        ("objects 100000 deep", b'{"a": ' * 100000 + b"1" + b"}" * 100000,
         serde(f"recursion limit exceeded at line 1 column {6 * 127 + 1}"), False),
        ("invalid UTF-8 in a key", b'{"\xff": 1, "e": ' + valid_text + b"}",
         serde("invalid unicode code point at line 1 column 3"), False),
        ("overlong UTF-8 in a value", metadata + b'"\xc0\xaf", "e": ' + valid_text + b"}",
         serde(f"invalid unicode code point at line 1 column {len(metadata) + 2}"), False),
        ("UTF-8 surrogate", metadata + b'"\xed\xa0\x80", "e": ' + valid_text + b"}",
         serde(f"invalid unicode code point at line 1 column {len(metadata) + 2}"), False),
        ("UTF-8 cut short", metadata + b'"\xe4\xb8", "e": ' + valid_text + b"}",
         serde(f"invalid unicode code point at line 1 column {len(metadata) + 2}"), False),
    ]:
        add(f"header {name}", weights(text), [0, 1], expect, loads)
    return cases


# -- the run -------------------------------------------------------------------

# Each file is read under a limit of 4 GiB: of the address space, and of a
# cgroup's memory (where the kernel kills instead of failing an allocation,
# so only the sizes judged beforehand save the child).
@pytest.fixture(scope="module", params=["address space", pytest.param("cgroup", marks=pytest.mark.not_emulated)])
def hostile_run(tmp_path_factory, request):
    tmp_path = tmp_path_factory.mktemp("hostile")
    base = base_file(tmp_path)
    cases = build_cases(base)
    if SANITIZED:
        # Without the address-space limit a width below the machine's memory
        # would really be allocated.
        cases = [c for c in cases if f"[4, {MACHINE_SIZED}]" not in c[0]]
    model_dir = tmp_path / "model"
    model_dir.mkdir()
    plan = {"dir": str(model_dir), "base": base.hex(),
            "cases": [{"name": name, "data": data.hex(), "tokens": tokens}
                      for name, data, tokens, _, _ in cases]}
    plan_path = tmp_path / "cases.json"
    plan_path.write_text(json.dumps(plan))
    worker = pathlib.Path(__file__).with_name("hostile_worker.py")
    args = [sys.executable, str(worker), str(plan_path)]
    if request.param == "cgroup":
        proc = run_limited(args, ADDRESS_SPACE, capture_output=True, text=True, timeout=600,
                           env={**os.environ, "CORVANET_HOSTILE_LIMIT": "none"})
    else:
        proc = subprocess.run(args, capture_output=True, text=True, timeout=600)
    results = {r["name"]: r for r in map(json.loads, proc.stdout.splitlines())}
    return cases, results, proc


def test_child_survives_every_file(hostile_run):
    cases, results, proc = hostile_run
    started = [line for line in proc.stderr.splitlines() if line.startswith("case: ")]
    assert proc.returncode == 0, f"child died ({proc.returncode}) in {started[-1:]}:\n{proc.stderr[-3000:]}"
    assert sorted(results) == sorted(c[0] for c in cases)


def matches(got, expect):
    kind, message = expect
    if got["kind"] != kind:
        return False
    if kind == "ok":
        return got["value"] == message
    return message is None or got["message"] == message


def test_each_file_gives_its_outcome(hostile_run):
    cases, results, _ = hostile_run
    wrong = [(name, expect, results[name]["first"]) for name, _, _, expect, _ in cases
             if name in results and not matches(results[name]["first"], expect)]
    assert wrong == []


def test_instance_still_works_after_each_file(hostile_run):
    cases, results, _ = hostile_run
    base_result = {"kind": "ok", "value": pooled(0, 1)}
    wrong = []
    for name, _, _, _, loads in cases:
        r = results.get(name)
        if r is None:
            continue
        # The same call again gives the same outcome: nothing was left half done.
        if r["again"] != r["first"]:
            wrong.append((name, "again", r["again"]))
        # A failed read leaves the instance empty, so the valid file is read
        # on the next call.
        if not loads and r["after"] != base_result:
            wrong.append((name, "after", r["after"]))
        if r["fresh"] != base_result:
            wrong.append((name, "fresh", r["fresh"]))
    assert wrong == []
