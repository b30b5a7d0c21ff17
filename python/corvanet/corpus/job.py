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
from collections.abc import Callable, Iterable, Iterator
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any

from .._files import write_json_atomically
from .._progress import tqdm_bar
from ..quantize import TABLE, check_precision
from .errors import CorpusChanged, Refused
from .lines import CorpusFacts, Partition, Plan, plan_corpus, planned, scan_corpus
from .lock import OutDirLock
from .manifest import MANIFEST, MANIFEST_VERSION, PartRecord, Settings, combined, model_sha256, new_run_id
from .ownership import RUNS, survey
from .parts import FORMATS, SUFFIX, part_name
from .publish import can_publish, discard, publish, result_part_name
from .resources import check_room, fit_workers, output_bytes, require
from .runs import CommittedPart, Run, adopt, committed_parts, part_record_name, start_run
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
    # Seconds from the call's start to its events: "first job" (handed to a
    # worker), "planned" (the whole corpus cut and hashed), "first part" and
    # "last part" (committed), "published".
    timeline: dict[str, float] = field(default_factory=dict)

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
    began = time.perf_counter()
    options = RunOptions(
        workers=workers, scheduler=scheduler, client=client, format=format, partition_lines=partition_lines,
        normalize=normalize, precision=precision, resume=resume, progress=progress, on_partition=on_partition,
        log=log, connect_timeout=connect_timeout, stall_seconds=stall_seconds,
    )
    require(options.modules())
    # A hub name is downloaded here, once; the workers get its folder in the cache.
    from .._hub import resolve

    named = resolve(model_dir, kind="static", revision=revision, cache_dir=cache_dir)
    return run_corpus(model_dir if named is None else named.path, corpus, out_dir, options, began)


@dataclass(frozen=True)
class RunOptions:
    """How a corpus run goes (embed_corpus's keywords), checked once when made."""

    workers: int | None = None
    scheduler: str | None = None
    client: Any = None
    format: str = "parquet"
    partition_lines: int | None = None
    normalize: bool = True
    precision: str = "float32"
    resume: bool = False
    progress: bool = True
    on_partition: Callable[[dict[str, Any]], None] | None = None
    log: Callable[[str], None] | None = None
    connect_timeout: float | None = None
    stall_seconds: float | None = None

    def __post_init__(self) -> None:
        check_precision(self.precision)
        if self.format not in FORMATS:
            raise ValueError(f"format must be one of {', '.join(FORMATS)}, not {self.format!r}")
        if self.workers is not None and self.workers < 0:
            raise ValueError(f"workers must be 0 or more, not {self.workers}")
        if self.partition_lines is not None and self.partition_lines < 1:
            raise ValueError(f"partition_lines must be at least 1, not {self.partition_lines}")

    @property
    def local(self) -> bool:
        """In this process, without Dask."""
        return self.workers == 0 and self.scheduler is None and self.client is None

    def say(self, text: str) -> None:
        if self.log is not None:
            self.log(text)
        else:
            print(text, flush=True)

    def modules(self) -> list[str]:
        """What the run imports, checked before any work."""
        return ["numpy", "tokenizers", *(["tqdm"] if self.progress else []),
                *(["pyarrow.parquet"] if self.format == "parquet" else []),
                *(["pyarrow.ipc"] if self.format == "arrow" else []), *([] if self.local else ["distributed"])]


@dataclass
class _Call:
    """One call's places and options, and the times of its events."""

    model: Path
    corpus: Path
    out: Path
    run_id: str
    options: RunOptions
    began: float
    found: Any = None
    facts: CorpusFacts | None = None  # of the corpus, from the first pass over it
    timeline: dict[str, float] = field(default_factory=dict)

    def mark(self, event: str) -> None:
        self.timeline.setdefault(event, time.perf_counter() - self.began)


