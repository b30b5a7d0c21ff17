"""Embeds a corpus of one document per line on a Dask cluster with corvanet.TextModel.

The corpus is cut into partitions of consecutive lines. Each worker process
builds one corvanet.TextModel when it joins
(through a worker plugin: the instance cannot be pickled, so it is never
sent), then tokenises and embeds whole partitions. Each partition becomes
OUT_DIR/part-NNNNN.npy, a float32 array of (lines, width) that np.load can
memory-map, and OUT_DIR/index.json maps every partition to its first line.

    python examples/embed_corpus.py MODEL_DIR CORPUS.txt OUT_DIR [--workers N] [--scheduler ADDRESS] [--check]

Without --scheduler a LocalCluster of N single-threaded worker processes is
started; with it, a running cluster is used, and CORPUS.txt and OUT_DIR must
be paths that every worker sees. --check embeds the corpus once more in this
process and compares every vector bit for bit.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import logging
import math
import os
import sys
import time
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Any

import numpy as np
from distributed import Client, LocalCluster, WorkerPlugin, as_completed, get_worker

import corvanet

PLUGIN_NAME = "corvanet-embedder"
INDEX_FILE = "index.json"
SCAN_BLOCK = 1 << 24
# Enough partitions that a worker finishing early finds more work, few
# enough that per-task overhead stays small.
PARTITIONS_PER_WORKER = 4
MIN_PARTITION_LINES, MAX_PARTITION_LINES = 1_000, 100_000
# Lines also embedded through corvanet_py by --check, spread over the corpus.
CROSS_CHECK_LINES = 200


@dataclass(frozen=True)
class Partition:
    index: int
    first_line: int
    lines: int
    start: int  # byte range of its lines in the corpus
    end: int

    @property
    def file_name(self) -> str:
        return f"part-{self.index:05d}.npy"


def plan_partitions(corpus: Path, lines_per_partition: int) -> list[Partition]:
    """Partitions of `lines_per_partition` lines (the last one shorter), found
    by scanning the file for line ends a block at a time."""
    cuts = [0]  # byte offset where each partition starts
    lines = 0
    offset = 0
    last_byte = b""
    with open(corpus, "rb") as f:
        while block := f.read(SCAN_BLOCK):
            ends = np.flatnonzero(np.frombuffer(block, dtype=np.uint8) == ord("\n"))
            # Line number k (counted from 1) ends at ends[k - lines - 1] within
            # this block; a partition starts after every multiple of the size.
            first = (-lines) % lines_per_partition or lines_per_partition
            for k in range(first, len(ends) + 1, lines_per_partition):
                cuts.append(offset + int(ends[k - 1]) + 1)
            lines += len(ends)
            offset += len(block)
            last_byte = block[-1:]
    if offset and last_byte != b"\n":
        lines += 1  # a last line without its line end
    if cuts[-1] != offset:
        cuts.append(offset)
    parts = []
    for i in range(len(cuts) - 1):
        first_line = i * lines_per_partition
        parts.append(Partition(i, first_line, min(lines_per_partition, lines - first_line), cuts[i], cuts[i + 1]))
    return parts


def read_lines(corpus: Path | str, part: Partition) -> list[str]:
    """The partition's documents: its lines without their line ends. Bytes
    that are not UTF-8 become U+FFFD rather than failing the whole run."""
    with open(corpus, "rb") as f:
        f.seek(part.start)
        data = f.read(part.end - part.start)
    lines = data.decode("utf-8", errors="replace").split("\n")
    if data.endswith(b"\n"):
        lines.pop()
    lines = [line.removesuffix("\r") for line in lines]
    if len(lines) != part.lines:
        raise RuntimeError(f"{corpus} changed while it was embedded: partition {part.index} has {len(lines)} lines")
    return lines


class Embedder:
    """One process's model; built once, used for every partition."""

    def __init__(self, model_dir: str, normalize: bool) -> None:
        self.model = corvanet.TextModel(model_dir, normalize=normalize)

    def encode(self, lines: list[str]) -> list[list[int]]:
        """The token IDs of each line (for the check against corvanet_py)."""
        ids, offsets = self.model.tokenize(lines)
        return [ids[offsets[i]:offsets[i + 1]].tolist() for i in range(len(lines))]

    def embed(self, lines: list[str], out: np.ndarray | None = None) -> np.ndarray:
        """(len(lines), width) float32: one vector per document (zeros for one
        without tokens), in `out` if given."""
        return np.asarray(self.model.encode(lines, out=out))


