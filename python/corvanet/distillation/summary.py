"""corvanet/distillation/summary.py: what distill() returns: the folder
written, the cache beside it, the config recorded, and its one summary line."""

from __future__ import annotations

import dataclasses
from pathlib import Path
from typing import Any


@dataclasses.dataclass(frozen=True)
class DistillSummary:
    out_dir: Path
    cache_dir: Path
    config: dict[str, Any]

    @property
    def evaluation(self) -> dict[str, Any] | None:
        return self.config.get("evaluation")

    def line(self) -> str:
        table = self.config["table"]
        text = f"wrote {self.out_dir}: {table['rows']:,} rows x {table['width']} {table['dtype']}"
        ev = self.evaluation
        if ev:
            text += (f"; against the teacher on {ev['texts']:,} texts: Spearman {shown(ev['spearman_random'])} "
                     f"random pairs, {shown(ev['spearman_near'])} near pairs, recall@10 {shown(ev['recall_at_10'])}")
            if ev.get("speedup"):
                engine = f"{ev['teacher_engine']} " if ev.get("teacher_engine") else ""
                text += f", {ev['speedup']:,.0f}x the {engine}teacher's texts per second (one thread, fresh texts)"
            baseline = ev.get("without_corpus")
            if baseline:
                text += f" (without the corpus: Spearman {shown(baseline['spearman'])} pooled)"
        return text + f" ({self.config['seconds']['total']:.0f} s)"


def shown(value: Any) -> str:
    return "-" if value is None else f"{value:.3f}"