def run_corpus(
    model_dir: str | os.PathLike[str], corpus: str | os.PathLike[str], out_dir: str | os.PathLike[str],
    options: RunOptions, began: float | None = None,
) -> Summary:
    """embed_corpus with its options made."""
    require(options.modules())
    call = _Call(Path(model_dir).resolve(), Path(corpus).resolve(), Path(out_dir).resolve(), new_run_id(), options,
                 time.perf_counter() if began is None else began)
    check_out_dir(call.out)
    _need_file(call.model / "model.safetensors", "the model's table")
    _need_file(call.model / "tokenizer.json", "the model's tokenizer")
    _need_file(call.corpus, "the corpus")
    call.out.mkdir(parents=True, exist_ok=True)
    with OutDirLock(call.out) as lock:
        lock.acquire(call.run_id)
        call.found = survey(call.out)
        call.found.refuse_foreign()
        with contextlib.suppress(FileExistsError):
            (call.out / RUNS).mkdir()
        try:
            can_publish(call.out)
            return _embed_locked(call)
        finally:
            with contextlib.suppress(OSError):
                (call.out / RUNS).rmdir()  # only when empty


def _embed_locked(call: _Call) -> Summary:
    runner = None if call.options.local else _start_runner(call)
    try:
        return _embed_started(runner, call)
    finally:
        if runner is not None:
            runner.close()  # also when the run was refused or failed before it used the cluster


def _start_runner(call: _Call) -> Any:
    """The cluster, starting while this process loads the model and hashes."""
    from .cluster import CONNECT_TIMEOUT, DaskRunner

    options = call.options
    count = options.workers
    if options.scheduler is None and options.client is None:
        count = fit_workers(options.workers, len(os.sched_getaffinity(0)), call.model, options.say)
    return DaskRunner(
        workers=count,
        scheduler=options.scheduler,
        client=options.client,
        log=options.say,
        connect_timeout=CONNECT_TIMEOUT if options.connect_timeout is None else options.connect_timeout,
        stall_seconds=options.stall_seconds,
    ).start(str(call.model), options.normalize)


