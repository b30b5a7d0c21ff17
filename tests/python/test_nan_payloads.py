"""NaN payloads: when two different NaNs meet in a sum, the one already in
the accumulator survives, so both modules give the same bits, for every
element type that holds NaNs, in the vector bodies and in every length of
their tails, whatever the processor offers."""

import os

import ml_dtypes
import numpy as np
import pytest

import corvanet_batch
import corvanet_py
from helpers import bits

# An emulator may not follow the processor's rule for which of two NaNs an
# addition returns (qemu 7.2's TCG keeps the one of larger significand,
# where x86 keeps the first source's). There both modules must still agree
# and give one of the two, since they add with the same instructions.
EMULATED = os.environ.get("CORVANET_EMULATED") == "1"

# Widths 1 to 17 give every tail length of 4- and 8-lane bodies, with and
# without a body before it; 64 and more run the blocks of 64 columns, whose
# accumulators live in the upper vector registers too.
WIDTHS = [*range(1, 18), 64, 65, 72, 130]


def nan_rows(dtype, width):
    """Two rows of NaNs whose payloads differ in every column (a signalling
    one in the first row, negative quiet ones in the second), and their
    decoded binary32 patterns, quieted."""
    column = np.arange(width, dtype=np.uint64)
    if dtype == np.float32:
        raw = np.stack([0x7FA00000 + column, 0xFFC00100 + column]).astype(np.uint32)
        stored, decoded = raw.view(np.float32), raw | 0x00400000
    elif dtype == np.float64:
        raw = np.stack([0x7FF4000000000000 + (column << 29), 0xFFF8002000000000 + (column << 29)]).astype(np.uint64)
        stored = raw.view(np.float64)
        # Narrowing keeps the sign and the top 23 bits of the fraction.
        decoded = (((raw >> 32) & 0x80000000) | 0x7FC00000 | ((raw >> 29) & 0x007FFFFF)).astype(np.uint32)
    elif dtype == np.float16:
        column %= 60  # payloads a 16-bit NaN can hold
        raw = np.stack([0x7D01 + column, 0xFE10 + column]).astype(np.uint16)
        stored = raw.view(np.float16)
        decoded = (((raw.astype(np.uint32) & 0x8000) << 16) | 0x7FC00000 | ((raw.astype(np.uint32) & 0x03FF) << 13))
    else:  # bfloat16
        column %= 60
        raw = np.stack([0x7F81 + column, 0xFFC1 + column]).astype(np.uint16)
        stored = raw.view(ml_dtypes.bfloat16)
        decoded = (raw.astype(np.uint32) << 16) | 0x00400000
    return stored, decoded.astype(np.uint32)


@pytest.mark.parametrize("dtype", [np.float32, np.float16, "BF16", np.float64], ids=["F32", "F16", "BF16", "F64"])
@pytest.mark.parametrize("normalize", [False, True])
def test_the_accumulators_nan_survives_in_both_modules(write_model, dtype, normalize):
    for width in WIDTHS:
        stored, decoded = nan_rows(dtype, width)
        directory = str(write_model(stored, name=f"w{width}"))
        single = corvanet_py.StaticEmbedding(directory, normalize)
        batch = corvanet_batch.BatchEmbedding(directory, normalize)
        for order in ([0, 1], [1, 0], [0, 1, 1, 0]):
            got = {
                "embed_tokens": bits(single.embed_tokens(order)),
                "embed_flat": np.asarray(batch.embed_flat(np.array(order, np.uint32), np.array([0, len(order)])))
                .view(np.uint32)[0].tolist(),
                "embed_batch": np.asarray(batch.embed_batch([order])).view(np.uint32)[0].tolist(),
            }
            # The first row's NaN enters the zero accumulator alone and then
            # meets the other's as the first operand of every later sum;
            # dividing keeps it, and its norm is NaN, which the floor replaces.
            first = decoded[order[0]].tolist()
            if EMULATED:
                assert got["embed_flat"] == got["embed_batch"] == got["embed_tokens"], (width, order)
                assert all(x in pair for x, pair in zip(got["embed_tokens"], decoded.T.tolist())), (width, order)
            else:
                assert got == dict.fromkeys(got, first), (width, order)
