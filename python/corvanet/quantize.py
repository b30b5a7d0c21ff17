"""corvanet/quantize.py: smaller vectors by precision, with the conventions
sentence encoders' users know: float16; int8 and uint8 with one range per
dimension, 256 buckets; binary and ubinary, the sign bits packed 8 per byte.

The int8 and uint8 ranges are a Quantizer: taken once from calibration
vectors (by default the model's own rows) and kept, so that queries and
documents quantised apart land in the same buckets.
"""

from __future__ import annotations

import os
from pathlib import Path
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, Union

from corvanet import _files

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

__all__ = ["PRECISIONS", "Precision", "Quantizer", "quantize_embeddings", "quantized_width"]

PathLike = Union[str, "os.PathLike[str]"]


@dataclass(frozen=True)
class Precision:
    """How vectors are stored at one precision."""

    name: str
    dtype: str  # numpy's name of the stored element type
    element_bytes: int
    packed_bits: bool  # the sign bits, 8 per byte: a row of width w takes ceil(w / 8) elements
    calibrated: bool  # buckets by ranges taken from calibration vectors (a Quantizer)

    def width(self, dimensions: int) -> int:
        """Stored elements per row of a vector of `dimensions` values."""
        return (dimensions + 7) // 8 if self.packed_bits else dimensions

    def row_bytes(self, dimensions: int) -> int:
        return self.width(dimensions) * self.element_bytes


# Every precision, in the order the documentation and the command line list them.
TABLE: dict[str, Precision] = {p.name: p for p in (
    Precision("float32", "float32", 4, packed_bits=False, calibrated=False),
    Precision("float16", "float16", 2, packed_bits=False, calibrated=False),
    Precision("int8", "int8", 1, packed_bits=False, calibrated=True),
    Precision("uint8", "uint8", 1, packed_bits=False, calibrated=True),
    Precision("binary", "int8", 1, packed_bits=True, calibrated=False),
    Precision("ubinary", "uint8", 1, packed_bits=True, calibrated=False),
)}
PRECISIONS: tuple[str, ...] = tuple(TABLE)


def _numpy() -> Any:
    import numpy

    return numpy


def check_precision(precision: Any) -> str:
    if not isinstance(precision, str):
        raise TypeError(f"precision must be a str, one of {', '.join(PRECISIONS)}; not {type(precision).__name__}")
    if precision not in TABLE:
        raise ValueError(f"precision must be one of {', '.join(PRECISIONS)}, not {precision!r}")
    return precision


def precision_of(name: str) -> Precision:
    """The table's entry for a precision name (checked)."""
    return TABLE[check_precision(name)]


def quantized_width(width: int, precision: str) -> int:
    """Elements per row of a vector of width elements at precision: the
    bytes of the packed bits for binary and ubinary, else width."""
    return TABLE[precision].width(width)


def quantized_dtype(precision: str) -> Any:
    return _numpy().dtype(TABLE[precision].dtype).type


def _float_rows(vectors: Any, name: str) -> Any:
    numpy = _numpy()
    array = numpy.asarray(vectors)
    if array.dtype.kind != "f":
        raise TypeError(f"{name} must be floating-point vectors, not of dtype {array.dtype}")
    if array.ndim not in (1, 2):
        raise ValueError(f"{name} must be one vector or a 2-D array of vectors, not of {array.ndim} dimensions")
    return array


def _first_nan_row(array: Any) -> int | None:
    numpy = _numpy()
    rows = numpy.isnan(array.reshape(-1, array.shape[-1]) if array.ndim else array).any(axis=-1)
    found = numpy.flatnonzero(rows)
    return int(found[0]) if found.size else None


