"""`--check`: a result against its manifest, its corpus and a fresh
one-process embedding, bit for bit, with a sample also against corvanet_py."""

from __future__ import annotations

import os
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from .lines import plan_corpus, read_chunks
from .manifest import read_manifest
from .parts import read_part

# Lines also embedded one by one through corvanet_py, spread over the corpus.
CROSS_CHECK_LINES = 200
SHOWN = 5


@dataclass
class CheckReport:
    vectors: int = 0
    differ: int = 0
    problems: list[str] = field(default_factory=list)

    @property
    def ok(self) -> bool:
        return not self.problems and not self.differ


def check_result(out_dir: str | os.PathLike[str], *, log: Callable[[str], None] | None = None) -> CheckReport:
    """Embeds the manifest's corpus again in this process and compares every
    stored vector bit for bit; also checks the manifest against the corpus and
    the files. Problems are listed in the report (and logged)."""
    out = Path(out_dir)
    manifest = read_manifest(out)
    report = CheckReport()

    def problem(text: str) -> None:
        report.problems.append(text)
        if log is not None:
            log(f"check: {text}")

    corpus = Path(manifest["corpus"]["path"])
    plan = plan_corpus(corpus, manifest["partition_lines"])
    facts = plan.facts
    assert facts is not None
    if (facts.size, facts.sha256) != (manifest["corpus"]["bytes"], manifest["corpus"]["sha256"]):
        problem(f"{corpus} is not the corpus this result was made from (its size or hash differ)")
        return report
    from .. import TextModel

    model_info = manifest["model"]
    model = TextModel(model_info["directory"], normalize=model_info["normalize"])
    width, fmt = manifest["embedding"]["width"], manifest["format"]
    if model.width != width:
        problem(f"the model's width is {model.width}, the result's {width}")
        return report
    import corvanet_py

    exact = corvanet_py.StaticEmbedding(model_info["directory"], normalize=model_info["normalize"])
    total = manifest["corpus"]["documents"]
    sample = set(np.linspace(0, total - 1, min(total, CROSS_CHECK_LINES), dtype=np.int64).tolist()) if total else set()

    ranges = {(p.first_line, p.lines): p for p in plan.partitions}
    next_line = 0
    for entry in manifest["partitions"]:
        path = out / entry["file"]
        first, lines = entry["first_line"], entry["lines"]
        if first != next_line:
            problem(f"{entry['file']} starts at line {first}, not {next_line}")
        next_line = first + lines
        try:
            stored, line_numbers = read_part(path, fmt, width)
        except (OSError, ValueError) as e:
            problem(f"{entry['file']} cannot be read: {e}")
            report.differ += lines
            continue
        if stored.shape != (lines, width):
            problem(f"{entry['file']} holds {stored.shape}, not ({lines}, {width})")
            report.differ += lines
            continue
        if line_numbers is not None and not np.array_equal(line_numbers, np.arange(first, first + lines)):
            problem(f"{entry['file']}: its line column is not {first} to {first + lines - 1}")
        there = stored.view(np.uint32)
        part = ranges.get((first, lines))
        if part is None:
            problem(f"{entry['file']}: lines {first} to {first + lines - 1} are not a partition of the corpus")
            report.differ += lines
            continue
        row = 0
        for chunk in read_chunks(corpus, part):
            here = model.encode(chunk).view(np.uint32)
            bad = np.flatnonzero((here != there[row : row + len(chunk)]).any(axis=1))
            for r in bad[: max(0, SHOWN - report.differ)].tolist():
                problem(f"line {first + row + r} differs from a one-process run")
            report.differ += len(bad)
            # The text path and the specified module must agree too.
            counted = set(bad.tolist())
            picked = [r for r in range(len(chunk)) if first + row + r in sample and r not in counted]
            for r in _differ_from_module(model, exact, chunk, picked, there[row:]):
                problem(f"line {first + row + r} differs from corvanet_py")
                report.differ += 1
            row += len(chunk)
        report.vectors += lines
    if next_line != total:
        problem(f"the partitions cover {next_line} lines, the corpus has {total}")
    return report


def _differ_from_module(model: Any, exact: Any, chunk: list[str], picked: list[int], there: np.ndarray) -> list[int]:
    """The rows among `picked` whose stored bits (`there`, from the chunk's
    first row) are not what corvanet_py gives for the text's token IDs."""
    if not picked:
        return []
    width = there.shape[1]
    ids, offsets = model.tokenize([chunk[r] for r in picked])
    differ = []
    for r, a, b in zip(picked, offsets[:-1], offsets[1:]):
        want = np.asarray(exact.embed_tokens(ids[a:b].tolist()), dtype=np.float32) if b > a else np.zeros(width, np.float32)
        if not np.array_equal(want.view(np.uint32), there[r]):
            differ.append(r)
    return differ
