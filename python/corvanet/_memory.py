"""corvanet/_memory.py: the sizes TextModel decides, judged before they are
allocated against the memory this process can get (corvanet_batch's
judgement: available memory, cgroup limits, the address-space limit), and
the tokenizer's work cut into steps that fit; and the memory that new
processes can still get (the corpus command's workers)."""

from __future__ import annotations

import contextlib
from pathlib import Path
from typing import Any, Callable, Sequence

import corvanet_batch

# What the tokenizer holds at its peak per character of text, up to the IDs
# in Python lists, where every character is a token (punctuation, CJK):
# measured about 77 bytes on tokenizers 1.x and 680 on 0.x, whose encodings
# also keep each token's text and offsets (ordinary words: 20 and 210).
BYTES_PER_CHARACTER = {1: 96, 0: 768}
# What the word cache's way holds per character, where every character is a
# token: the IDs gathered, then returned (the words it learns are judged
# by the cache itself and by the tokenizer calls above). Only cuts steps.
CACHED_BYTES_PER_CHARACTER = 16
# Below this a step is not cut: every request under 64 MiB is allowed anyway.
UNCUT_BYTES = 64 << 20


def _size(nbytes: int) -> str:
    for unit, shift in (("GiB", 30), ("MiB", 20), ("KiB", 10)):
        if nbytes >= 1 << shift:
            return f"{nbytes / (1 << shift):,.1f} {unit}"
    return f"{nbytes:,} bytes"


def judge(nbytes: int, what: str) -> None:
    """MemoryError naming what, unless nbytes more can be had now (the result
    blocks corvanet_batch keeps for reuse given back first)."""
    if not corvanet_batch.memory_allows(nbytes):
        raise MemoryError(f"{what} needs {_size(nbytes)}, more than the "
                          f"{_size(corvanet_batch.obtainable_memory())} this process can get now")


def bytes_per_character(tokenizer: Any) -> int:
    return BYTES_PER_CHARACTER[1 if hasattr(tokenizer, "compile") else 0]


def judge_tokenizing(texts: Sequence[str], per_character: int) -> None:
    """MemoryError, before the tokenizer is called, where its work on texts
    may pass the memory that can be had."""
    total = sum(map(len, texts))
    if total * per_character < UNCUT_BYTES:
        return
    what = (f"tokenizing a text of {total:,} characters" if len(texts) == 1
            else f"tokenizing {len(texts):,} texts of {total:,} characters")
    judge(total * per_character, what)


def tokenize_in_steps(tokenize: Callable[[Sequence[str]], tuple[Any, Any]], texts: Sequence[str],
                      per_character: int, numpy: Any) -> tuple[Any, Any]:
    """tokenize(texts), in consecutive steps whose work (per_character bytes
    a character) fits in half the memory that can be had now, the other half
    left for the IDs gathered and the rest of the call; the steps' IDs
    joined. Each step's allocations are judged where they are made."""
    if sum(map(len, texts)) * per_character < UNCUT_BYTES:
        return tokenize(texts)
    lengths = [len(t) for t in texts]
    budget = corvanet_batch.obtainable_memory() // 2
    bounds: list[tuple[int, int]] = []
    start, work = 0, 0
    for i, length in enumerate(lengths):
        cost = length * per_character
        if work + cost > budget and i > start:
            bounds.append((start, i))
            start, work = i, 0
        work += cost
    bounds.append((start, len(texts)))
    if len(bounds) == 1:
        return tokenize(texts)
    parts = [tokenize(texts[a:b]) for a, b in bounds]
    total = sum(len(ids) for ids, _ in parts)
    judge(total * 4 + (len(texts) + 1) * 8, f"the token IDs of {len(texts):,} texts")
    ids = numpy.concatenate([p[0] for p in parts]) if total else numpy.zeros(0, numpy.uint32)
    offsets = numpy.zeros(len(texts) + 1, numpy.int64)
    base = 0
    for (a, b), (_, part_offsets) in zip(bounds, parts):
        offsets[a + 1:b + 1] = part_offsets[1:] + base
        base += int(part_offsets[-1])
    return ids, offsets


def _cgroup_room() -> int | None:
    """The least room left by the memory cgroups from this process's up, if any limits one."""
    least: int | None = None
    try:
        lines = Path("/proc/self/cgroup").read_text().splitlines()
    except OSError:
        return None
    for line in lines:
        hierarchy, controllers, path = line.split(":", 2)
        if hierarchy == "0":
            base, limit_name, usage_name = Path("/sys/fs/cgroup"), "memory.max", "memory.current"
        elif "memory" in controllers.split(","):
            base, limit_name, usage_name = Path("/sys/fs/cgroup/memory"), "memory.limit_in_bytes", "memory.usage_in_bytes"
        else:
            continue
        directory = base / path.lstrip("/")
        while True:
            with contextlib.suppress(OSError, ValueError):
                limit = (directory / limit_name).read_text().strip()
                if limit != "max" and int(limit) < 1 << 60:
                    room = max(int(limit) - int((directory / usage_name).read_text()), 0)
                    least = room if least is None else min(least, room)
            if directory == base or directory.parent == directory:
                break
            directory = directory.parent
    return least


def available_memory() -> int:
    """What new processes can still get (this one's address-space limit
    aside: they have their own): the kernel's estimate (MemAvailable),
    and the room under any cgroup limit on the way to the root."""
    found = None
    with contextlib.suppress(OSError, ValueError):
        for line in Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemAvailable:"):
                found = int(line.split()[1]) * 1024
    room = _cgroup_room()
    values = [v for v in (found, room) if v is not None]
    return min(values) if values else 1 << 62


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
