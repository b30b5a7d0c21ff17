"""Embedding one partition into its committed part, wherever that runs: in a
Dask worker or in the calling process."""

from __future__ import annotations

import contextlib
import hashlib
import json
import os
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from .errors import CorpusChanged
from .lines import CHUNK_LINES, Partition, read_chunks
from .._files import file_sha256, read_json, write_json_atomically
from ..quantize import TABLE, quantize_embeddings
from .manifest import PART_HASH_BLOCK, PartRecord
from .parts import PartWriter, explain_write_error, part_name
from .runs import part_record_name


@dataclass(frozen=True)
class PartJob:
    """Everything a task needs; small, so it travels to the worker cheaply."""

    corpus: str
    corpus_size: int
    part: Partition
    run_dir: str
    fmt: str
    model_dir: str
    plugin: str
    part_sha256: str = ""  # of the partition's corpus bytes, from the scan that planned the run
    run_id: str = ""
    precision: str = "float32"


def embed_part(
    model: Any, job: PartJob, where: str, on_chunk: Callable[[int], None] | None = None
) -> dict[str, Any]:
    """Embeds the partition chunk by chunk into its file and commits it.
    Returns its record: where it came from and how long it took.
    `on_chunk(lines)` is called after each chunk (the run's watch on progress)."""
    start = time.perf_counter()
    part = job.part
    size = os.stat(job.corpus).st_size
    if size != job.corpus_size:
        raise CorpusChanged(f"{job.corpus} changed since the run started: {size:,} bytes, not {job.corpus_size:,}")
    final = Path(job.run_dir) / part_name(part.index, job.fmt)
    record_path = Path(job.run_dir) / part_record_name(part.index)
    done = read_json(record_path)
    if done is not None and (done.get("first_line"), done.get("lines")) == (part.first_line, part.lines):
        # Committed already: the worker that did it died before its result
        # reached the client, and Dask runs the task again.
        with contextlib.suppress(OSError):
            if final.stat().st_size == done.get("bytes") and file_sha256(final, PART_HASH_BLOCK) == done.get("sha256"):
                return {**done, "worker": where, "seconds": time.perf_counter() - start, "again": True}
    buffer = np.empty((min(CHUNK_LINES, part.lines), model.width), dtype=np.float32)
    empty = 0
    committed: list[PartRecord] = []

    read = hashlib.sha256()

    def write_record(size: int) -> None:
        # The record goes first: a part counts as committed when its file
        # and its record are both there, so a worker that dies between the
        # two leaves a part that runs again, never one without its record.
        # The part's hash is what later runs check before they reuse or
        # remove it; the corpus hash is of the bytes this task embedded.
        if job.part_sha256 and read.hexdigest() != job.part_sha256:
            raise CorpusChanged(
                f"{job.corpus} changed while it was embedded: partition {part.index} (lines {part.first_line:,} "
                f"to {part.first_line + part.lines - 1:,}) no longer has the bytes the run was planned on"
            )
        record = PartRecord(part.index, final.name, part.first_line, part.lines, empty, size,
                            file_sha256(writer.temp, PART_HASH_BLOCK), read.hexdigest())
        try:
            write_json_atomically(record_path, record.as_dict())
        except OSError as e:
            # The disk can fill after the part's own room was reserved (the
            # record takes a block of its own): said as the part's writes are.
            raise explain_write_error(e, record_path, len(json.dumps(record.as_dict()))) from e
        committed.append(record)

    precision = TABLE[job.precision]
    # int8 and uint8 by the model's own rows: the same ranges on every worker,
    # those encode(precision=...) takes by default. The vectors are quantised
    # by encode's own call, after the rows of documents without tokens (all
    # zero as floats, not once quantised) are counted.
    ranges = model.int8_ranges() if precision.calibrated else None
    with PartWriter(final, job.fmt, precision.width(model.width), part.lines, part.first_line,
                    precision.dtype) as writer:
        for chunk in read_chunks(job.corpus, part, digest=read):
            vectors = model.encode(chunk, out=buffer[: len(chunk)])
            # A document without tokens is a row of zeros.
            empty += len(chunk) - int(np.count_nonzero(vectors.any(axis=1)))
            writer.write(quantize_embeddings(vectors, job.precision, ranges=ranges))  # type: ignore[arg-type]
            if on_chunk is not None:
                on_chunk(len(chunk))
        writer.commit(before_rename=write_record)
    return {**committed[0].as_dict(), "worker": where, "seconds": time.perf_counter() - start}
