"""corvanet/distill/evaluation.py: how closely a static model follows its
teacher on a user's texts: Spearman between the two models' cosines over
random pairs and over near pairs (each text and its teacher neighbours),
recall@10 of the teacher's ten nearest neighbours, with a file of
(query, document) pairs the retrieval scores of both models, and texts per
second of each on one thread, on texts the child process has not seen."""

from __future__ import annotations

import dataclasses
import json
import math
import os
import tempfile
from pathlib import Path
from typing import Any

import numpy as np

from corvanet import _memory
from corvanet.distill import metrics

DEFAULT_TEXTS = 5000  # a seeded sample of this many when more are given
SPEED_TEXTS = DEFAULT_TEXTS
MIN_TEXTS = 12  # ten neighbours of a text need eleven others
UNMEASURED = {
    "spearman": "the pairs' cosines of one model are all equal, so they have no ranks",
    "spearman_random": "the random pairs' cosines of one model are all equal, so they have no ranks",
    "spearman_near": "the near pairs' cosines of one model are all equal, so they have no ranks",
    "recall_at_10": "fewer than 11 texts",
}


@dataclasses.dataclass(frozen=True)
class Retrieval:
    """Each query's document ranked among all the pairs' distinct documents."""
    pairs: int
    documents: int
    static_mrr: float
    teacher_mrr: float
    static_recall_at_10: float
    teacher_recall_at_10: float

    @property
    def mrr_ratio(self) -> float:
        return self.static_mrr / self.teacher_mrr if self.teacher_mrr > 0 else float("nan")

    @property
    def recall_ratio(self) -> float:
        return self.static_recall_at_10 / self.teacher_recall_at_10 if self.teacher_recall_at_10 > 0 else float("nan")

    def as_dict(self) -> dict[str, Any]:
        return {**dataclasses.asdict(self), "mrr_ratio": self.mrr_ratio, "recall_ratio": self.recall_ratio}


@dataclasses.dataclass(frozen=True)
class Evaluation:
    """spearman is the pooled figure (random and near pairs together, whose
    cosines lie in different ranges); its two parts are the telling ones.
    Speeds are one thread, on texts the measuring process sees once each
    (fresh: no word cache warm for them); the _warm speed is the same texts
    a second time. teacher_engine names what ran the teacher."""
    texts: int
    spearman: float
    spearman_random: float
    spearman_near: float
    recall_at_10: float
    static_texts_per_second: float | None
    teacher_texts_per_second: float | None
    notes: tuple[str, ...] = ()
    static_texts_per_second_warm: float | None = None
    teacher_engine: str | None = None
    retrieval: Retrieval | None = None

    @property
    def speedup(self) -> float | None:
        if not self.static_texts_per_second or not self.teacher_texts_per_second:
            return None
        return self.static_texts_per_second / self.teacher_texts_per_second

    def as_dict(self) -> dict[str, Any]:
        """The figures for JSON: a figure that is not a number is null, and
        "unmeasured" says why."""
        from corvanet.distill.guards import finite_or_none

        raw = {**dataclasses.asdict(self), "speedup": self.speedup}
        raw["notes"] = list(self.notes)
        raw["retrieval"] = None if self.retrieval is None else self.retrieval.as_dict()
        figures: dict[str, Any] = finite_or_none(raw)
        missing = [k for k, v in raw.items() if isinstance(v, float) and figures[k] is None]
        if missing:
            figures["unmeasured"] = {k: UNMEASURED.get(k, "not a number") for k in missing}
        return figures

    def table(self) -> str:
        def speed(value: float | None) -> str:
            return "-" if value is None else f"{value:,.0f}"

        def figure(value: float) -> str:
            return f"{value:.3f}" if math.isfinite(value) else "-"

        engine = f"the {self.teacher_engine} teacher" if self.teacher_engine else "the teacher"
        rows = []
        r = self.retrieval
        if r is not None:
            rows += [
                ("pairs", f"{r.pairs:,}", f"queries, each ranking its document among {r.documents:,}"),
                ("mrr", figure(r.static_mrr), "mean reciprocal rank of the right document"),
                ("teacher mrr", figure(r.teacher_mrr), "the same for the teacher"),
                ("mrr ratio", figure(r.mrr_ratio), "static over teacher"),
                ("recall@10", figure(r.static_recall_at_10), "share of queries with their document in the 10 nearest"),
                ("teacher recall@10", figure(r.teacher_recall_at_10), "the same for the teacher"),
                ("recall ratio", figure(r.recall_ratio), "static over teacher"),
            ]
        rows += [
            ("texts", f"{self.texts:,}", "the texts compared"),
            ("spearman_random", figure(self.spearman_random), "rank agreement of pair cosines over random pairs"),
            ("spearman_near", figure(self.spearman_near), "  over each text and its 10 teacher neighbours"),
            ("spearman_pooled", figure(self.spearman), "  over both sets together (their cosines differ in range)"),
            ("recall_at_10", figure(self.recall_at_10), "share of the teacher's 10 nearest found in the model's 10"),
            ("static texts/s", speed(self.static_texts_per_second), "one thread, fresh texts (each seen once)"),
            ("static warm", speed(self.static_texts_per_second_warm), "one thread, the same texts again (word cache warm)"),
            ("teacher texts/s", speed(self.teacher_texts_per_second), f"one thread, {engine}"),
            ("speedup", "-" if self.speedup is None else f"{self.speedup:,.0f}x", f"static over {engine}, fresh texts"),
        ]
        width = max(len(r[0]) for r in rows)
        value = max(len(r[1]) for r in rows)
        return "\n".join([f"{a:<{width}}  {b:>{value}}  {c}" for a, b, c in rows]
                         + [f"note: {note}" for note in self.notes])


