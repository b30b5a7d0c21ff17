"""corvanet/distill/fit.py: the table fitted so that each text's normalised
mean of rows points where the teacher's vector of that text points.

The loss is one minus the cosine, per text, averaged; the design is sparse
(text i's row holds 1/len_i at each of its tokens, repeats summed), so one
step costs a sparse product, not a pass over the vocabulary per text. Adam
moves every row whose tokens the batch holds; rows of tokens the corpus
never shows keep their start. Early stopping on held-out texts (and, when
asked, an L2 pull towards the start) keeps rows from being bent to a handful
of texts, which is what makes a fit help on text unlike the corpus too.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

DEFAULT_EPOCHS = 10
DEFAULT_LEARNING_RATE = 0.02  # per step, as a share of the table's root-mean-square entry
DEFAULT_BATCH = 1024
# A pull towards the start of any strength worth having held the fit near
# its start (measured: 1e-3 kept most of the fit's gain away); early stopping
# on held-out texts guards against bending rows to few texts instead.
DEFAULT_L2 = 0.0
DEFAULT_HOLDOUT = 0.05
BETA1, BETA2, EPS = 0.9, 0.999, 1e-8
# Share of the loss given to the batch's similarity structure (pair_loss);
# 0 leaves the loss the plain cosine per text.
DEFAULT_PAIR_SHARE = 0.0
PAIR_LOSSES = ("cosines", "infonce")
DEFAULT_PAIR_LOSS = "cosines"
TEMPERATURE = 0.05  # of the in-batch softmax of "infonce"
# What the fit moves: every entry of the rows, one weight per row (a scalar
# the row is multiplied by; its direction stays the start's), or both.
LEARN = ("rows", "rows and weights", "weights")
DEFAULT_LEARN = "rows"


@dataclasses.dataclass(frozen=True)
class FitReport:
    epochs: int
    best_epoch: int
    train_cosine: float
    holdout_cosine_before: float
    holdout_cosine: float
    holdout_texts: int
    texts: int


def held_out(texts: int, holdout: float = DEFAULT_HOLDOUT) -> int:
    """How many of `texts` the fit holds out to pick its best epoch."""
    return int(round(texts * holdout)) if texts >= 20 else 0


def design(id_lists: Sequence[Sequence[int]], vocab_size: int) -> Any:
    """The sparse mean operator: (texts, vocab) CSR, float32, rows summing to one."""
    from corvanet.distill.checkpoint import require_module

    sparse = require_module("scipy.sparse")
    lengths = np.fromiter((len(ids) for ids in id_lists), dtype=np.int64, count=len(id_lists))
    indptr = np.zeros(len(lengths) + 1, dtype=np.int64)
    np.cumsum(lengths, out=indptr[1:])
    indices = np.fromiter((t for ids in id_lists for t in ids), dtype=np.int64, count=int(indptr[-1]))
    data = np.repeat((1.0 / np.maximum(lengths, 1)).astype(np.float32), lengths)
    matrix = sparse.csr_matrix((data, indices, indptr), shape=(len(lengths), vocab_size), dtype=np.float32)
    matrix.sum_duplicates()
    return matrix


def mean_cosine(matrix: Any, table: np.ndarray, targets: np.ndarray, weights: np.ndarray | None = None) -> float:
    y = np.asarray(matrix @ table, dtype=np.float32)
    norms = np.linalg.norm(y, axis=1)
    t = targets / np.maximum(np.linalg.norm(targets, axis=1, keepdims=True), 1e-12)
    cos = (y * t).sum(axis=1) / np.maximum(norms, 1e-12)
    if not len(cos):
        return 0.0
    return float(cos.mean()) if weights is None else float((cos * weights).sum() / weights.sum())


def cosine_gradient(matrix: Any, table: np.ndarray, targets: np.ndarray,
                    weights: np.ndarray | None = None) -> tuple[np.ndarray, float]:
    """(d mean(1 - cos) / d table, mean cosine) for unit targets; float32 (vocab, width).
    With weights, the mean is weighted (each text's weight over the batch's sum)."""
    y = np.asarray(matrix @ table, dtype=np.float32)
    norms = np.maximum(np.linalg.norm(y, axis=1, keepdims=True), 1e-12)
    unit = y / norms
    cos = (unit * targets).sum(axis=1, keepdims=True)
    share = (np.float32(1 / len(y)) if weights is None
             else (weights / weights.sum()).astype(np.float32)[:, None])
    d_y = -(targets - cos * unit) / norms * share
    return np.asarray(matrix.T @ d_y, dtype=np.float32), float(cos.mean())


class _Adam:
    """Adam's two moments for one array, updated in place."""

    def __init__(self, shape: tuple[int, ...]) -> None:
        self.moment1 = np.zeros(shape, dtype=np.float32)
        self.moment2 = np.zeros(shape, dtype=np.float32)
        self.steps = 0

    def step(self, param: np.ndarray, grad: np.ndarray, step_size: np.float32, eps: np.float32) -> None:
        self.steps += 1
        self.moment1 *= np.float32(BETA1)
        self.moment1 += np.float32(1 - BETA1) * grad
        self.moment2 *= np.float32(BETA2)
        self.moment2 += np.float32(1 - BETA2) * grad * grad
        correction1 = 1 - BETA1**self.steps
        correction2 = 1 - BETA2**self.steps
        param -= step_size * (self.moment1 / np.float32(correction1)) / (
            np.sqrt(self.moment2 / np.float32(correction2)) + eps)


