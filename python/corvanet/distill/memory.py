"""corvanet/distill/memory.py: the memory this process can still obtain
(the kernel's estimate, the cgroup limits on the way to the root, the
address-space limit), so that a size a file or a call decides is judged
before it is allocated."""

from __future__ import annotations

import os
import resource
from pathlib import Path


def _read(path: Path) -> str | None:
    try:
        return path.read_text()
    except (OSError, UnicodeDecodeError):
        return None


def _number(text: str | None) -> int | None:
    try:
        return int(text.strip()) if text is not None else None
    except ValueError:  # "max": no limit at this level
        return None


def _mem_available() -> int | None:
    text = _read(Path("/proc/meminfo"))
    for line in (text or "").splitlines():
        if line.startswith("MemAvailable:"):
            fields = line.split()
            if len(fields) >= 2 and fields[1].isdigit():
                return int(fields[1]) * (1024 if fields[2:3] == ["kB"] else 1)
    return None


def _cgroup_room() -> int | None:
    """The least room left under any cgroup v2 memory.max from this
    process's group up to the root; page cache that can be reclaimed counts
    as room."""
    text = _read(Path("/proc/self/cgroup")) or ""
    line = next((l for l in text.splitlines() if l.startswith("0::")), None)
    if line is None:
        return None
    group = Path("/sys/fs/cgroup") / line[3:].lstrip("/")
    room = None
    root = Path("/sys/fs/cgroup")
    while True:
        cap = _number(_read(group / "memory.max"))
        used = _number(_read(group / "memory.current"))
        if cap is not None and used is not None:
            inactive = 0
            for stat in (_read(group / "memory.stat") or "").splitlines():
                key, _, value = stat.partition(" ")
                if key == "inactive_file" and value.strip().isdigit():
                    inactive = int(value)
            left = max(cap - max(used - inactive, 0), 0)
            room = left if room is None else min(room, left)
        if group == root or root not in group.parents:
            return room
        group = group.parent


def _address_space_room() -> int | None:
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    if soft == resource.RLIM_INFINITY:
        return None
    statm = _read(Path("/proc/self/statm"))
    try:
        used = int(statm.split()[0]) * os.sysconf("SC_PAGE_SIZE") if statm else 0
    except (ValueError, IndexError):
        used = 0
    return max(soft - used, 0)


def available_bytes() -> int | None:
    """The bytes this process can still get, or None when nothing tells."""
    known = [v for v in (_mem_available(), _cgroup_room(), _address_space_room()) if v is not None]
    return min(known) if known else None


def require(nbytes: int, what: str) -> None:
    """Raises MemoryError naming `what` when `nbytes` more cannot be had."""
    room = available_bytes()
    if room is not None and nbytes > room:
        raise MemoryError(f"{what} needs {nbytes / 2**20:.1f} MiB, but only {room / 2**20:.1f} MiB of memory can be had")
