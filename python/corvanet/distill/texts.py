"""corvanet/distill/texts.py: a corpus file read as texts, one per line,
with the faults a user can make named (not UTF-8, empty, too large)."""

from __future__ import annotations

import hashlib
import os
from pathlib import Path

from corvanet import _memory


def read_lines(path: str | os.PathLike[str], *, what: str = "corpus") -> tuple[list[str], str, int]:
    """(texts, SHA-256 of the file, its size in bytes). Lines are split at
    \\n (a \\r before it is dropped); blank lines are not texts."""
    path = Path(path)
    try:
        size = path.stat().st_size
    except OSError as e:
        raise ValueError(f"{path}: cannot read the {what}: {e.strerror or e}") from None
    if not path.is_file():
        raise ValueError(f"{path}: the {what} must be a file of one text per line")
    # The bytes, the decoded text and its lines are alive at once.
    _memory.judge(4 * size, f"reading the {what} {path}")
    try:
        raw = path.read_bytes()
    except OSError as e:
        raise ValueError(f"{path}: cannot read the {what}: {e.strerror or e}") from None
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        line = raw.count(b"\n", 0, e.start) + 1
        raise ValueError(f"{path}: line {line} is not UTF-8 (byte 0x{raw[e.start]:02x}); the {what} must be UTF-8 text") from None
    if text.startswith("\ufeff"):
        text = text[1:]
    lines = [line.removesuffix("\r") for line in text.split("\n")]
    texts = [line for line in lines if line.strip()]
    if not texts:
        raise ValueError(f"{path}: holds no text (the {what} needs one text per line)")
    return texts, hashlib.sha256(raw).hexdigest(), size
