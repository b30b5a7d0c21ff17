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

from .errors import Refused
from .integrity import combined, partition_digests
from .lines import Partition, plan_partitions, scan_corpus
from .lock import OutDirLock
from .manifest import MANIFEST, MANIFEST_VERSION, Settings, model_sha256, new_run_id, write_json_atomically
from .ownership import RUNS, survey
from .parts import FORMATS, SUFFIX, part_name
from .publish import can_publish, discard, publish, result_part_name
from .resources import check_room, fit_workers, output_bytes, require
from .runs import Run, adopt, committed_parts, part_record_name, start_run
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
    reused_documents: int = 0  # lines of the reused partitions
    left_in_place: list[str] = field(default_factory=list)

    @property
    def embedded(self) -> int:
        return self.documents - self.reused_documents

    @property
    def rate(self) -> float:
        """Documents embedded by this run per second; reused ones are not work."""
        return self.embedded / self.seconds if self.seconds > 0 else 0.0

    def line(self) -> str:
        if self.reused_documents:
            text = (
                f"embedded {self.embedded:,} documents and reused {self.reused_documents:,} of an earlier run "
                f"({self.documents:,} in all, {self.empty:,} empty) in {self.seconds:.2f} s"
            )
            text += f": {self.rate:,.0f} documents/s" if self.embedded else ""
        else:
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


def check_out_dir(out_path: Path) -> None:
    """OUT_DIR must be a folder or not exist yet; said before anything is loaded."""
    for path in (out_path, *out_path.parents):
        if path.exists() or path.is_symlink():
            if not path.is_dir():
                what = "OUT_DIR" if path == out_path else f"the folder {path} that would hold OUT_DIR"
                raise Refused(f"{path} is a file, not a folder: {what} must be a folder (made if missing)")
            return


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
    connect_timeout: float | None = None,
    stall_seconds: float | None = None,
    revision: str | None = None,
    cache_dir: str | os.PathLike[str] | None = None,
) -> Summary:
    """Embeds every line of `corpus` into `out_dir` (see `corvanet embed --help`)
    with the static model `model_dir`, a folder or a Hugging Face hub name
    (revision and cache_dir as TextModel takes them).

    workers=0 embeds in this process, without Dask; `scheduler` (an address)
    or `client` (a distributed.Client) uses a running cluster; otherwise a
    LocalCluster of `workers` processes (default: one per core, as many as
    fit in memory) is started. `on_partition` is called with each
    partition's record once it is committed. `connect_timeout` bounds the
    wait for a scheduler; `stall_seconds` is the least time a partition may
    go without progress before its worker counts as hung. Returns the run's
    Summary. Raises Refused, before any work, for an OUT_DIR it will not
    write into (foreign entries, another run's lock, too little room)."""
    from ..quantize import check_precision

    check_precision(precision)
    if format not in FORMATS:
        raise ValueError(f"format must be one of {', '.join(FORMATS)}, not {format!r}")
    if workers is not None and workers < 0:
        raise ValueError(f"workers must be 0 or more, not {workers}")
    if partition_lines is not None and partition_lines < 1:
        raise ValueError(f"partition_lines must be at least 1, not {partition_lines}")
    say = log or (lambda text: print(text, flush=True))
    local = workers == 0 and scheduler is None and client is None
    require(["numpy", "tokenizers", *(["tqdm"] if progress else []), *(["pyarrow.parquet"] if format == "parquet" else []),
             *(["pyarrow.ipc"] if format == "arrow" else []),
             *([] if local else ["distributed"])])
    # A hub name is downloaded here, once; the workers get its folder in the cache.
    from .._hub import resolve

    named = resolve(model_dir, kind="static", revision=revision, cache_dir=cache_dir)
    model_path = Path(model_dir if named is None else named.path).resolve()
    corpus_path = Path(corpus).resolve()
    out_path = Path(out_dir).resolve()
    check_out_dir(out_path)
    _need_file(model_path / "model.safetensors", "the model's table")
    _need_file(model_path / "tokenizer.json", "the model's tokenizer")
    _need_file(corpus_path, "the corpus")
    out_path.mkdir(parents=True, exist_ok=True)
    run_id = new_run_id()
    with OutDirLock(out_path) as lock:
        lock.acquire(run_id)
        found = survey(out_path)
        found.refuse_foreign()
        with contextlib.suppress(FileExistsError):
            (out_path / RUNS).mkdir()
        try:
            can_publish(out_path)
            return _embed_locked(
                model_path, corpus_path, out_path, found, run_id, say, workers=workers, scheduler=scheduler,
                client=client, format=format, partition_lines=partition_lines, normalize=normalize,
                precision=precision, resume=resume, progress=progress, on_partition=on_partition,
                connect_timeout=connect_timeout, stall_seconds=stall_seconds, local=local,
            )
        finally:
            with contextlib.suppress(OSError):
                (out_path / RUNS).rmdir()  # only when empty


def _embed_locked(
    model_path: Path, corpus_path: Path, out_path: Path, found: Any, run_id: str, say: Callable[[str], None], *,
    workers: int | None, scheduler: str | None, client: Any, format: str, partition_lines: int | None,
    normalize: bool, precision: str, resume: bool, progress: bool,
    on_partition: Callable[[dict[str, Any]], None] | None, connect_timeout: float | None,
    stall_seconds: float | None, local: bool,
) -> Summary:
    runner: Any = None
    if not local:
        from .cluster import CONNECT_TIMEOUT, DaskRunner

        count = workers
        if scheduler is None and client is None:
            count = fit_workers(workers, len(os.sched_getaffinity(0)), model_path, say)
        runner = DaskRunner(
            workers=count,
            scheduler=scheduler,
            client=client,
            log=say,
            connect_timeout=CONNECT_TIMEOUT if connect_timeout is None else connect_timeout,
            stall_seconds=stall_seconds,
        ).start(str(model_path), normalize)  # the cluster starts while this process loads the model and hashes
    try:
        return _embed_started(
            runner, model_path, corpus_path, out_path, found, run_id, say, format=format,
            partition_lines=partition_lines, normalize=normalize, precision=precision, resume=resume,
            progress=progress, on_partition=on_partition,
        )
    finally:
        if runner is not None:
            runner.close()  # also when the run was refused or failed before it used the cluster


