"""The corpus as documents: the line rules, the cut into partitions of
consecutive lines, and reading one partition back in bounded chunks."""

from __future__ import annotations

import hashlib
import os
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from .errors import CorpusChanged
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


# Line ends are searched this many bytes at a time, which bounds the array of
# their positions (8 bytes each) whatever the lines.
FIND_BLOCK = 1 << 20


@dataclass
class Plan:
    """The corpus cut into partitions of `partition_lines` lines (the last
    one shorter), with the SHA-256 of each partition's bytes and, once the
    pass that makes it has ended, the facts of the whole file. A worker
    hashes the bytes it embeds again and the manifest combines its hashes:
    a corpus changed in place (even to the same size) is then an error
    naming the partition, never a result whose hash is of other bytes."""

    partition_lines: int
    partitions: list[Partition] = field(default_factory=list)
    digests: list[str] = field(default_factory=list)
    facts: CorpusFacts | None = None


def planned(path: Path | str, plan: Plan, expect: CorpusFacts | None = None) -> Iterator[Partition]:
    """Fills `plan` in one pass over the file: each partition, with its hash,
    is given as soon as its bytes have been read, so work on it can begin
    while the pass goes on. With `expect` (an earlier scan's facts) the file
    must still be that one: CorpusChanged at the end of the pass otherwise."""
    size = plan.partition_lines
    if size < 1:
        raise ValueError(f"partition_lines must be at least 1, not {size}")
    whole, digest = hashlib.sha256(), hashlib.sha256()
    start = offset = lines = 0  # where the partition being read starts; bytes and line ends so far
    last = b"\n"

    def cut(end: int, count: int) -> Partition:
        nonlocal start, digest
        index = len(plan.partitions)
        part = Partition(index, index * size, count, start, end)
        plan.partitions.append(part)
        plan.digests.append(digest.hexdigest())
        start, digest = end, hashlib.sha256()
        return part

    with open(path, "rb") as f:
        while block := f.read(SCAN_BLOCK):
            whole.update(block)
            view = memoryview(block)
            for at in range(0, len(block), FIND_BLOCK):
                piece = view[at : at + FIND_BLOCK]
                found = block.count(b"\n", at, at + len(piece))
                # The line ends that close a partition: every size-th one.
                first = (-lines) % size or size
                done = at
                if found >= first:
                    ends = np.flatnonzero(np.frombuffer(piece, dtype=np.uint8) == ord("\n"))
                    for end in (ends[first - 1 :: size] + at + 1).tolist():
                        digest.update(view[done:end])
                        done = end
                        yield cut(offset + end, size)
                digest.update(view[done : at + len(piece)])
                lines += found
            offset += len(block)
            last = block[-1:]
    documents = lines + (last != b"\n")  # a last line without its line end
    if start != offset:
        yield cut(offset, documents - len(plan.partitions) * size)
    plan.facts = CorpusFacts(offset, whole.hexdigest(), documents)
    if expect is not None and (expect.size, expect.sha256) != (offset, plan.facts.sha256):
        raise CorpusChanged(f"{os.fspath(path)} changed while the run was planned (its size or SHA-256 differ "
                            "from the first scan)")


def plan_corpus(path: Path | str, partition_lines: int, expect: CorpusFacts | None = None) -> Plan:
    """The whole plan (see planned), in one pass."""
    plan = Plan(partition_lines)
    for _ in planned(path, plan, expect):
        pass
    return plan


def plan_partitions(path: Path | str, partition_lines: int) -> list[Partition]:
    """Cuts the file into partitions of `partition_lines` lines (the last one
    shorter), found by searching it for line ends a block at a time."""
    return plan_corpus(path, partition_lines).partitions


def _documents(data: bytes, final: bool) -> list[str]:
    """The documents of `data`, whole lines that each end with \n, or (when
    `final`) the file's last line without one. Decoded in one call: \n is
    one byte that no UTF-8 sequence contains, so a bad sequence is replaced
    just as it would be in its line alone, and the \r of a CRLF is ASCII."""
    text = data.decode("utf-8", errors="replace")
    if "\r" in text:
        text = text.replace("\r\n", "\n")  # each \n ends one line: one \r each
        if final and text.endswith("\r"):
            text = text[:-1]
    documents = text.split("\n")
    if not final:
        documents.pop()  # what follows the last \n: nothing
    return documents