class EmbedderPlugin(WorkerPlugin):
    """Gives every worker process, when it joins, its own Embedder."""

    def __init__(self, model_dir: str, normalize: bool) -> None:
        self.model_dir = model_dir
        self.normalize = normalize
        self.embedder: Embedder | None = None

    def setup(self, worker: Any) -> None:
        # A worker is one process on one core: the tokenizer's own thread pool
        # would only compete with the other workers.
        os.environ["TOKENIZERS_PARALLELISM"] = "false"
        self.embedder = Embedder(self.model_dir, self.normalize)


def embed_partition(corpus: str, part: Partition, out_dir: str) -> dict[str, Any]:
    """Runs on a worker: embeds one partition into its .npy file."""
    start = time.perf_counter()
    worker = get_worker()
    embedder: Embedder = worker.plugins[PLUGIN_NAME].embedder  # type: ignore[attr-defined]
    lines = read_lines(corpus, part)
    final = Path(out_dir) / part.file_name
    partial = final.with_name(final.name + ".partial")
    # The vectors are written straight into the file's mapping; the file is
    # renamed into place only once complete.
    out = np.lib.format.open_memmap(partial, mode="w+", dtype=np.float32, shape=(part.lines, embedder.model.width))
    embedder.embed(lines, out=out)
    out.flush()
    del out
    os.replace(partial, final)
    return {"index": part.index, "lines": part.lines, "seconds": time.perf_counter() - start, "worker": worker.address}


def check(model_dir: str, normalize: bool, corpus: Path, out_dir: Path, parts: list[Partition]) -> int:
    """Embeds everything again in this process; returns the number of vectors that differ."""
    import corvanet_py

    embedder = Embedder(model_dir, normalize)
    exact = corvanet_py.StaticEmbedding(model_dir, normalize=normalize)
    encode = embedder.encode
    total = sum(p.lines for p in parts)
    sample = set(np.linspace(0, total - 1, min(total, CROSS_CHECK_LINES), dtype=np.int64).tolist()) if total else set()
    differ = 0
    for part in parts:
        lines = read_lines(corpus, part)
        here = embedder.embed(lines).view(np.uint32)
        there = np.load(out_dir / part.file_name, mmap_mode="r").view(np.uint32)
        if there.shape != here.shape:
            print(f"check: {part.file_name} has shape {there.shape}, expected {here.shape}", file=sys.stderr)
            differ += part.lines
            continue
        bad = np.flatnonzero((here != there).any(axis=1))
        for row in bad[:5]:
            print(f"check: line {part.first_line + int(row) + 1} differs from the one-process run", file=sys.stderr)
        differ += len(bad)
        # The bulk module and the exact one must agree too.
        counted = set(bad.tolist())
        rows = [r for r in range(part.lines) if part.first_line + r in sample and r not in counted]
        for row, ids in zip(rows, encode([lines[r] for r in rows])):
            # corvanet_py's mean of no rows is NaN; TextModel gives zeros there.
            pooled = exact.embed_tokens(ids) if ids else [0.0] * embedder.model.width
            want = np.asarray(pooled, dtype=np.float32).view(np.uint32)
            if not np.array_equal(want, there[row]):
                print(f"check: line {part.first_line + row + 1} differs from corvanet_py", file=sys.stderr)
                differ += 1
    return differ


def quiet_logs() -> None:
    logging.getLogger("distributed").setLevel(logging.CRITICAL)


