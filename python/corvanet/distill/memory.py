"""corvanet/distill/memory.py: a size that a file or a call decides, judged
before it is allocated, by the judgement the whole package uses (the
engine's: available memory, every cgroup limit on the way to the root, the
address-space limit)."""

from __future__ import annotations

from corvanet import _memory


def require(nbytes: int, what: str) -> None:
    """Raises MemoryError naming `what` when `nbytes` more cannot be had."""
    _memory.judge(nbytes, what)


def release() -> None:
    """Hands the heap memory freed so far back to the system (glibc keeps
    it for reuse otherwise: after a large tokenizer is let go, hundreds of
    MB that the rest of a run would count in its peak). A no-op elsewhere."""
    import ctypes
    import ctypes.util

    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
        trim = libc.malloc_trim
    except (OSError, AttributeError):
        return
    trim.argtypes, trim.restype = [ctypes.c_size_t], ctypes.c_int
    trim(0)
