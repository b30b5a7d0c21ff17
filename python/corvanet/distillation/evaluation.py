"""corvanet/distillation/evaluation.py: how closely a static model follows its
teacher on a user's texts: Spearman between the two models' cosines over
random pairs and over near pairs (each text and its teacher neighbours),
recall@10 of the teacher's ten nearest neighbours, with a file of
(query, document) pairs the retrieval scores of both models, and texts per
second of each on one thread, on texts the child process has not seen."""

from __future__ import annotations

import json
import os
import tempfile
from pathlib import Path
from typing import Any

import numpy as np

from corvanet import _memory
from corvanet.distillation import metrics
from corvanet.distillation.figures import Evaluation, Retrieval
from corvanet.distillation.defaults import DEFAULT_TEXTS

SPEED_TEXTS = DEFAULT_TEXTS
MIN_TEXTS = 12  # ten neighbours of a text need eleven others
# A seed, or the child of the run's SeedSequence that a distillation gives this step.
Seed = int | np.random.SeedSequence


def compare(student: np.ndarray, teacher: np.ndarray, *, seed: Seed = 0) -> dict[str, float]:
    """The agreement figures of two (texts, width) sets of vectors of the same texts."""
    if len(teacher) < MIN_TEXTS:
        raise ValueError(f"evaluation needs at least {MIN_TEXTS} texts, not {len(teacher)}")
    rng = np.random.default_rng(seed)
    random_pairs, near_pairs = metrics.pairs_to_compare(teacher, rng=rng)
    both = np.concatenate([random_pairs, near_pairs])

    def rho(pairs: np.ndarray) -> float:
        return metrics.spearman(metrics.pair_cosines(student, pairs), metrics.pair_cosines(teacher, pairs))

    return {"spearman": rho(both), "spearman_random": rho(random_pairs), "spearman_near": rho(near_pairs),
            "recall_at_10": metrics.recall_at(student, teacher, 10)}


def sample(texts: list[str], limit: int, seed: Seed) -> list[str]:
    return [texts[i] for i in sample_rows(len(texts), limit, seed)]


def read_pairs(path: str | os.PathLike[str]) -> list[tuple[str, str]]:
    """(query, document) per non-blank line of a file, split at its first TAB."""
    from corvanet.distillation.texts import read_lines

    lines, _, _ = read_lines(path, what="pairs file")
    pairs = []
    for number, line in enumerate(lines, 1):
        query, tab, document = line.partition("\t")
        if not tab or not query.strip() or not document.strip():
            raise ValueError(f"{path}: non-blank line {number} is not a query, a TAB and a document: {line[:80]!r}")
        pairs.append((query, document))
    return pairs


def retrieval(pairs: list[tuple[str, str]], vectors: dict[str, np.ndarray], teacher_vectors: dict[str, np.ndarray]) -> Retrieval:
    """Each query's document ranked by both models among the pairs' distinct documents."""
    documents = list(dict.fromkeys(d for _, d in pairs))
    where = {d: i for i, d in enumerate(documents)}
    right = np.array([where[d] for _, d in pairs], dtype=np.int64)
    queries = [q for q, _ in pairs]

    def scores(found: dict[str, np.ndarray]) -> tuple[float, float]:
        return metrics.retrieval_scores(np.stack([found[q] for q in queries]),
                                        np.stack([found[d] for d in documents]), right, k=10)

    static_mrr, static_recall = scores(vectors)
    teacher_mrr, teacher_recall = scores(teacher_vectors)
    return Retrieval(pairs=len(pairs), documents=len(documents), static_mrr=static_mrr, teacher_mrr=teacher_mrr,
                     static_recall_at_10=static_recall, teacher_recall_at_10=teacher_recall)


def pair_retrieval(student: Any, teacher: Any, pairs: list[tuple[str, str]], texts: list[str],
                   progress: bool = False) -> tuple[Retrieval, np.ndarray | None]:
    """retrieval() over the pairs with the static model student (a
    TextModel), and the teacher's vectors of texts when the pairs hold them
    all (the teacher is not run twice on a text)."""
    extra = list(dict.fromkeys(t for pair in pairs for t in pair))
    extra_student = student.encode(extra)
    extra_teacher = teacher.encode(extra, show_progress_bar=progress)
    known = dict(zip(extra, extra_teacher))
    found = retrieval(pairs, dict(zip(extra, extra_student)), known)
    return found, np.stack([known[t] for t in texts]) if all(t in known for t in texts) else None


def evaluate_vectors(model_dir: Path, teacher: Any, texts: list[str], teacher_vectors: np.ndarray | None = None, *,
                     seed: Seed = 0, speed: bool = True, progress: bool = False,
                     refuse_unmeasurable: bool = False) -> Evaluation:
    """evaluate() on texts already chosen, with the teacher's vectors of texts when known."""
    from corvanet.text_model import TextModel

    # Loading a model with a large vocabulary leaves its tokenizer's parse
    # behind as freed heap: handed back, before and after, it does not add
    # to the run's peak.
    _memory.release()
    model = TextModel(model_dir)
    _memory.release()
    student = model.encode(texts)
    if teacher_vectors is None:
        teacher_vectors = teacher.encode(texts, show_progress_bar=progress)
    if refuse_unmeasurable:
        from corvanet.distillation.guards import unmeasurable

        why = unmeasurable(texts, student, teacher_vectors, MIN_TEXTS)
        if why is not None:
            raise ValueError(f"these texts cannot measure the model: {why}")
    figures = compare(student, teacher_vectors, seed=seed)
    # The teacher runs in numpy here, whether or not its speed is measured.
    rates: dict[str, Any] = {"static": None, "teacher": None, "static_warm": None, "engine": "numpy"}
    if speed:
        from corvanet.distillation.speed import measure_in_child

        with tempfile.TemporaryDirectory(prefix="corvanet-speed-") as scratch:
            rates = {**measure_in_child(Path(model_dir), teacher.path, sample(texts, SPEED_TEXTS, seed), Path(scratch))}
    return Evaluation(texts=len(texts), **figures, static_texts_per_second=rates["static"],
                      teacher_texts_per_second=rates["teacher"], static_texts_per_second_warm=rates["static_warm"],
                      teacher_engine=rates["engine"], retrieval=None, notes=())


def teacher_note(model_dir: Path, teacher: Any) -> str | None:
    """A note when model_dir's config.json records a teacher whose weights
    differ from this teacher's (a model not distilled by corvanet has none)."""
    from corvanet import _model_folder

    recorded = _model_folder.read_config(Path(model_dir)).get("teacher")
    if not isinstance(recorded, dict):
        return None
    digest = recorded.get("weights_sha256")
    if not isinstance(digest, str) or digest == teacher.weights_sha256:
        return None
    name = recorded["name"] if isinstance(recorded.get("name"), str) else "another teacher"
    return (f"{model_dir} was distilled from {name} (weights SHA-256 {digest[:12]}...), not from this teacher "
            f"{teacher.name} ({teacher.weights_sha256[:12]}...): the figures compare it with a model it did not learn from")


def static_folder(model_dir: str | os.PathLike[str]) -> Path:
    """A static model's folder, a hub name downloaded."""
    from corvanet import _hub

    found = _hub.resolve(model_dir, kind="static")
    return Path(model_dir) if found is None else found.path


def sample_rows(n: int, limit: int, seed: Seed) -> np.ndarray:
    if n <= limit:
        return np.arange(n)
    return np.sort(np.random.default_rng(seed).permutation(n)[:limit])
