"""A whole corpus run: plan, reuse what a run of the same settings already
committed, embed the rest on Dask (or in this process), show progress,
publish the result with its manifest, and say what was done."""

from __future__ import annotations

import contextlib
import importlib.metadata
import math
import os
import sys
import time
from collections.abc import Callable, Iterator
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any

from .lines import Partition, plan_partitions, scan_corpus
from .manifest import MANIFEST, MANIFEST_VERSION, Settings, model_sha256, new_run_id, write_json_atomically
from .parts import FORMATS, part_name
from .runs import PARTS, Run, adopt, committed_parts, dead_runs, discard, part_record_name, publish, remove_dead_runs, start_run
from .task import PartJob, embed_part

# Enough partitions that a worker finishing early finds more work, few enough
# that the cost of each (a file, an fsync, a task) stays small. A partition's
# size does not change a worker's memory: it is read in chunks.
PARTITIONS_PER_WORKER = 8
MIN_PARTITION_LINES, MAX_PARTITION_LINES = 1_000, 100_000
HERE = "this process"  # the worker of a run without Dask


@dataclass
class Summary:
    """What a run did; `line()` is the command's last line."""

    out_dir: str
    run_id: str
    documents: int
    empty: int
    seconds: float
    partitions: int
    reused: int
    workers: dict[str, list[float]] = field(default_factory=dict)  # address -> [documents, busy seconds]

    @property
    def rate(self) -> float:
        return self.documents / self.seconds if self.seconds > 0 else 0.0

    def line(self) -> str:
        text = (
            f"embedded {self.documents:,} documents ({self.empty:,} empty) in {self.seconds:.2f} s: "
            f"{self.rate:,.0f} documents/s"
        )
        rates = sorted(docs / busy for docs, busy in self.workers.values() if busy > 0)
        if list(self.workers) == [HERE]:
            text += " in this process"
        elif rates:
            each = f"{rates[0]:,.0f}" if len(rates) == 1 else f"{rates[0]:,.0f}-{rates[-1]:,.0f}"
            text += f" on {len(rates)} worker{'s' * (len(rates) > 1)} ({each} documents/s each)"
        if self.reused:
            text += f"; {self.reused} of {self.partitions} partitions reused from an earlier run"
        return text


def default_partition_lines(documents: int, workers: int) -> int:
    size = math.ceil(documents / (PARTITIONS_PER_WORKER * max(workers, 1))) if documents else 1
    return min(max(size, MIN_PARTITION_LINES), MAX_PARTITION_LINES)


def _need_file(path: Path, what: str) -> None:
    if not path.is_file():
        raise FileNotFoundError(f"{path} is not a file ({what})")