class Quantizer:
    """The int8 / uint8 ranges: ranges[0] the lowest and ranges[1] the highest
    value of each dimension, shape (2, width), float32. A value v of
    dimension j falls in bucket floor((v - low) * 255 / (high - low)),
    clipped to 0..255 (v >= high: 255), and moved down by 128 for int8."""

    def __init__(self, ranges: Any) -> None:
        numpy = _numpy()
        array = numpy.array(ranges, dtype=numpy.float32)
        if array.ndim != 2 or array.shape[0] != 2 or array.shape[1] < 1:
            raise ValueError(f"ranges must have shape (2, width), not {array.shape}")
        if not numpy.isfinite(array).all():
            raise ValueError("ranges must be finite")
        if (array[1] < array[0]).any():
            j = int(numpy.flatnonzero(array[1] < array[0])[0])
            raise ValueError(f"ranges[1] must not be below ranges[0]: dimension {j} has {array[0, j]} > {array[1, j]}")
        array.setflags(write=False)
        self._ranges = array

    @classmethod
    def fit(cls, calibration_embeddings: Any) -> Quantizer:
        """The ranges of the given vectors (2-D float, no NaN)."""
        numpy = _numpy()
        array = _float_rows(calibration_embeddings, "calibration_embeddings")
        if array.ndim != 2 or array.shape[0] == 0:
            raise ValueError("calibration_embeddings must be a 2-D array of at least one vector")
        bad = _first_nan_row(array)
        if bad is not None:
            raise ValueError(f"calibration_embeddings row {bad} holds NaN")
        return cls(numpy.stack([array.min(axis=0), array.max(axis=0)]).astype(numpy.float32))

    @property
    def ranges(self) -> npt.NDArray[np.float32]:
        """(2, width) float32, read-only: lows, then highs."""
        return self._ranges  # type: ignore[no-any-return]

    @property
    def width(self) -> int:
        return int(self._ranges.shape[1])

    def __repr__(self) -> str:
        return f"corvanet.Quantizer(width={self.width})"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Quantizer) and bool((self._ranges == other._ranges).all())

    __hash__ = None  # type: ignore[assignment]

    def save(self, path: PathLike) -> None:
        """Writes the ranges as a .npy file at path, atomically; an existing
        file is refused, never replaced."""
        numpy = _numpy()
        target = Path(path)
        _files.write_new_file(target, lambda file: numpy.save(file, self._ranges, allow_pickle=False),
                              ": a Quantizer is saved to a new file only")

    @classmethod
    def load(cls, path: PathLike) -> Quantizer:
        numpy = _numpy()
        try:
            ranges = numpy.load(os.fspath(path), allow_pickle=False)
        except ValueError as e:
            raise ValueError(f"{path} is not a saved Quantizer: {e}") from e
        return cls(ranges)

    def quantize(self, vectors: Any, precision: Literal["int8", "uint8"] = "int8") -> Any:
        """vectors (float, width columns) in buckets: int8 or uint8."""
        numpy = _numpy()
        if precision not in ("int8", "uint8"):
            raise ValueError(f"a Quantizer makes int8 or uint8, not {precision!r}")
        array = _float_rows(vectors, "vectors")
        if array.shape[-1] != self.width:
            raise ValueError(f"vectors have width {array.shape[-1]}, the ranges {self.width}")
        bad = _first_nan_row(array)
        if bad is not None:
            raise ValueError(f"vectors row {bad} holds NaN, which has no bucket")
        # In float64, the product before the division, and the top of the
        # range set apart: so that the highest value of the range lands in
        # the last bucket rather than a rounding below it. Rows go a block
        # at a time, so the float64 copies stay small whatever the input.
        low, high = self._ranges.astype(numpy.float64)
        span = numpy.where(high > low, high - low, 1.0)  # one value throughout: one bucket, not 0 / 0
        rows = array.reshape(-1, self.width)
        out = numpy.empty(rows.shape, numpy.uint8 if precision == "uint8" else numpy.int8)
        step = max(1, (8 << 20) // (8 * self.width))
        for start in range(0, rows.shape[0], step):
            values = rows[start:start + step].astype(numpy.float64)
            buckets = numpy.floor((values - low) * 255.0 / span)
            numpy.clip(buckets, 0, 255, out=buckets)
            buckets[values >= high] = 255
            out[start:start + step] = buckets if precision == "uint8" else buckets - 128
        return out.reshape(array.shape)


    def dequantize(self, buckets: Any, precision: Literal["int8", "uint8"] = "int8") -> Any:
        """The centre of each bucket, float32: the vectors as the buckets
        remember them."""
        numpy = _numpy()
        low, high = self._ranges
        width = (high - low) / numpy.float32(255)
        centre = low + numpy.float32(0.5) * width
        index = numpy.asarray(buckets).astype(numpy.float32)
        if precision == "int8":
            index += numpy.float32(128)
        return (centre + index * width).astype(numpy.float32)


def quantize_embeddings(
    embeddings: Any,
    precision: Literal["float32", "float16", "int8", "uint8", "binary", "ubinary"],
    *,
    ranges: Quantizer | Any = None,
    calibration_embeddings: Any = None,
) -> Any:
    """embeddings (float, 1-D or 2-D) at precision.

    float32 and float16: a cast (NaN stays NaN). binary: the bits of x > 0
    packed 8 per byte, high bit first (numpy.packbits), as int8 (the byte
    minus 128); ubinary: the same bytes as uint8; NaN counts as not above 0.
    int8 and uint8: by the ranges given (a Quantizer or a (2, width) array),
    else those of calibration_embeddings, else those of the embeddings
    themselves; NaN is refused."""
    numpy = _numpy()
    precision = check_precision(precision)  # type: ignore[assignment]
    array = _float_rows(embeddings, "embeddings")
    entry = TABLE[precision]
    if not entry.calibrated and not entry.packed_bits:
        return array.astype(entry.dtype, copy=precision != "float32")
    if entry.packed_bits:
        packed = numpy.packbits(array > 0, axis=-1)
        return (packed.astype(numpy.int16) - 128).astype(numpy.int8) if precision == "binary" else packed
    if ranges is not None and calibration_embeddings is not None:
        raise ValueError("give ranges or calibration_embeddings, not both")
    if ranges is None:
        source = array if calibration_embeddings is None else calibration_embeddings
        quantizer = Quantizer.fit(source if numpy.ndim(source) == 2 else numpy.asarray(source)[None])
    else:
        quantizer = ranges if isinstance(ranges, Quantizer) else Quantizer(ranges)
    return quantizer.quantize(array, precision)  # type: ignore[arg-type]