def pair_gradient(unit: np.ndarray, targets: np.ndarray, kind: str) -> np.ndarray:
    """d loss / d unit for the batch's similarity structure; float32 (batch, width).

    "cosines": the mean squared difference between the student's and the
    teacher's cosine of every pair of the batch's texts; "infonce": the
    cross-entropy of finding each text's teacher vector among the batch's
    (and each teacher vector's text), at TEMPERATURE."""
    n = len(unit)
    if n < 2:
        return np.zeros_like(unit)
    if kind == "cosines":
        diff = unit @ unit.T - targets @ targets.T
        np.fill_diagonal(diff, 0)
        return (np.float32(4 / (n * (n - 1))) * (diff @ unit)).astype(np.float32)
    logits = (unit @ targets.T) / np.float32(TEMPERATURE)
    by_row = np.exp(logits - logits.max(axis=1, keepdims=True))
    by_row /= by_row.sum(axis=1, keepdims=True)
    by_column = np.exp(logits - logits.max(axis=0, keepdims=True))
    by_column /= by_column.sum(axis=0, keepdims=True)
    d_logits = by_row + by_column
    d_logits[np.diag_indices(n)] -= 2
    return ((d_logits @ targets) * np.float32(1 / (2 * n * TEMPERATURE))).astype(np.float32)


def batch_gradient(matrix: Any, table: np.ndarray, targets: np.ndarray, weights: np.ndarray | None = None, *,
                   pair_share: float = 0.0, pair_loss: str = DEFAULT_PAIR_LOSS) -> tuple[np.ndarray, float]:
    """(d loss / d table, mean cosine): the cosine loss of cosine_gradient,
    (1 - pair_share) of it, plus pair_share of the pair term (pair_gradient)."""
    if not pair_share:
        return cosine_gradient(matrix, table, targets, weights)
    y = np.asarray(matrix @ table, dtype=np.float32)
    norms = np.maximum(np.linalg.norm(y, axis=1, keepdims=True), 1e-12)
    unit = y / norms
    cos = (unit * targets).sum(axis=1, keepdims=True)
    share = (np.float32(1 / len(y)) if weights is None
             else (weights / weights.sum()).astype(np.float32)[:, None])
    d_unit = np.float32(1 - pair_share) * (-targets * share) + np.float32(pair_share) * pair_gradient(unit, targets, pair_loss)
    # Through the normalisation: only the part across each text's direction moves it.
    d_y = (d_unit - (d_unit * unit).sum(axis=1, keepdims=True) * unit) / norms
    return np.asarray(matrix.T @ d_y, dtype=np.float32), float(cos.mean())