def _embed_started(runner: Any, call: _Call) -> Summary:
    from .. import TextModel

    options = call.options
    model = TextModel(str(call.model), normalize=options.normalize)
    # With the cut given, one pass over the corpus plans it whole, before the
    # cluster is needed; otherwise the cut waits for the corpus's size in
    # lines and the number of workers.
    plan = None if options.partition_lines is None or options.resume else plan_corpus(
        call.corpus, options.partition_lines)
    if plan is not None:
        call.mark("planned")
    facts = call.facts = scan_corpus(call.corpus) if plan is None else plan.facts
    assert facts is not None
    settings = _settings(call, facts)
    reusable = committed_parts(call.found, settings.key(), options.format) if options.resume else []
    partition_lines = options.partition_lines
    if options.resume and partition_lines is None and reusable:
        # Cut as the run being resumed cut, so its parts fit.
        partition_lines = max(p.lines for p in reusable)
    _check_room(call, model, facts, reusable)
    with runner if runner is not None else contextlib.nullcontext():
        count = _prepare(runner, call, settings) if runner is not None else 1
        if plan is None:
            plan = Plan(partition_lines or default_partition_lines(facts.documents, count))
            parts: Iterable[Partition] = planned(call.corpus, plan, expect=facts)
            if reusable:
                parts = list(parts)  # reuse needs every partition's hash first
                call.mark("planned")
        else:
            parts = plan.partitions
        expected = -(-facts.documents // plan.partition_lines)
        run = start_run(call.out, call.run_id, _run_record(call, settings, plan.partition_lines, expected))
        try:
            return _embed_run(runner, call, model, settings, run, plan, parts, reusable)
        except BaseException:
            with contextlib.suppress(Exception):
                discard(run)
            raise
        finally:
            run.close()


def _settings(call: _Call, facts: CorpusFacts) -> Settings:
    options = call.options
    return Settings(
        corpus_size=facts.size,
        corpus_sha256=facts.sha256,
        model_sha256=model_sha256(call.model),
        normalize=options.normalize,
        format=options.format,
        precision=options.precision,
        version=importlib.metadata.version("corvanet_py"),
    )


def _check_room(call: _Call, model: Any, facts: CorpusFacts, reusable: list[CommittedPart]) -> None:
    precision = call.options.precision
    reused_bytes = sum({(p.first_line, p.lines): p.size for p in reusable}.values())
    estimate = output_bytes(
        facts.documents, model.width, call.options.format, max(1, facts.documents // MIN_PARTITION_LINES), precision
    )
    check_room(call.out, max(estimate - reused_bytes, 0), facts.documents, model.width, precision)


def _prepare(runner: Any, call: _Call, settings: Settings) -> int:
    """The model on every worker; the number of workers."""
    started = time.perf_counter()
    stopped = [r.path.name for r in call.found.runs]
    removed = runner.remove_plugins_of(stopped)
    if removed:
        call.options.say(f"removed the model plugins of {len(removed)} stopped runs from the cluster")
    count: int = runner.prepare(str(call.model), call.options.normalize, call.run_id, settings.model_sha256)
    call.options.say(f"loaded the model on {count} workers in {time.perf_counter() - started:.2f} s")
    return count


def _run_record(call: _Call, settings: Settings, partition_lines: int, partitions: int) -> dict[str, Any]:
    return {
        "run_id": call.run_id,
        "settings_hash": settings.key(),
        "settings": asdict(settings),
        "corpus": str(call.corpus),
        "model_dir": str(call.model),
        "partition_lines": partition_lines,
        "partitions": partitions,
    }


def _embed_run(
    runner: Any, call: _Call, model: Any, settings: Settings, run: Run, plan: Plan, parts: Iterable[Partition],
    reusable: list[CommittedPart],
) -> Summary:
    """Reuses, embeds (as the plan's partitions come), publishes; the summary."""
    options = call.options
    records = _reuse(run, plan, reusable, options.format) if reusable else {}
    if records:
        options.say(f"resuming: {len(records)} of {len(plan.partitions)} partitions reused from an earlier run")
    assert call.facts is not None
    documents = call.facts.documents
    summary = Summary(str(call.out), call.run_id, documents, 0, 0.0, -(-documents // plan.partition_lines),
                      len(records), reused_documents=sum(r.lines for r in records.values()))
    start = time.perf_counter()
    jobs = _jobs(call, runner, run, plan, parts, records)
    done = runner.run(jobs, call.run_id) if runner is not None else _run_here(model, jobs)
    _follow(done, summary, records, call)
    summary.partitions = len(plan.partitions)
    manifest = _manifest(call, run, settings, model, plan, records)
    names = {records[p.index].file: result_part_name(p.index, call.run_id, SUFFIX[options.format])
             for p in plan.partitions}
    for entry, p in zip(manifest["partitions"], plan.partitions):
        entry["file"] = names[records[p.index].file]
    summary.left_in_place = publish(run, manifest, call.found, names)
    call.mark("published")
    for path in summary.left_in_place:
        options.say(f"left in place: {path} (no longer as this program wrote it)")
    summary.seconds = time.perf_counter() - start
    summary.empty = manifest["corpus"]["empty_documents"]
    summary.timeline = dict(call.timeline)
    return summary
def _reuse(run: Run, plan: Plan, reusable: list[CommittedPart], fmt: str) -> dict[int, PartRecord]:
    """Links the committed parts that fit the plan into the run, when their
    recorded hashes (of the part, and of the corpus bytes it was made from)
    still hold; their records by index."""
    by_range: dict[tuple[int, int], list[CommittedPart]] = {}
    for p in reusable:
        by_range.setdefault((p.first_line, p.lines), []).append(p)  # newest first
    records: dict[int, PartRecord] = {}
    for part in plan.partitions:
        name = part_name(part.index, fmt)
        digest = plan.digests[part.index]
        for found in by_range.get((part.first_line, part.lines), []):
            if found.corpus_sha256 not in (None, digest):
                continue
            if not adopt(found, run.directory / name):
                continue
            record = PartRecord(part.index, name, part.first_line, part.lines, found.empty, found.size, found.sha256,
                                digest)
            write_json_atomically(run.directory / part_record_name(part.index), record.as_dict())
            records[part.index] = record
            break
    return records


def _jobs(call: _Call, runner: Any, run: Run, plan: Plan, parts: Iterable[Partition],
          records: dict[int, PartRecord]) -> Iterator[PartJob]:
    """A job for each partition not reused, as the plan gives them: with the
    cut known, workers start on the first partitions while the rest of the
    corpus is still being hashed."""
    assert call.facts is not None
    options = call.options
    for p in parts:
        if p.index not in records:
            call.mark("first job")
            yield PartJob(str(call.corpus), call.facts.size, p, str(run.directory), options.format, str(call.model),
                          runner.plugin if runner else "", plan.digests[p.index], call.run_id, options.precision)
    call.mark("planned")


def _run_here(model: Any, jobs: Iterable[PartJob]) -> Iterator[dict[str, Any]]:
    for job in jobs:
        yield embed_part(model, job, HERE)


def _follow(done: Iterator[dict[str, Any]], summary: Summary, records: dict[int, PartRecord], call: _Call) -> None:
    """Collects the records as parts are committed, with a bar of documents done."""
    bar: Any = None
    total, options = summary.documents, call.options
    if options.progress:
        bar = tqdm_bar(
            "corvanet embed", "corpus",
            total=total, initial=summary.reused_documents, unit="doc", unit_scale=True, desc="embedding",
            file=sys.stderr, smoothing=0.1, mininterval=0,
        )
    try:
        for record in done:
            call.mark("first part")
            records[record["index"]] = PartRecord.from_dict(record)
            if not record.get("again"):
                stats = summary.workers.setdefault(record["worker"], [0, 0.0])
                stats[0] += record["lines"]
                stats[1] += record["seconds"]
            if bar is not None:
                bar.update(record["lines"])
            if options.on_partition is not None:
                options.on_partition(record)
        call.mark("last part")
    finally:
        if bar is not None:
            bar.close()


def _manifest(
    call: _Call, run: Run, settings: Settings, model: Any, plan: Plan, records: dict[int, PartRecord]
) -> dict[str, Any]:
    missing = [p.index for p in plan.partitions if p.index not in records]
    if missing:
        raise RuntimeError(f"partitions {missing[:10]} were never committed")
    facts = plan.facts
    assert facts is not None
    parts = [records[p.index] for p in plan.partitions]
    read = [str(p.corpus_sha256) for p in parts]
    changed = [p.index for p, d in zip(plan.partitions, read) if d != plan.digests[p.index]]
    if changed:
        raise CorpusChanged(f"{call.corpus} changed while it was embedded: partitions {changed[:10]} read other bytes")
    return {
        "manifest_version": MANIFEST_VERSION,
        "run_id": run.run_id,
        "format": settings.format,
        "settings_hash": settings.key(),
        "created": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        "corvanet_version": settings.version,
        "corpus": {
            "path": str(call.corpus),
            "bytes": facts.size,
            "sha256": facts.sha256,
            "documents": facts.documents,
            "empty_documents": sum(p.empty for p in parts),
            # Of the bytes each partition read, in order (each also below).
            "partitions_sha256": combined(read),
        },
        "model": {
            "directory": str(call.model),
            "sha256": settings.model_sha256,
            "table_dtype": model.dtype,
            "rows": model.rows,
            "width": model.width,
            "normalize": settings.normalize,
        },
        "embedding": _embedding(model.width, settings.precision),
        "partition_lines": plan.partition_lines,
        "partitions": [p.manifest_entry() for p in parts],
    }


__all__ = ["MANIFEST", "RunOptions", "Summary", "default_partition_lines", "embed_corpus", "run_corpus"]


def _embedding(width: int, precision: str) -> dict[str, Any]:
    """The manifest's embedding entry: float32 as before; a quantised one
    adds what a reader needs to compare queries with it."""
    if precision == "float32":
        return {"width": width, "dtype": "float32"}
    stored = TABLE[precision]
    entry: dict[str, Any] = {"width": stored.width(width), "dtype": stored.dtype, "precision": precision,
                             "dimensions": width}
    if stored.calibrated:
        entry["ranges"] = "TextModel(model_dir).int8_ranges(): the model's own rows"
    return entry
