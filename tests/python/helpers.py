"""Helpers shared by the Python tests: the bit patterns of a result, the
notes of an exception, and the mark for tests that limit the address space."""

import os

import numpy as np
import pytest

# The sanitizer runtime and the processor emulator of the test command's
# later stages both lay out far more address space than the process uses,
# so a limit on it does not fail the allocations such a test aims at.
limits_address_space = pytest.mark.skipif(
    os.environ.get("CORVANET_SANITIZED") == "1" or os.environ.get("CORVANET_EMULATED") == "1",
    reason="the address space is laid out by a sanitizer runtime or an emulator")


def bits(values) -> list[int]:
    """The binary32 bit patterns of a sequence of floats that must be binary32 values."""
    as_double = np.asarray(values, dtype=np.float64)
    as_single = as_double.astype(np.float32)
    # A list holds doubles; each must be a binary32 value widened exactly.
    assert np.array_equal(as_single.astype(np.float64), as_double, equal_nan=True)
    return as_single.view(np.uint32).tolist()


def notes(error: BaseException) -> list[str] | None:
    """The notes added to an exception, or None when it has none."""
    return getattr(error, "__notes__", None)
