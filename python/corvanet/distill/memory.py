"""corvanet/distill/memory.py: a size that a file or a call decides, judged
before it is allocated, by the judgement the whole package uses (the
engine's: available memory, every cgroup limit on the way to the root, the
address-space limit)."""

from __future__ import annotations

from corvanet import _memory


def require(nbytes: int, what: str) -> None:
    """Raises MemoryError naming `what` when `nbytes` more cannot be had."""
    _memory.judge(nbytes, what)
