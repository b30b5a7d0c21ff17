"""A part's two columns as Arrow data: the schema every Arrow-based format
shares, a record batch made straight from numpy buffers, and the vectors of
a table read back as one float32 array.

The arrays are built with Array.from_buffers, not pa.array: for a numpy
argument pa.array asks pandas whether it is a Series, and where pandas is
installed that first question imports it (about 0.7 s per process)."""

from __future__ import annotations

from typing import Any

import numpy as np


def part_schema(width: int, dtype: Any = np.float32) -> Any:
    """line int64, embedding fixed_size_list<dtype>[width] (float32 unless
    quantised); neither holds nulls, which spares a writer a definition level
    (or validity bitmap) per value."""
    import pyarrow as pa  # type: ignore[import-untyped]

    element = pa.field("element", pa.from_numpy_dtype(np.dtype(dtype)), nullable=False)
    return pa.schema(
        [pa.field("line", pa.int64(), nullable=False), pa.field("embedding", pa.list_(element, width), nullable=False)]
    )


def vector_batch(schema: Any, vectors: np.ndarray, first_line: int) -> Any:
    """The rows first_line.. as a record batch over `vectors`' own memory
    (C-contiguous (rows, width) of the schema's element type); it must
    outlive the batch."""
    import pyarrow as pa

    rows = len(vectors)
    lines = pa.Array.from_buffers(
        pa.int64(), rows, [None, pa.py_buffer(np.arange(first_line, first_line + rows, dtype=np.int64))]
    )
    vector_type = schema.field("embedding").type
    values = pa.Array.from_buffers(vector_type.value_type, vectors.size, [None, pa.py_buffer(vectors)])
    embedding = pa.FixedSizeListArray.from_arrays(values, type=vector_type)
    return pa.record_batch([lines, embedding], schema=schema)


def table_columns(table: Any, width: int, where: Any) -> tuple[np.ndarray, np.ndarray]:
    """(vectors (rows, width) float32, line numbers) of a part's table, after
    checking its schema. One chunk is read without a copy."""
    if table.schema != part_schema(width):
        raise ValueError(f"{where} has the schema {table.schema}, not {part_schema(width)}")
    embedding = table.column("embedding")
    lines = table.column("line")
    if embedding.num_chunks != 1:
        embedding = embedding.combine_chunks()
        lines = lines.combine_chunks()
    else:
        embedding, lines = embedding.chunk(0), lines.chunk(0)
    # flatten() honours the array's offset; the list holds no nulls.
    vectors = embedding.flatten().to_numpy(zero_copy_only=False).reshape(-1, width)
    return vectors, lines.to_numpy(zero_copy_only=False)