def clear_outputs(out_dir: Path) -> None:
    """Removes what an earlier run left, so the folder holds one run only."""
    for stale in [*out_dir.glob("part-*.npy"), *out_dir.glob("part-*.npy.partial"), out_dir / INDEX_FILE]:
        stale.unlink(missing_ok=True)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("model_dir", type=Path, help="folder with model.safetensors and tokenizer.json")
    parser.add_argument("corpus", type=Path, help="UTF-8 text file, one document per line")
    parser.add_argument("out_dir", type=Path, help="folder for part-NNNNN.npy and index.json")
    parser.add_argument(
        "--workers", type=int, default=len(os.sched_getaffinity(0)), help="local worker processes (default: one per core)"
    )
    parser.add_argument("--scheduler", help="address of a running Dask scheduler to use instead")
    parser.add_argument(
        "--partition-lines", type=int, help=f"lines per partition (default: about {PARTITIONS_PER_WORKER} per worker)"
    )
    parser.add_argument("--no-normalize", dest="normalize", action="store_false", help="keep the plain mean")
    parser.add_argument("--check", action="store_true", help="compare every vector with a one-process run")
    args = parser.parse_args(argv)
    if args.workers < 1:
        parser.error("--workers must be at least 1")
    if args.partition_lines is not None and args.partition_lines < 1:
        parser.error("--partition-lines must be at least 1")
    for needed in (args.model_dir / "model.safetensors", args.model_dir / "tokenizer.json", args.corpus):
        if not needed.is_file():
            print(f"error: {needed} is not a file", file=sys.stderr)
            return 1
    model_dir = str(args.model_dir.resolve())
    corpus = args.corpus.resolve()
    out_dir = args.out_dir.resolve()
    out_dir.mkdir(parents=True, exist_ok=True)
    clear_outputs(out_dir)

    if args.scheduler:
        print(f"connecting to the Dask scheduler at {args.scheduler}", flush=True)
        client = Client(args.scheduler)
        cluster = None
    else:
        print(f"starting a local Dask cluster of {args.workers} worker processes", flush=True)
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None)
        client = Client(cluster)
    try:
        workers = len(client.scheduler_info()["workers"])
        if workers == 0:
            print("error: the cluster has no workers", file=sys.stderr)
            return 1
        start = time.perf_counter()
        try:
            client.register_plugin(EmbedderPlugin(model_dir, args.normalize), name=PLUGIN_NAME)
        except Exception as e:  # a worker's own exception, raised here again
            print(f"error: the workers could not load the model: {type(e).__name__}: {e}", file=sys.stderr)
            return 1
        print(f"loaded the model on {workers} workers in {time.perf_counter() - start:.2f} s", flush=True)

        size = args.partition_lines
        if size is None:
            lines = sum(1 for _ in open(corpus, "rb"))
            size = math.ceil(lines / (PARTITIONS_PER_WORKER * workers)) if lines else 1
            size = min(max(size, MIN_PARTITION_LINES), MAX_PARTITION_LINES)
        parts = plan_partitions(corpus, size)
        total = sum(p.lines for p in parts)

        start = time.perf_counter()
        futures = [client.submit(embed_partition, str(corpus), p, str(out_dir), pure=False) for p in parts]
        per_worker: dict[str, list[float]] = {}
        for done, future in enumerate(as_completed(futures), 1):
            try:
                result = future.result()
            except Exception as e:
                print(f"error: a partition failed: {type(e).__name__}: {e}", file=sys.stderr)
                return 1
            stats = per_worker.setdefault(result["worker"], [0, 0.0])
            stats[0] += result["lines"]
            stats[1] += result["seconds"]
            part = parts[result["index"]]
            print(
                f"[{done}/{len(parts)}] {part.file_name}: lines {part.first_line + 1}-{part.first_line + part.lines}, "
                f"{result['seconds']:.2f} s on {result['worker']}",
                flush=True,
            )
        elapsed = time.perf_counter() - start
    finally:
        if cluster is not None:
            # Workers that outlive the scheduler by a heartbeat log a
            # traceback about it; at this point that is noise, so our own
            # cluster is told to keep quiet (a shared one is left alone).
            with contextlib.suppress(Exception):
                client.run(quiet_logs)
            quiet_logs()
        client.close()
        if cluster is not None:
            cluster.close()

    width = int(np.load(out_dir / parts[0].file_name, mmap_mode="r").shape[1]) if parts else 0
    index = {
        "model_dir": model_dir,
        "normalize": args.normalize,
        "corpus": str(corpus),
        "documents": total,
        "width": width,
        "dtype": "float32",
        "partitions": [{"file": p.file_name, "first_line": p.first_line, "lines": p.lines} for p in parts],
    }
    (out_dir / INDEX_FILE).write_text(json.dumps(index, indent=1) + "\n")

    rate = total / elapsed if elapsed > 0 else float("inf")
    print(
        f"embedded {total:,} documents in {len(parts)} partitions on {workers} workers "
        f"in {elapsed:.2f} s: {rate:,.0f} documents/s"
    )
    for address, (docs, busy) in sorted(per_worker.items()):
        busy_rate = docs / busy if busy else 0
        print(f"  worker {address}: {docs:,} documents, {busy:.2f} s busy, {busy_rate:,.0f} documents/s")

    if args.check:
        print("check: embedding the corpus again in this process", flush=True)
        differ = check(model_dir, args.normalize, corpus, out_dir, parts)
        if differ:
            print(f"check: {differ} of {total} vectors differ", file=sys.stderr)
            return 1
        print(f"check: {total} vectors identical")
    return 0


if __name__ == "__main__":
    sys.exit(main())
