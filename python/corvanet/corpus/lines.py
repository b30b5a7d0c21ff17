"""The corpus as documents: the line rules, the cut into partitions of
consecutive lines, and reading one partition back in bounded chunks."""

from __future__ import annotations

import hashlib
import os
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from .rules import LINE_RULES  # noqa: F401  (stated there, numpy-free, for --help)

BOM = b"\xef\xbb\xbf"
# The scan that cuts partitions hashes and searches the file this many bytes
# at a time.
SCAN_BLOCK = 1 << 24
# A partition is read and embedded this many lines (or bytes, whichever comes
# first) at a time, so a worker's memory is set by these and not by the
# partition's size. A single line longer than CHUNK_BYTES is one chunk.
CHUNK_LINES = 2048
CHUNK_BYTES = 1 << 20


@dataclass(frozen=True)
class Partition:
    """Lines first_line .. first_line + lines - 1, the bytes start .. end - 1."""

    index: int
    first_line: int
    lines: int
    start: int
    end: int


@dataclass(frozen=True)
class CorpusFacts:
    size: int
    sha256: str
    documents: int


def scan_corpus(path: Path | str) -> CorpusFacts:
    """The file's size, hash and number of documents (by the line rules), in one pass."""
    digest = hashlib.sha256()
    size = lines = 0
    last = b"\n"
    with open(path, "rb") as f:
        while block := f.read(SCAN_BLOCK):
            digest.update(block)
            lines += block.count(b"\n")
            size += len(block)
            last = block[-1:]
    return CorpusFacts(size, digest.hexdigest(), lines + (last != b"\n"))


def plan_partitions(path: Path | str, partition_lines: int) -> list[Partition]:
    """Cuts the file into partitions of `partition_lines` lines (the last one
    shorter), found by searching it for line ends a block at a time."""
    if partition_lines < 1:
        raise ValueError(f"partition_lines must be at least 1, not {partition_lines}")
    cuts = [0]  # the byte offset at which each partition starts
    lines = 0
    offset = 0
    last = b"\n"
    with open(path, "rb") as f:
        while block := f.read(SCAN_BLOCK):
            ends = np.flatnonzero(np.frombuffer(block, dtype=np.uint8) == ord("\n"))
            # Line number k (counted from 1) ends at ends[k - lines - 1] in
            # this block; a partition starts after every multiple of the size.
            first = (-lines) % partition_lines or partition_lines
            cuts.extend((offset + ends[first - 1 :: partition_lines] + 1).tolist())
            lines += len(ends)
            offset += len(block)
            last = block[-1:]
    if last != b"\n":
        lines += 1  # a last line without its line end
    if cuts[-1] != offset:
        cuts.append(offset)
    parts = []
    for i in range(len(cuts) - 1):
        first = i * partition_lines
        parts.append(Partition(i, first, min(partition_lines, lines - first), cuts[i], cuts[i + 1]))
    return parts


def _decode(raw: bytes) -> str:
    if raw.endswith(b"\n"):
        raw = raw[:-1]
    if raw.endswith(b"\r"):
        raw = raw[:-1]
    return raw.decode("utf-8", errors="replace")


def read_chunks(
    path: Path | str, part: Partition, *, chunk_lines: int = CHUNK_LINES, chunk_bytes: int = CHUNK_BYTES,
    digest: Any = None,
) -> Iterator[list[str]]:
    """The partition's documents, in order, as lists of at most `chunk_lines`
    lines and about `chunk_bytes` bytes; `digest` (a hashlib object) is fed
    the partition's bytes as they are read."""
    with open(path, "rb") as f:
        f.seek(part.start)
        left = part.lines
        at = part.start
        while left:
            # readlines splits at \n only, as the rules do, and stops after the
            # line that passes the size hint.
            raw = f.readlines(chunk_bytes)
            if not raw:
                raise RuntimeError(
                    f"{os.fspath(path)} changed while it was embedded: it ends before line "
                    f"{part.first_line + part.lines - left} of partition {part.index}"
                )
            del raw[left:]  # lines of the next partition
            if digest is not None:
                digest.update(b"".join(raw))
            if at == 0 and raw[0].startswith(BOM):
                raw[0] = raw[0][len(BOM) :]
                at = len(BOM)
            at += sum(map(len, raw))
            for start in range(0, len(raw), chunk_lines):
                yield [_decode(line) for line in raw[start : start + chunk_lines]]
            left -= len(raw)
        if at != part.end:
            raise RuntimeError(
                f"{os.fspath(path)} changed while it was embedded: partition {part.index} "
                f"no longer ends at byte {part.end}"
            )
