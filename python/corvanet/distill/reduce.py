"""corvanet/distill/reduce.py: the table centred and turned onto its
principal axes, columns ordered by variance, so that the leading K columns
are the best K-dimensional table and cutting columns later stays sound."""

from __future__ import annotations

import numpy as np


def centre(table: np.ndarray, *, weights: np.ndarray | None = None) -> np.ndarray:
    """table less its (weighted) mean row: the direction every token shares,
    which would make every text's mean alike. float32."""
    table = np.asarray(table, dtype=np.float32)
    if weights is None:
        mean = table.astype(np.float64).mean(axis=0)
    else:
        w = np.asarray(weights, dtype=np.float64)
        mean = (w[:, None] * table).sum(axis=0) / w.sum()
    centred: np.ndarray = (table - mean.astype(np.float32)).astype(np.float32)
    return centred


def remove_common(table: np.ndarray, weights: np.ndarray, *, directions: int) -> np.ndarray:
    """table less its parts along the `directions` leading axes of the
    weighted second moment (token rows weighted by their frequency): the
    directions that most texts' means share, which swamp the differences
    between texts; float32."""
    table = np.asarray(table, dtype=np.float32)
    if directions <= 0:
        return table.copy()
    w = np.asarray(weights, dtype=np.float64)
    t = table.astype(np.float64)
    moment = (t * (w / w.sum())[:, None]).T @ t
    _, vectors = np.linalg.eigh(moment)
    top = vectors[:, ::-1][:, :directions]
    removed: np.ndarray = (t - (t @ top) @ top.T).astype(np.float32)
    return removed


def principal_axes(table: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(axes, variances): the eigenvectors of table^T table as columns, in
    order of falling eigenvalue, and those eigenvalues over the rows.

    The second moment is taken about zero, not the mean, so that turning
    the table keeps every dot product and so every cosine; summed in
    float64 because it adds up tens of thousands of products per entry."""
    t = np.asarray(table, dtype=np.float64)
    moment = t.T @ t
    values, vectors = np.linalg.eigh(moment)
    order = np.argsort(-values, kind="stable")
    # A fixed sign per axis (largest entry positive) makes the result repeatable.
    vectors = vectors[:, order]
    signs = np.sign(vectors[np.argmax(np.abs(vectors), axis=0), np.arange(vectors.shape[1])])
    signs[signs == 0] = 1
    return vectors * signs, np.maximum(values[order], 0) / max(len(t), 1)


def rotate(table: np.ndarray, *, dim: int | None = None) -> tuple[np.ndarray, np.ndarray]:
    """(table on its leading `dim` principal axes (all when None), each
    column's share of the total variance): float32 (rows, dim), float64 (dim,)."""
    table = np.asarray(table, dtype=np.float32)
    width = table.shape[1]
    if dim is None:
        dim = width
    if not 1 <= dim <= width:
        raise ValueError(f"dim must lie in [1, {width}] (the teacher's width), not {dim}")
    axes, variances = principal_axes(table)
    out = (table.astype(np.float64) @ axes[:, :dim]).astype(np.float32)
    total = variances.sum()
    share = variances[:dim] / total if total > 0 else np.zeros(dim)
    return out, share
