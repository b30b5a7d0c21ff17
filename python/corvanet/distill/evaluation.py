"""corvanet/distill/evaluation.py: how closely a static model follows its
teacher on a user's texts: Spearman between the two models' cosines over
random and near pairs, recall@10 of the teacher's ten nearest neighbours,
and texts per second of each on one thread."""

from __future__ import annotations

import dataclasses
import json
import math
import os
import tempfile
from pathlib import Path
from typing import Any

import numpy as np

from corvanet.distill import metrics

DEFAULT_TEXTS = 5000  # a seeded sample of this many when more are given
SPEED_TEXTS = 2000
MIN_TEXTS = 12  # ten neighbours of a text need eleven others
UNMEASURED = {
    "spearman": "the pairs' cosines of one model are all equal, so they have no ranks",
    "spearman_random": "the random pairs' cosines of one model are all equal, so they have no ranks",
    "spearman_near": "the near pairs' cosines of one model are all equal, so they have no ranks",
    "recall_at_10": "fewer than 11 texts",
}


@dataclasses.dataclass(frozen=True)
class Evaluation:
    texts: int
    spearman: float
    spearman_random: float
    spearman_near: float
    recall_at_10: float
    static_texts_per_second: float | None
    teacher_texts_per_second: float | None
    notes: tuple[str, ...] = ()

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

        rows = [
            ("texts", f"{self.texts:,}", "the texts compared"),
            ("spearman", figure(self.spearman), "rank agreement of pair cosines, random and near pairs"),
            ("spearman_random", figure(self.spearman_random), "  over random pairs"),
            ("spearman_near", figure(self.spearman_near), "  over each text and its 10 teacher neighbours"),
            ("recall_at_10", figure(self.recall_at_10), "share of the teacher's 10 nearest found in the model's 10"),
            ("static texts/s", speed(self.static_texts_per_second), "one thread"),
            ("teacher texts/s", speed(self.teacher_texts_per_second), "one thread"),
            ("speedup", "-" if self.speedup is None else f"{self.speedup:,.0f}x", "static over teacher"),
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
    if len(texts) <= limit:
        return list(texts)
    pick = np.sort(np.random.default_rng(seed).permutation(len(texts))[:limit])
    return [texts[i] for i in pick]


def evaluate_vectors(model_dir: Path, teacher: Any, texts: list[str], teacher_vectors: np.ndarray | None = None, *,
                     seed: int = 0, speed: bool = True, progress: bool = False,
                     refuse_unmeasurable: bool = False, notes: tuple[str, ...] = ()) -> Evaluation:
    """evaluate() on texts already chosen, with the teacher's vectors when known."""
    import corvanet

    student = corvanet.TextModel(model_dir).encode(texts)
    if teacher_vectors is None:
        teacher_vectors = teacher.encode(texts, show_progress_bar=progress)
    if refuse_unmeasurable:
        from corvanet.distill.guards import unmeasurable

        why = unmeasurable(texts, student, teacher_vectors, MIN_TEXTS)
        if why is not None:
            raise ValueError(f"these texts cannot measure the model: {why}")
    figures = compare(student, teacher_vectors, seed=seed)
    rates: dict[str, float | None] = {"static": None, "teacher": None}
    if speed:
        from corvanet.distill.speed import measure_in_child

        with tempfile.TemporaryDirectory(prefix="corvanet-speed-") as scratch:
            rates = {**measure_in_child(Path(model_dir), teacher.path, sample(texts, SPEED_TEXTS, seed), Path(scratch))}
    return Evaluation(texts=len(texts), **figures, static_texts_per_second=rates["static"],
                      teacher_texts_per_second=rates["teacher"], notes=notes)


def teacher_note(model_dir: Path, teacher: Any) -> str | None:
    """A note when model_dir's config.json records a teacher whose weights
    differ from this teacher's (a model not distilled by corvanet has none)."""
    from corvanet.distill.files import read_bounded

    try:
        config = json.loads(read_bounded(Path(model_dir) / "config.json", 16 * 2**20, "config file"))
    except (ValueError, UnicodeDecodeError):
        return None
    recorded = config.get("teacher") if isinstance(config, dict) else None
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


def evaluate(model_dir: str | os.PathLike[str], *, teacher: Any, texts: str | os.PathLike[str] | list[str],
             limit: int = DEFAULT_TEXTS, seed: int = 0, speed: bool = True, progress: bool = False,
             revision: str | None = None, cache_dir: str | os.PathLike[str] | None = None) -> Evaluation:
    """How closely the static model in model_dir (a folder or a hub name)
    follows `teacher` (a folder, a hub name "org/name[@revision]", or a
    Teacher) on `texts` (a file of one text per line, or a list): see
    Evaluation. At most `limit` texts, a seeded sample. revision and
    cache_dir apply to the teacher's name."""
    from corvanet import _hub
    from corvanet.distill import needs
    from corvanet.distill.run import resolve_teacher, teacher_is_hub_name
    from corvanet.distill.teacher import Teacher
    from corvanet.distill.texts import read_lines

    if not isinstance(teacher, Teacher):
        hub = teacher_is_hub_name(teacher) or _hub.is_hub_name(os.fspath(model_dir)) and not os.path.exists(model_dir)
        needs.require(needs.for_evaluate(hub=hub, progress=progress), "corvanet evaluate")
        teacher = Teacher.open(resolve_teacher(teacher, revision=revision, cache_dir=cache_dir).path)
    model_dir = _static_folder(model_dir)
    if isinstance(texts, (str, os.PathLike)):
        texts, _, _ = read_lines(texts, what="texts file")
    texts = sample(list(texts), limit, seed)
    note = teacher_note(Path(model_dir), teacher)
    return evaluate_vectors(Path(model_dir), teacher, texts, seed=seed, speed=speed, progress=progress,
                            refuse_unmeasurable=True, notes=(note,) if note else ())