def compare(student: np.ndarray, teacher: np.ndarray, *, seed: int = 0) -> dict[str, float]:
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


def sample(texts: list[str], limit: int, seed: int) -> list[str]:
    return [texts[i] for i in _sample_rows(len(texts), limit, seed)]


def read_pairs(path: str | os.PathLike[str]) -> list[tuple[str, str]]:
    """(query, document) per non-blank line of a file, split at its first TAB."""
    from corvanet.distill.texts import read_lines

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


def evaluate_vectors(model_dir: Path, teacher: Any, texts: list[str], teacher_vectors: np.ndarray | None = None, *,
                     seed: int = 0, speed: bool = True, progress: bool = False,
                     refuse_unmeasurable: bool = False, notes: tuple[str, ...] = (),
                     pairs: list[tuple[str, str]] | None = None) -> Evaluation:
    """evaluate() on texts (and pairs) already chosen, with the teacher's vectors of texts when known."""
    import corvanet

    # Loading a model with a large vocabulary leaves its tokenizer's parse
    # behind as freed heap: handed back, before and after, it does not add
    # to the run's peak.
    _memory.release()
    model = corvanet.TextModel(model_dir)
    _memory.release()
    student = model.encode(texts)
    found = None
    if pairs:
        extra = [t for t in dict.fromkeys(t for pair in pairs for t in pair)]
        extra_student = model.encode(extra)
        extra_teacher = teacher.encode(extra, show_progress_bar=progress)
        known = dict(zip(extra, extra_teacher))
        found = retrieval(pairs, dict(zip(extra, extra_student)), known)
        if teacher_vectors is None and all(t in known for t in texts):
            teacher_vectors = np.stack([known[t] for t in texts])
    if teacher_vectors is None:
        teacher_vectors = teacher.encode(texts, show_progress_bar=progress)
    if refuse_unmeasurable:
        from corvanet.distill.guards import unmeasurable

        why = unmeasurable(texts, student, teacher_vectors, MIN_TEXTS)
        if why is not None:
            raise ValueError(f"these texts cannot measure the model: {why}")
    figures = compare(student, teacher_vectors, seed=seed)
    # The teacher runs in numpy here, whether or not its speed is measured.
    rates: dict[str, Any] = {"static": None, "teacher": None, "static_warm": None, "engine": "numpy"}
    if speed:
        from corvanet.distill.speed import measure_in_child

        with tempfile.TemporaryDirectory(prefix="corvanet-speed-") as scratch:
            rates = {**measure_in_child(Path(model_dir), teacher.path, sample(texts, SPEED_TEXTS, seed), Path(scratch))}
    return Evaluation(texts=len(texts), **figures, static_texts_per_second=rates["static"],
                      teacher_texts_per_second=rates["teacher"], static_texts_per_second_warm=rates["static_warm"],
                      teacher_engine=rates["engine"], retrieval=found, notes=notes)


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


