"""Helpers shared by the Python tests: the bit patterns of a result and the
notes of an exception."""

import numpy as np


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