def _embed_started(
    runner: Any, model_path: Path, corpus_path: Path, out_path: Path, found: Any, run_id: str,
    say: Callable[[str], None], *, format: str, partition_lines: int | None, normalize: bool, precision: str,
    resume: bool, progress: bool, on_partition: Callable[[dict[str, Any]], None] | None,
) -> Summary:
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
    reusable = committed_parts(found, key, format) if resume else []
    if resume and partition_lines is None and reusable:
        # Cut as the run being resumed cut, so its parts fit.
        partition_lines = max(p.lines for p in reusable)
    reused_bytes = sum({(p.first_line, p.lines): p.size for p in reusable}.values())
    estimate = output_bytes(
        facts.documents, model.width, format, max(1, facts.documents // MIN_PARTITION_LINES), precision
    )
    check_room(out_path, max(estimate - reused_bytes, 0), facts.documents, model.width, precision)

    with runner if runner is not None else contextlib.nullcontext():
        started = time.perf_counter()
        count = 1
        if runner is not None:
            stopped = [r.path.name for r in found.runs]
            removed = runner.remove_plugins_of(stopped)
            if removed:
                say(f"removed the model plugins of {len(removed)} stopped runs from the cluster")
            count = runner.prepare(str(model_path), normalize, run_id, settings.model_sha256)
            say(f"loaded the model on {count} workers in {time.perf_counter() - started:.2f} s")
        size = partition_lines or default_partition_lines(facts.documents, count)
        plan = plan_partitions(corpus_path, size)
        digests = partition_digests(corpus_path, plan, facts.size, facts.sha256)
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
            records = _reuse(run, plan, digests, reusable, format)
            if records:
                say(f"resuming: {len(records)} of {len(plan)} partitions reused from an earlier run")
            todo = [p for p in plan if p.index not in records]
            jobs = [
                PartJob(str(corpus_path), facts.size, p, str(run.directory), format, str(model_path),
                        runner.plugin if runner else "", digests[p.index], run_id, precision)
                for p in todo
            ]
            summary = Summary(str(out_path), run_id, facts.documents, 0, 0.0, len(plan), len(records),
                              reused_documents=sum(r["lines"] for r in records.values()))
            start = time.perf_counter()
            done = runner.run(jobs, run_id) if runner is not None else _run_here(model, jobs)
            _follow(done, summary, records, sum(p.lines for p in todo), facts.documents, progress, on_partition)
            manifest = _manifest(run, settings, key, model, corpus_path, model_path, facts, size, plan, records, digests)
            names = {records[p.index]["file"]: result_part_name(p.index, run_id, SUFFIX[format]) for p in plan}
            for entry, p in zip(manifest["partitions"], plan):
                entry["file"] = names[records[p.index]["file"]]
            summary.left_in_place = publish(run, manifest, found, names)
            for path in summary.left_in_place:
                say(f"left in place: {path} (no longer as this program wrote it)")
            summary.seconds = time.perf_counter() - start
            summary.empty = manifest["corpus"]["empty_documents"]
        except BaseException:
            with contextlib.suppress(Exception):
                discard(run)
            raise
        finally:
            run.close()
    return summary


def _reuse(
    run: Run, plan: list[Partition], digests: list[str], reusable: list[Any], fmt: str
) -> dict[int, dict[str, Any]]:
    """Links the committed parts that fit the plan into the run, when their
    recorded hashes (of the part, and of the corpus bytes it was made from)
    still hold; their records by index."""
    by_range: dict[tuple[int, int], list[Any]] = {}
    for p in reusable:
        by_range.setdefault((p.first_line, p.lines), []).append(p)  # newest first
    records: dict[int, dict[str, Any]] = {}
    for part in plan:
        name = part_name(part.index, fmt)
        for found in by_range.get((part.first_line, part.lines), []):
            if found.corpus_sha256 not in (None, digests[part.index]):
                continue
            if not adopt(found, run.directory / name):
                continue
            record = {
                "index": part.index,
                "file": name,
                "first_line": part.first_line,
                "lines": part.lines,
                "empty": found.empty,
                "bytes": found.size,
                "sha256": found.sha256,
                "corpus_sha256": digests[part.index],
            }
            write_json_atomically(run.directory / part_record_name(part.index), record)
            records[part.index] = record
            break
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
    digests: list[str],
) -> dict[str, Any]:
    missing = [p.index for p in plan if p.index not in records]
    if missing:
        raise RuntimeError(f"partitions {missing[:10]} were never committed")
    parts = [records[p.index] for p in plan]
    read = [str(p.get("corpus_sha256")) for p in parts]
    changed = [p.index for p, d in zip(plan, read) if d != digests[p.index]]
    if changed:
        raise RuntimeError(f"{corpus} changed while it was embedded: partitions {changed[:10]} read other bytes")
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
            # Of the bytes each partition read, in order (each also below).
            "partitions_sha256": combined(read),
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
                "file": p["file"],
                "first_line": p["first_line"],
                "lines": p["lines"],
                "empty": p["empty"],
                "bytes": p["bytes"],
                "sha256": p["sha256"],
                "corpus_sha256": p["corpus_sha256"],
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
