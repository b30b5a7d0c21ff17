"""corvanet/distillation/fit.py: the table fitted so that each text's normalised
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

from corvanet import _extras, _memory
from corvanet.distillation.defaults import DEFAULT_BATCH, DEFAULT_EPOCHS, DEFAULT_L2, DEFAULT_LEARNING_RATE
DEFAULT_HOLDOUT = 0.05
BETA1, BETA2, EPS = 0.9, 0.999, 1e-8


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
    sparse = _extras.require("scipy.sparse", "corvanet.distill", "distill")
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


@dataclasses.dataclass(frozen=True)
class FitSettings:
    """How the fit runs: Adam's epochs, step (a share of the table's
    root-mean-square entry) and batch, the pull towards the start, and the
    share of texts held out to pick the best epoch."""
    epochs: int = DEFAULT_EPOCHS
    learning_rate: float = DEFAULT_LEARNING_RATE
    batch_size: int = DEFAULT_BATCH
    l2: float = DEFAULT_L2
    holdout: float = DEFAULT_HOLDOUT


@dataclasses.dataclass
class _Split:
    """The texts of a fit as it uses them: the training design over the
    rows that move, the held-out design over all rows, unit targets and
    weights of each part."""
    moving: np.ndarray
    m_train: Any
    m_held: Any
    t_train: np.ndarray
    t_held: np.ndarray
    w_train: np.ndarray | None
    w_held: np.ndarray | None
    texts: int


def fit_table(table: np.ndarray, id_lists: Sequence[Sequence[int]], targets: np.ndarray,
              settings: FitSettings = FitSettings(), *, seed: int | np.random.SeedSequence = 0,
              on_step: Callable[[int], None] | None = None,
              text_weights: np.ndarray | None = None) -> tuple[np.ndarray, FitReport]:
    """The fitted table (float32, the shape of `table`) and what the fit did.

    id_lists are the texts' tokens as the static model sees them (no special
    tokens); targets the teacher's vectors of those texts. Texts without
    tokens are left out. The held-out share picks the best epoch.
    text_weights (one per text) weigh the texts in the loss and in the
    held-out score; by default all count alike."""
    start = np.asarray(table, dtype=np.float32)
    targets = np.asarray(targets, dtype=np.float32)
    # The table at work, its two Adam moments, the best so far and a
    # gradient (of the rows that move, at most all), the whole table made
    # from them; the design holds a 4-byte value and an 8-byte index per
    # token.
    tokens = sum(len(ids) for ids in id_lists)
    _memory.judge(7 * start.nbytes + 24 * tokens + 2 * targets.nbytes, "the fit")
    rng = np.random.default_rng(seed)
    split = _split(start, id_lists, targets, text_weights, settings.holdout, rng)
    moving = split.moving

    def whole(rows_moved: np.ndarray) -> np.ndarray:
        table = start.copy()
        table[moving] = rows_moved
        return table

    held = split.t_held.shape[0]
    adam = _Adam(start[moving], settings, start)
    before = mean_cosine(split.m_held, start, split.t_held, split.w_held) if held else float("nan")
    best, best_epoch, best_score = adam.current.copy(), 0, before
    train_cos = float("nan")
    for epoch in range(1, settings.epochs + 1):
        shuffled = rng.permutation(split.t_train.shape[0])
        cosines = []
        for first in range(0, len(shuffled), settings.batch_size):
            rows = shuffled[first:first + settings.batch_size]
            grad, cos = cosine_gradient(split.m_train[rows], adam.current, split.t_train[rows],
                                        None if split.w_train is None else split.w_train[rows])
            cosines.append(cos)
            adam.step(grad)
            if on_step is not None:
                on_step(len(rows))
        train_cos = float(np.mean(cosines)) if cosines else float("nan")
        score = mean_cosine(split.m_held, whole(adam.current), split.t_held, split.w_held) if held else train_cos
        if not held or score > best_score:
            best, best_epoch, best_score = adam.current.copy(), epoch, score
    report = FitReport(epochs=settings.epochs, best_epoch=best_epoch, train_cosine=train_cos,
                       holdout_cosine_before=before, holdout_cosine=best_score, holdout_texts=held,
                       texts=split.texts)
    return whole(best), report


def _split(start: np.ndarray, id_lists: Sequence[Sequence[int]], targets: np.ndarray,
           text_weights: np.ndarray | None, holdout: float, rng: np.random.Generator) -> _Split:
    """The texts with tokens, in a seeded order: the held-out ones first,
    the rest to train on, each with its design, unit targets and weights."""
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
    order = rng.permutation(len(kept))
    held = order[:held_out(len(kept), holdout)]
    train = order[len(held):]
    matrix = design(kept, start.shape[0])
    m_train, m_held = matrix[train], matrix[held]
    # Only rows that a training text holds ever move (a row without a
    # gradient keeps zero moments, and Adam leaves it where it is), so the
    # fit works on those rows alone: the same arithmetic, in the same order
    # (the columns keep their order), at the cost of the rows it moves.
    moving = np.unique(m_train.indices)
    return _Split(moving=moving, m_train=m_train[:, moving], m_held=m_held, t_train=units[train],
                  t_held=units[held], w_train=None if tw is None else tw[train],
                  w_held=None if tw is None else tw[held], texts=len(kept))


class _Adam:
    """Adam over the rows that move, its step a share of the start table's
    root-mean-square entry, with the pull (l2) towards where they started."""

    def __init__(self, origin: np.ndarray, settings: FitSettings, start: np.ndarray) -> None:
        self.scale = float(np.sqrt(np.mean(np.square(start.astype(np.float64)))))
        self.step_size = np.float32(settings.learning_rate * self.scale)
        self.l2 = settings.l2
        self.origin = origin
        self.current = origin.copy()
        self.moment1 = np.zeros_like(self.current)
        self.moment2 = np.zeros_like(self.current)
        self.steps = 0

    def step(self, grad: np.ndarray) -> None:
        if self.l2:
            grad += np.float32(self.l2) * (self.current - self.origin) / np.float32(self.scale * self.scale)
        self.steps += 1
        self.moment1 *= np.float32(BETA1)
        self.moment1 += np.float32(1 - BETA1) * grad
        self.moment2 *= np.float32(BETA2)
        self.moment2 += np.float32(1 - BETA2) * grad * grad
        correction1 = 1 - BETA1**self.steps
        correction2 = 1 - BETA2**self.steps
        self.current -= self.step_size * (self.moment1 / np.float32(correction1)) / (
            np.sqrt(self.moment2 / np.float32(correction2)) + np.float32(EPS * self.scale))
