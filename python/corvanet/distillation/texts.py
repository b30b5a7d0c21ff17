"""corvanet/distillation/texts.py: a corpus file read as texts by the line rules
of `corvanet embed` (corpus/lines.py), with blank lines left out and the
faults a user can make named (not a file, empty, too large)."""

from __future__ import annotations

import hashlib
import os
from pathlib import Path

from corvanet import _memory
from corvanet.corpus import lines


class _Tally:
    """A SHA-256 that also counts the bytes it was fed: the size and the
    hash are of the same bytes, even of a file that changed meanwhile."""

    def __init__(self) -> None:
        self.sha256 = hashlib.sha256()
        self.size = 0

    def update(self, data: bytes) -> None:
        self.sha256.update(data)
        self.size += len(data)


def read_lines(path: str | os.PathLike[str], *, what: str = "corpus") -> tuple[list[str], str, int]:
    """(texts, SHA-256 of the file, its size in bytes). The texts are the
    file's documents by the line rules (cut at every \\n, one \\r before it
    dropped, bytes that are not UTF-8 as U+FFFD, a leading byte order mark
    dropped), read a block at a time; blank ones (empty or white space
    only) are not texts."""
    path = Path(path)
    try:
        size = path.stat().st_size
    except OSError as e:
        raise ValueError(f"{path}: cannot read the {what}: {e.strerror or e}") from None
    if not path.is_file():
        raise ValueError(f"{path}: the {what} must be a file of one text per line")
    # The texts are kept: four bytes a character at the most.
    _memory.judge(4 * size, f"reading the {what} {path}")
    tally = _Tally()
    texts: list[str] = []
    try:
        for block in lines.read_documents(path, skip_blank=True, digest=tally):
            texts.extend(block)
    except OSError as e:
        raise ValueError(f"{path}: cannot read the {what}: {e.strerror or e}") from None
    if not texts:
        raise ValueError(f"{path}: holds no text (the {what} needs one text per line)")
    return texts, tally.sha256.hexdigest(), tally.size