def fit_table(table: np.ndarray, id_lists: Sequence[Sequence[int]], targets: np.ndarray, *,
              epochs: int = DEFAULT_EPOCHS, learning_rate: float = DEFAULT_LEARNING_RATE,
              batch_size: int = DEFAULT_BATCH, l2: float = DEFAULT_L2, holdout: float = DEFAULT_HOLDOUT,
              seed: int = 0, on_step: Callable[[int], None] | None = None,
              text_weights: np.ndarray | None = None, pair_share: float = DEFAULT_PAIR_SHARE,
              pair_loss: str = DEFAULT_PAIR_LOSS, learn: str = DEFAULT_LEARN) -> tuple[np.ndarray, FitReport]:
    """The fitted table (float32, the shape of `table`) and what the fit did.

    id_lists are the texts' tokens as the static model sees them (no special
    tokens); targets the teacher's vectors of those texts. Texts without
    tokens are left out. The held-out share picks the best epoch.
    text_weights (one per text) weigh the texts in the loss and in the
    held-out score; by default all count alike. pair_share of the loss goes
    to the batch's similarity structure (pair_gradient); learn says what
    moves (LEARN)."""
    from corvanet.distill import memory

    start = np.asarray(table, dtype=np.float32)
    targets = np.asarray(targets, dtype=np.float32)
    # The table at work, its two Adam moments, the best so far and a
    # gradient; the design holds a 4-byte value and an 8-byte index per token.
    tokens = sum(len(ids) for ids in id_lists)
    # Learning rows and weights keeps the rows apart from the table they make.
    tables = 5 + (learn == "rows and weights")
    memory.require(tables * start.nbytes + 24 * tokens + 2 * targets.nbytes, "the fit")
    if learn not in LEARN:
        raise ValueError(f"learn must be one of {', '.join(map(repr, LEARN))}, not {learn!r}")
    if pair_loss not in PAIR_LOSSES:
        raise ValueError(f"pair_loss must be one of {', '.join(map(repr, PAIR_LOSSES))}, not {pair_loss!r}")
    if not 0 <= pair_share <= 1:
        raise ValueError(f"pair_share must lie in [0, 1], not {pair_share!r}")
    if len(id_lists) != len(targets):
        raise ValueError(f"{len(id_lists)} texts but {len(targets)} target vectors")
    if targets.ndim != 2 or targets.shape[1] != start.shape[1]:
        raise ValueError(f"targets must be (texts, {start.shape[1]}), not {targets.shape}")
    keep = np.array([len(ids) > 0 for ids in id_lists], dtype=bool)
    kept = [ids for ids, k in zip(id_lists, keep) if k]
    units = targets[keep] / np.maximum(np.linalg.norm(targets[keep], axis=1, keepdims=True), 1e-12)
    if text_weights is not None and len(text_weights) != len(targets):
        raise ValueError(f"{len(text_weights)} text weights but {len(targets)} texts")
    tw = None if text_weights is None else np.asarray(text_weights, dtype=np.float64)[keep]
    rng = np.random.default_rng(seed)
    order = rng.permutation(len(kept))
    held = order[:held_out(len(kept), holdout)]
    train = order[len(held):]
    matrix = design(kept, start.shape[0])
    m_train, m_held = matrix[train], matrix[held]
    t_train, t_held = units[train], units[held]
    w_train = None if tw is None else tw[train]
    w_held = None if tw is None else tw[held]

    scale = float(np.sqrt(np.mean(np.square(start.astype(np.float64)))))
    step_size = np.float32(learning_rate * scale)
    current = start.copy()
    rows_adam = _Adam(current.shape) if learn != "weights" else None
    # The weights start at one; their steps are learning_rate of that.
    row_weights = np.ones(len(current), dtype=np.float32) if learn != "rows" else None
    weights_adam = _Adam(row_weights.shape) if row_weights is not None else None
    fitted_rows = start.copy() if learn == "rows and weights" else start
    before = mean_cosine(m_held, current, t_held, w_held) if len(held) else float("nan")
    best, best_epoch, best_score = current.copy(), 0, before
    train_cos = float("nan")
    for epoch in range(1, epochs + 1):
        shuffled = rng.permutation(len(train))
        cosines = []
        for first in range(0, len(shuffled), batch_size):
            rows = shuffled[first:first + batch_size]
            grad, cos = batch_gradient(m_train[rows], current, t_train[rows],
                                       None if w_train is None else w_train[rows],
                                       pair_share=pair_share, pair_loss=pair_loss)
            cosines.append(cos)
            if l2:
                grad += np.float32(l2) * (current - start) / np.float32(scale * scale)
            if row_weights is None:
                rows_adam.step(current, grad, step_size, np.float32(EPS * scale))
            else:
                weights_grad = (grad * fitted_rows).sum(axis=1, dtype=np.float32)
                if rows_adam is not None:
                    rows_adam.step(fitted_rows, grad * row_weights[:, None], step_size, np.float32(EPS * scale))
                weights_adam.step(row_weights, weights_grad, np.float32(learning_rate), np.float32(EPS))
                np.multiply(fitted_rows, row_weights[:, None], out=current)
            if on_step is not None:
                on_step(len(rows))
        train_cos = float(np.mean(cosines)) if cosines else float("nan")
        score = mean_cosine(m_held, current, t_held, w_held) if len(held) else train_cos
        if not len(held) or score > best_score:
            best, best_epoch, best_score = current.copy(), epoch, score
    report = FitReport(epochs=epochs, best_epoch=best_epoch, train_cosine=train_cos,
                       holdout_cosine_before=before, holdout_cosine=best_score, holdout_texts=len(held),
                       texts=len(kept))
    return best, report


def unfitted_shares(counts: np.ndarray, share: float, half_count: float = 0.0) -> np.ndarray:
    """Per row, the share of the way the fitted table is drawn back to the
    table without a fit: `share`, and for rows the corpus shows rarely more,
    half of the rest at `half_count` occurrences (share + (1 - share) * h /
    (h + count)); 0 gives every row `share`. float32 (rows,)."""
    counts = np.asarray(counts, dtype=np.float64)
    if not half_count:
        return np.full(len(counts), share, dtype=np.float32)
    return (share + (1 - share) * half_count / (half_count + counts)).astype(np.float32)
