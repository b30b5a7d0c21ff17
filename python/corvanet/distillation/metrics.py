"""corvanet/distillation/metrics.py: how closely one set of text vectors follows
another: rank correlation of pair cosines, the overlap of nearest
neighbours, and the mean reciprocal rank of a retrieval task. Plain numpy
(brute-force search in blocks) plus scipy's ranking."""

from __future__ import annotations

import numpy as np

from corvanet import _extras

BLOCK = 1024


def unit(vectors: np.ndarray) -> np.ndarray:
    """Rows scaled to length one (rows of zeros stay zero); float32."""
    v = np.asarray(vectors, dtype=np.float32)
    norms = np.linalg.norm(v, axis=1, keepdims=True)
    return v / np.where(norms > 0, norms, 1).astype(np.float32)


def nearest(vectors: np.ndarray, k: int) -> np.ndarray:
    """(n, k) indices of each row's k most cosine-similar other rows, most similar first."""
    v = unit(vectors)
    n = len(v)
    k = min(k, n - 1)
    out = np.empty((n, max(k, 0)), dtype=np.int64)
    if k <= 0:
        return out
    for first in range(0, n, BLOCK):
        sims = v[first:first + BLOCK] @ v.T
        rows = np.arange(len(sims))
        sims[rows, first + rows] = -np.inf
        part = np.argpartition(-sims, k - 1, axis=1)[:, :k]
        order = np.argsort(-np.take_along_axis(sims, part, axis=1), axis=1, kind="stable")
        out[first:first + BLOCK] = np.take_along_axis(part, order, axis=1)
    return out


def pair_cosines(vectors: np.ndarray, pairs: np.ndarray) -> np.ndarray:
    v = unit(vectors)
    cosines: np.ndarray = (v[pairs[:, 0]] * v[pairs[:, 1]]).sum(axis=1)
    return cosines


def spearman(a: np.ndarray, b: np.ndarray) -> float:
    """Spearman's rank correlation (ties ranked by their mean)."""
    stats = _extras.require("scipy.stats", "corvanet.distill", "distill")
    if len(a) < 2:
        return float("nan")
    ra, rb = stats.rankdata(a), stats.rankdata(b)
    ra -= ra.mean()
    rb -= rb.mean()
    denominator = np.sqrt((ra * ra).sum() * (rb * rb).sum())
    return float((ra * rb).sum() / denominator) if denominator > 0 else float("nan")


def pairs_to_compare(teacher: np.ndarray, *, rng: np.random.Generator, random_pairs: int = 5000,
                     anchors: int = 1000, near: int = 10) -> tuple[np.ndarray, np.ndarray]:
    """(random pairs, near pairs) of row indices: distinct rows drawn at
    random, and a sample of rows each with its `near` teacher neighbours."""
    n = len(teacher)
    first = rng.integers(0, n, size=random_pairs)
    second = (first + rng.integers(1, max(n, 2), size=random_pairs)) % max(n, 1)
    chosen = rng.permutation(n)[:anchors]
    neighbours = nearest(teacher, near)[chosen] if n > 1 else np.empty((0, 0), np.int64)
    near_pairs = np.stack([np.repeat(chosen, neighbours.shape[1]), neighbours.ravel()], axis=1)
    return np.stack([first, second], axis=1), near_pairs


def recall_at(student: np.ndarray, teacher: np.ndarray, k: int = 10) -> float:
    """Share of each text's k teacher-nearest texts that are among its k student-nearest."""
    if len(teacher) <= k:
        return float("nan")
    want, got = nearest(teacher, k), nearest(student, k)
    hits = sum(len(set(w).intersection(g)) for w, g in zip(want.tolist(), got.tolist()))
    return hits / want.size


def mean_reciprocal_rank(queries: np.ndarray, documents: np.ndarray) -> float:
    """Query i's right document is documents[i]; the mean of 1/rank over queries."""
    q, d = unit(queries), unit(documents)
    total = 0.0
    for first in range(0, len(q), BLOCK):
        sims = q[first:first + BLOCK] @ d.T
        right = sims[np.arange(len(sims)), first + np.arange(len(sims))]
        ranks = 1 + (sims > right[:, None]).sum(axis=1)
        total += float((1.0 / ranks).sum())
    return total / len(q) if len(q) else float("nan")


def retrieval_scores(queries: np.ndarray, documents: np.ndarray, right: np.ndarray, *, k: int = 10) -> tuple[float, float]:
    """(mean reciprocal rank, recall@k): query i's right document is
    documents[right[i]]; ties with the right document rank after it."""
    q, d = unit(queries), unit(documents)
    right = np.asarray(right, dtype=np.int64)
    reciprocal, hits = 0.0, 0
    for first in range(0, len(q), BLOCK):
        sims = q[first:first + BLOCK] @ d.T
        rows = np.arange(len(sims))
        ranks = 1 + (sims > sims[rows, right[first:first + BLOCK]][:, None]).sum(axis=1)
        reciprocal += float((1.0 / ranks).sum())
        hits += int((ranks <= k).sum())
    return (reciprocal / len(q), hits / len(q)) if len(q) else (float("nan"), float("nan"))