def _line_blocks(f: Any, chunk_bytes: int, end: int | None = None) -> Iterator[tuple[bytes, bool]]:
    """The open file's bytes from where it stands, as blocks of whole lines of
    about chunk_bytes (a longer line whole, read in growing steps), each with
    False; then what follows the last line end (perhaps nothing) with True.
    Reads go up to `end` (a byte offset), past it only if the file grew."""
    pending: list[bytes] = []  # the start of a line not yet ended
    size = step = max(chunk_bytes, 1)
    pos = f.tell()
    while True:
        block = f.read(min(size, end - pos) if end is not None and pos < end else size)
        pos += len(block)
        if not block:
            yield b"".join(pending), True
            return
        cut = block.rfind(b"\n") + 1
        if not cut:
            pending.append(block)
            size *= 2
            continue
        size = step
        yield (b"".join([*pending, block[:cut]]) if pending else block[:cut]), False
        pending = [block[cut:]] if cut < len(block) else []


def read_documents(
    path: Path | str, *, skip_blank: bool = False, chunk_lines: int = CHUNK_LINES, chunk_bytes: int = CHUNK_BYTES,
    digest: Any = None,
) -> Iterator[list[str]]:
    """Every document of the file by the line rules (LINE_RULES), in order,
    in lists of at most `chunk_lines`, read about `chunk_bytes` at a time:
    the file is never held whole. `skip_blank` leaves out the documents
    that are empty or only white space, a filter of the caller's and no
    line rule; `digest` (a hashlib object) is fed the file's bytes."""
    with open(path, "rb", buffering=0) as f:
        first = True
        for data, final in _line_blocks(f, chunk_bytes):
            if digest is not None:
                digest.update(data)
            if first:
                data = data.removeprefix(BOM)  # whole lines: a BOM is never cut
                first = False
            if final and not data:
                return
            documents = _documents(data, final)
            if skip_blank:
                documents = [d for d in documents if d and not d.isspace()]
            for start in range(0, len(documents), chunk_lines):
                yield documents[start : start + chunk_lines]


def read_chunks(
    path: Path | str, part: Partition, *, chunk_lines: int = CHUNK_LINES, chunk_bytes: int = CHUNK_BYTES,
    digest: Any = None,
) -> Iterator[list[str]]:
    """The partition's documents, in order, as lists of at most `chunk_lines`
    lines and about `chunk_bytes` bytes; `digest` (a hashlib object) is fed
    the partition's bytes as they are read."""
    with open(path, "rb", buffering=0) as f:
        f.seek(part.start)
        left = part.lines
        at = part.start  # the end of the lines given so far
        for data, final in _line_blocks(f, chunk_bytes, part.end):
            if final and not data:
                break
            if at == 0 and data.startswith(BOM):
                if digest is not None:
                    digest.update(BOM)
                data = data[len(BOM) :]
                at = len(BOM)
            documents = _documents(data, final)
            if len(documents) > left:
                # The file grew lines inside this partition: give only its own,
                # then the end check below reports the change.
                del documents[left:]
                end = -1
                for _ in range(left):
                    end = data.index(b"\n", end + 1)
                data = data[: end + 1]
            if digest is not None:
                digest.update(data)
            at += len(data)
            left -= len(documents)
            for start in range(0, len(documents), chunk_lines):
                yield documents[start : start + chunk_lines]
            if not left:
                break
        if left:
            raise CorpusChanged(
                f"{os.fspath(path)} changed while it was embedded: it ends before line "
                f"{part.first_line + part.lines - left} of partition {part.index}"
            )
        if at != part.end:
            raise CorpusChanged(
                f"{os.fspath(path)} changed while it was embedded: partition {part.index} "
                f"no longer ends at byte {part.end}"
            )
