"""Helpers shared by the Python tests: random tables of every element type,
the bit patterns of a result, the notes of an exception, and the marks for
tests that limit the address space or start a Dask cluster."""

import os

import ml_dtypes
import numpy as np
import pytest

# The sanitizer runtime and the processor emulator of the test command's
# later stages both lay out far more address space than the process uses,
# so a limit on it does not fail the allocations such a test aims at.
limits_address_space = pytest.mark.skipif(
    os.environ.get("CORVANET_SANITIZED") == "1" or os.environ.get("CORVANET_EMULATED") == "1",
    reason="the address space is laid out by a sanitizer runtime or an emulator")

# A cluster of worker processes under a sanitizer or an emulator takes
# minutes and tests no processor path of ours: the corpus command's cluster
# tests run in the plain stages only.
starts_a_cluster = pytest.mark.skipif(
    os.environ.get("CORVANET_SANITIZED") == "1" or os.environ.get("CORVANET_EMULATED") == "1",
    reason="a Dask cluster runs in the plain stages only")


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


def random_rows(dtype, shape=(8, 5), seed=7, specials=False):
    """Random rows of an element type ("BF16" for bfloat16), with an I64 value
    that rounds when narrowed to binary32; with specials also -0.0 and an
    infinity among the floats and a NaN in BF16."""
    rng = np.random.default_rng(seed)
    if dtype == "BF16":
        values = rng.standard_normal(shape).astype(ml_dtypes.bfloat16)
        if specials:
            values.flat[7 % max(values.size, 1):][:1] = np.nan
        return values
    if dtype is np.bool_:
        return rng.integers(0, 2, shape).astype(np.bool_)
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        values = rng.integers(info.min, info.max, shape, dtype=dtype, endpoint=True)
        if dtype == np.int64:
            values.flat[:1] = 2**40 + 1
        return values
    values = (rng.standard_normal(shape) * 1000).astype(dtype)
    if specials:
        values.flat[20:21] = -0.0
        values.flat[32:33] = np.inf
    return values
