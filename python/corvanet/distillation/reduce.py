"""corvanet/distillation/reduce.py: the table centred and turned onto its
principal axes, columns ordered by variance, so that the leading K columns
are the best K-dimensional table and cutting columns later stays sound."""

from __future__ import annotations

import numpy as np

# Rows of the table taken at a time where a step works in float64: a
# 250,000-token table would otherwise need several float64 copies of
# itself at once (768 MB each at width 384). A table of at most this many
# rows (BERT's 30,522 tokens among them) is one block, so its result is
# that of the whole-table computation, bit for bit.
BLOCK_ROWS = 32768


def _blocks(rows: int) -> list[slice]:
    return [slice(start, min(rows, start + BLOCK_ROWS)) for start in range(0, max(rows, 1), BLOCK_ROWS)]


def _moment(table: np.ndarray, weights: np.ndarray | None = None) -> np.ndarray:
    """sum over rows of w_i t_i t_i^T in float64 (w = 1 when None), a block
    of rows at a time: (width, width)."""
    moment = np.zeros((table.shape[1], table.shape[1]), dtype=np.float64)
    for rows in _blocks(len(table)):
        t = table[rows].astype(np.float64)
        left = t if weights is None else t * weights[rows, None]
        moment += left.T @ t
    return moment


def centre(table: np.ndarray, *, weights: np.ndarray | None = None, in_place: bool = False) -> np.ndarray:
    """table less its (weighted) mean row: the direction every token shares,
    which would make every text's mean alike. float32; with in_place, in
    the memory of table (a float32 array)."""
    table = np.asarray(table, dtype=np.float32)
    w = None if weights is None else np.asarray(weights, dtype=np.float64)
    # Row after row, block after block: the sum of the whole table at once
    # adds its rows in this order too.
    total = np.zeros((1, table.shape[1]), dtype=np.float64)
    for rows in _blocks(len(table)):
        part = table[rows].astype(np.float64) if w is None else w[rows, None] * table[rows]
        total = np.concatenate([total, part]).sum(axis=0, keepdims=True)
    mean = total[0] / (len(table) if w is None else w.sum())
    centred = table if in_place else np.empty_like(table)
    for rows in _blocks(len(table)):
        np.subtract(table[rows], mean.astype(np.float32), out=centred[rows])
    return centred


def remove_common(table: np.ndarray, weights: np.ndarray, *, directions: int, in_place: bool = False) -> np.ndarray:
    """table less its parts along the `directions` leading axes of the
    weighted second moment (token rows weighted by their frequency): the
    directions that most texts' means share, which swamp the differences
    between texts; float32, with in_place in the memory of table."""
    table = np.asarray(table, dtype=np.float32)
    if directions <= 0:
        return table if in_place else table.copy()
    w = np.asarray(weights, dtype=np.float64)
    moment = _moment(table, w / w.sum())
    _, vectors = np.linalg.eigh(moment)
    top = vectors[:, ::-1][:, :directions]
    removed = table if in_place else np.empty_like(table)
    for rows in _blocks(len(table)):
        t = table[rows].astype(np.float64)
        removed[rows] = t - (t @ top) @ top.T
    return removed


def principal_axes(table: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(axes, variances): the eigenvectors of table^T table as columns, in
    order of falling eigenvalue, and those eigenvalues over the rows.

    The second moment is taken about zero, not the mean, so that turning
    the table keeps every dot product and so every cosine; summed in
    float64 because it adds up tens of thousands of products per entry."""
    moment = _moment(np.asarray(table))
    values, vectors = np.linalg.eigh(moment)
    order = np.argsort(-values, kind="stable")
    # A fixed sign per axis (largest entry positive) makes the result repeatable.
    vectors = vectors[:, order]
    signs = np.sign(vectors[np.argmax(np.abs(vectors), axis=0), np.arange(vectors.shape[1])])
    signs[signs == 0] = 1
    return vectors * signs, np.maximum(values[order], 0) / max(len(table), 1)


def rotate(table: np.ndarray, *, dim: int | None = None, in_place: bool = False) -> tuple[np.ndarray, np.ndarray]:
    """(table on its leading `dim` principal axes (all when None), each
    column's share of the total variance): float32 (rows, dim), float64
    (dim,). With in_place, the rows are written over table's first dim
    columns, and the result is a view of them."""
    table = np.asarray(table, dtype=np.float32)
    width = table.shape[1]
    if dim is None:
        dim = width
    if not 1 <= dim <= width:
        raise ValueError(f"dim must lie in [1, {width}] (the teacher's width), not {dim}")
    axes, variances = principal_axes(table)
    out = table[:, :dim] if in_place else np.empty((len(table), dim), dtype=np.float32)
    for rows in _blocks(len(table)):
        # The block is read whole (astype copies) before its rows are written over.
        out[rows] = table[rows].astype(np.float64) @ axes[:, :dim]
    total = variances.sum()
    share = variances[:dim] / total if total > 0 else np.zeros(dim)
    return out, share
