"""The corpus bytes each partition stands for: one SHA-256 per partition,
taken by the scan that plans the run and again by the worker from the bytes
it actually embeds; the manifest combines them in order. A corpus changed
in place (even to the same size) is then an error naming the partition,
never a result whose hash is of bytes that were not embedded."""

from __future__ import annotations

import hashlib
from pathlib import Path

from .errors import CorpusChanged
from .lines import Partition

BLOCK = 1 << 24


def partition_digests(path: Path, plan: list[Partition], size: int, sha256: str) -> list[str]:
    """Each partition's SHA-256, in one pass that also checks the whole file
    is still the one scanned (`size`, `sha256`)."""
    whole = hashlib.sha256()
    digests: list[str] = []
    with open(path, "rb") as f:
        for part in plan:
            digest = hashlib.sha256()
            left = part.end - part.start
            while left:
                block = f.read(min(BLOCK, left))
                if not block:
                    raise CorpusChanged(f"{path} changed while the run was planned: it ends within partition {part.index}")
                digest.update(block)
                whole.update(block)
                left -= len(block)
            digests.append(digest.hexdigest())
        rest = f.read(1)
    if rest or whole.hexdigest() != sha256 or (plan[-1].end if plan else 0) != size:
        raise CorpusChanged(f"{path} changed while the run was planned (its size or SHA-256 differ from the first scan)")
    return digests


def combined(digests: list[str]) -> str:
    """One hash over the partitions' hashes, in order."""
    return hashlib.sha256("".join(digests).encode()).hexdigest()