def embed_corpus(
    model_dir: str | os.PathLike[str],
    corpus: str | os.PathLike[str],
    out_dir: str | os.PathLike[str],
    *,
    workers: int | None = None,
    scheduler: str | None = None,
    client: Any = None,
    format: str = "parquet",
    partition_lines: int | None = None,
    normalize: bool = True,
    precision: str = "float32",
    resume: bool = False,
    progress: bool = True,
    on_partition: Callable[[dict[str, Any]], None] | None = None,
    log: Callable[[str], None] | None = None,
) -> Summary:
    """Embeds every line of `corpus` into `out_dir` (see `corvanet embed --help`).

    workers=0 embeds in this process, without Dask; `scheduler` (an address)
    or `client` (a distributed.Client) uses a running cluster; otherwise a
    LocalCluster of `workers` processes (default: one per core) is started.
    `on_partition` is called with each partition's record once it is
    committed. Returns the run's Summary."""
    from ..quantize import check_precision

    check_precision(precision)
    if format not in FORMATS:
        raise ValueError(f"format must be one of {', '.join(FORMATS)}, not {format!r}")
    if workers is not None and workers < 0:
        raise ValueError(f"workers must be 0 or more, not {workers}")
    if partition_lines is not None and partition_lines < 1:
        raise ValueError(f"partition_lines must be at least 1, not {partition_lines}")
    say = log or (lambda text: print(text, flush=True))
    model_path = Path(model_dir).resolve()
    corpus_path = Path(corpus).resolve()
    out_path = Path(out_dir).resolve()
    _need_file(model_path / "model.safetensors", "the model's table")
    _need_file(model_path / "tokenizer.json", "the model's tokenizer")
    _need_file(corpus_path, "the corpus")

    local = workers == 0 and scheduler is None and client is None
    runner: Any = None
    if not local:
        from .cluster import DaskRunner

        runner = DaskRunner(
            workers=workers if workers is not None else len(os.sched_getaffinity(0)),
            scheduler=scheduler,
            client=client,
            log=say,
        ).start(str(model_path), normalize)  # the cluster starts while this process loads the model and hashes
    try:
        from .. import TextModel

        model = TextModel(str(model_path), normalize=normalize)
        facts = scan_corpus(corpus_path)
        settings = Settings(
            corpus_size=facts.size,
            corpus_sha256=facts.sha256,
            model_sha256=model_sha256(model_path),
            normalize=normalize,
            format=format,
            precision=precision,
            version=importlib.metadata.version("corvanet_py"),
        )
        key = settings.key()
        out_path.mkdir(parents=True, exist_ok=True)
        reusable = committed_parts(out_path, key, format) if resume else []
    except BaseException:
        if runner is not None:
            runner.close()
        raise
    if resume and partition_lines is None and reusable:
        # Cut as the run being resumed cut, so its parts fit.
        partition_lines = max(p.lines for p in reusable)

    run_id = new_run_id()
    with runner if runner is not None else contextlib.nullcontext():
        started = time.perf_counter()
        count = 1
        if runner is not None:
            removed = runner.remove_plugins_of(dead_runs(out_path))
            if removed:
                say(f"removed the model plugins of {len(removed)} stopped runs from the cluster")
            count = runner.prepare(str(model_path), normalize, run_id, settings.model_sha256)
            say(f"loaded the model on {count} workers in {time.perf_counter() - started:.2f} s")
        size = partition_lines or default_partition_lines(facts.documents, count)
        plan = plan_partitions(corpus_path, size)
        record = {
            "run_id": run_id,
            "settings_hash": key,
            "settings": asdict(settings),
            "corpus": str(corpus_path),
            "model_dir": str(model_path),
            "partition_lines": size,
            "partitions": len(plan),
        }
        run = start_run(out_path, run_id, record)
        try:
            records = _reuse(run, plan, reusable, format)
            if records:
                say(f"resuming: {len(records)} of {len(plan)} partitions reused from an earlier run")
            todo = [p for p in plan if p.index not in records]
            jobs = [
                PartJob(str(corpus_path), facts.size, p, str(run.directory), format, str(model_path), runner.plugin if runner else "", precision)
                for p in todo
            ]
            summary = Summary(str(out_path), run_id, facts.documents, 0, 0.0, len(plan), len(records))
            start = time.perf_counter()
            done = runner.run(jobs, run_id) if runner is not None else _run_here(model, jobs)
            _follow(done, summary, records, sum(p.lines for p in todo), facts.documents, progress, on_partition)
            manifest = _manifest(run, settings, key, model, corpus_path, model_path, facts, size, plan, records)
            publish(run, manifest)
            summary.seconds = time.perf_counter() - start
            summary.empty = manifest["corpus"]["empty_documents"]
        except BaseException:
            if not any(run.directory.glob("_part-*.json")):
                discard(run)
            raise
        finally:
            run.close()
    remove_dead_runs(out_path)
    return summary


