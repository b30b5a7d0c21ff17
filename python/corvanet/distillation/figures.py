"""corvanet/distillation/figures.py: what an evaluation found, as values
(the figures of corvanet evaluate and of a distillation's config.json);
no numpy, so that corvanet's import stays light."""

from __future__ import annotations

import dataclasses
import math
from typing import Any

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
        from corvanet.distillation.guards import finite_or_none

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