def _static_folder(model_dir: str | os.PathLike[str]) -> Path:
    """A static model's folder, a hub name downloaded."""
    from corvanet import _hub

    found = _hub.resolve(model_dir, kind="static")
    return Path(model_dir) if found is None else found.path


def evaluate(model_dir: str | os.PathLike[str], *, teacher: Any,
             texts: str | os.PathLike[str] | list[str] | None = None,
             pairs: str | os.PathLike[str] | list[tuple[str, str]] | None = None,
             limit: int = DEFAULT_TEXTS, seed: int = 0, speed: bool = True, progress: bool = False,
             revision: str | None = None, cache_dir: str | os.PathLike[str] | None = None) -> Evaluation:
    """How closely the static model in model_dir (a folder or a hub name)
    follows `teacher` (a folder, a hub name "org/name[@revision]", or a
    Teacher) on `texts` (a file of one text per line, or a list): see
    Evaluation. At most `limit` texts, a seeded sample. revision and
    cache_dir apply to the teacher's name.

    pairs (a file of query TAB document lines, or a list of tuples) adds
    the retrieval scores of both models over the pairs' documents (at most
    `limit` pairs, a seeded sample); without texts, the pairs' distinct
    texts are the texts compared."""
    from corvanet import _hub
    from corvanet.distill import needs
    from corvanet.distill.origin import resolve_teacher, teacher_is_hub_name
    from corvanet.distill.teacher import Teacher
    from corvanet.distill.texts import read_lines

    if texts is None and pairs is None:
        raise ValueError("evaluate needs texts, pairs or both")
    pair_list = None
    if pairs is not None:
        pair_list = read_pairs(pairs) if isinstance(pairs, (str, os.PathLike)) else [(str(q), str(d)) for q, d in pairs]
        if len(pair_list) < 2:
            raise ValueError(f"the pairs are {len(pair_list)}: ranking a document needs two pairs at least")
        pair_list = [pair_list[i] for i in _sample_rows(len(pair_list), limit, seed)]
    if not isinstance(teacher, Teacher):
        hub = teacher_is_hub_name(teacher) or _hub.is_hub_name(os.fspath(model_dir)) and not os.path.exists(model_dir)
        needs.require(needs.for_evaluate(hub=hub, progress=progress), "corvanet evaluate")
        teacher = Teacher.open(resolve_teacher(teacher, revision=revision, cache_dir=cache_dir).path)
    model_dir = _static_folder(model_dir)
    if texts is None:
        assert pair_list is not None
        texts = list(dict.fromkeys(t for pair in pair_list for t in pair))
    elif isinstance(texts, (str, os.PathLike)):
        texts, _, _ = read_lines(texts, what="texts file")
    texts = sample(list(texts), limit, seed)
    note = teacher_note(Path(model_dir), teacher)
    return evaluate_vectors(Path(model_dir), teacher, texts, seed=seed, speed=speed, progress=progress,
                            refuse_unmeasurable=True, notes=(note,) if note else (), pairs=pair_list)


def _sample_rows(n: int, limit: int, seed: int) -> np.ndarray:
    if n <= limit:
        return np.arange(n)
    return np.sort(np.random.default_rng(seed).permutation(n)[:limit])