def _reuse(run: Run, plan: list[Partition], reusable: list[Any], fmt: str) -> dict[int, dict[str, Any]]:
    """Links the committed parts that fit the plan into the run; their records by index."""
    by_range: dict[tuple[int, int], Any] = {}
    for p in reusable:
        by_range.setdefault((p.first_line, p.lines), p)  # newest first
    records: dict[int, dict[str, Any]] = {}
    for part in plan:
        found = by_range.get((part.first_line, part.lines))
        if found is None:
            continue
        name = part_name(part.index, fmt)
        if not adopt(found, run.directory / name):
            continue
        record = {
            "index": part.index,
            "file": name,
            "first_line": part.first_line,
            "lines": part.lines,
            "empty": found.empty,
            "bytes": found.size,
        }
        write_json_atomically(run.directory / part_record_name(part.index), record)
        records[part.index] = record
    return records


def _run_here(model: Any, jobs: list[PartJob]) -> Iterator[dict[str, Any]]:
    for job in jobs:
        yield embed_part(model, job, HERE)


def _follow(
    done: Iterator[dict[str, Any]],
    summary: Summary,
    records: dict[int, dict[str, Any]],
    todo: int,
    total: int,
    progress: bool,
    on_partition: Callable[[dict[str, Any]], None] | None,
) -> None:
    """Collects the records as parts are committed, with a bar of documents done."""
    bar: Any = None
    if progress:
        from tqdm import tqdm  # type: ignore[import-untyped]

        from .._progress import progress_bar

        bar = progress_bar(
            tqdm,
            total=total, initial=total - todo, unit="doc", unit_scale=True, desc="embedding", file=sys.stderr,
            smoothing=0.1, mininterval=0,
        )
    try:
        for record in done:
            records[record["index"]] = record
            if not record.get("again"):
                stats = summary.workers.setdefault(record["worker"], [0, 0.0])
                stats[0] += record["lines"]
                stats[1] += record["seconds"]
            if bar is not None:
                bar.update(record["lines"])
            if on_partition is not None:
                on_partition(record)
    finally:
        if bar is not None:
            bar.close()


def _manifest(
    run: Run,
    settings: Settings,
    key: str,
    model: Any,
    corpus: Path,
    model_dir: Path,
    facts: Any,
    size: int,
    plan: list[Partition],
    records: dict[int, dict[str, Any]],
) -> dict[str, Any]:
    missing = [p.index for p in plan if p.index not in records]
    if missing:
        raise RuntimeError(f"partitions {missing[:10]} were never committed")
    parts = [records[p.index] for p in plan]
    return {
        "manifest_version": MANIFEST_VERSION,
        "run_id": run.run_id,
        "format": settings.format,
        "settings_hash": key,
        "created": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        "corvanet_version": settings.version,
        "corpus": {
            "path": str(corpus),
            "bytes": facts.size,
            "sha256": facts.sha256,
            "documents": facts.documents,
            "empty_documents": sum(p["empty"] for p in parts),
        },
        "model": {
            "directory": str(model_dir),
            "sha256": settings.model_sha256,
            "table_dtype": model.dtype,
            "rows": model.rows,
            "width": model.width,
            "normalize": settings.normalize,
        },
        "embedding": _embedding(model.width, settings.precision),
        "partition_lines": size,
        "partitions": [
            {
                "file": f"{PARTS}/{p['file']}",
                "first_line": p["first_line"],
                "lines": p["lines"],
                "empty": p["empty"],
                "bytes": p["bytes"],
            }
            for p in parts
        ],
    }


__all__ = ["MANIFEST", "Summary", "default_partition_lines", "embed_corpus"]


def _embedding(width: int, precision: str) -> dict[str, Any]:
    """The manifest's embedding entry: float32 as before; a quantised one
    adds what a reader needs to compare queries with it."""
    if precision == "float32":
        return {"width": width, "dtype": "float32"}
    from ..quantize import quantized_width

    entry: dict[str, Any] = {"width": quantized_width(width, precision),
                             "dtype": "int8" if precision in ("int8", "binary") else "uint8" if precision != "float16"
                             else "float16",
                             "precision": precision, "dimensions": width}
    if precision in ("int8", "uint8"):
        entry["ranges"] = "TextModel(model_dir).int8_ranges(): the model's own rows"
    return entry
