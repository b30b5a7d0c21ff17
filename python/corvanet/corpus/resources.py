"""What a run needs of the machine, judged before any work: room on OUT_DIR's
file system for the vectors, and memory for the worker processes."""

from __future__ import annotations

import contextlib
import importlib
import os
from collections.abc import Callable
from pathlib import Path

from ..quantize import quantized_width
from .errors import Refused

MIB = 1 << 20
# A worker process holds the interpreter with numpy, tokenizers, pyarrow and
# distributed imported (measured at about 110 MiB), the model's table (read
# once, and its rows decoded as they are used), and one chunk of lines, its
# tokens, vectors and the Parquet writer's buffers.
WORKER_BASE = 120 * MIB
WORKER_CHUNK = 32 * MIB
# Parquet and Arrow add the line column (int64) and, per part, a footer and
# group or batch metadata.
LINE_PER_ROW = 8
PER_PART = 1 << 16
EXTRA = 'pip install "corvanet_py[corpus]" (from a checkout: pip install ".[corpus]")'


def require(modules: list[str]) -> None:
    """Imports what the run will use, so a missing one is named with the extra
    that brings it before any work (not as a traceback from a worker)."""
    for name in modules:
        try:
            importlib.import_module(name)
        except ImportError as e:
            raise ImportError(f"corvanet embed needs the {name.split('.')[0]!r} package, which is not installed: {EXTRA}") from e


# Bytes of one stored element at each precision (binary ones: a byte of 8 bits).
ELEMENT_BYTES = {"float32": 4, "float16": 2, "int8": 1, "uint8": 1, "binary": 1, "ubinary": 1}


def output_bytes(documents: int, width: int, fmt: str, partitions: int, precision: str = "float32") -> int:
    """About what the parts take: the vectors as stored, and for Parquet and
    Arrow the line column beside them."""
    per_row = quantized_width(width, precision) * ELEMENT_BYTES[precision]
    per_row += LINE_PER_ROW if fmt in ("parquet", "arrow") else 0
    return documents * per_row + partitions * PER_PART


def free_bytes(path: Path) -> int:
    info = os.statvfs(path)
    return info.f_bavail * info.f_frsize


def check_room(out_dir: Path, need: int, documents: int, width: int, precision: str = "float32") -> None:
    free = free_bytes(out_dir)
    if need > free:
        raise Refused(
            f"{out_dir} has {free:,} bytes free on its file system; the result needs about {need:,} "
            f"({documents:,} documents of {width} {precision} values each, empty lines included): nothing was written"
        )


def worker_bytes(model_dir: Path) -> int:
    table = (model_dir / "model.safetensors").stat().st_size
    return WORKER_BASE + 2 * table + WORKER_CHUNK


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
    """What new processes can still get: the kernel's estimate (MemAvailable),
    and the room under any cgroup limit on the way to the root."""
    found = None
    with contextlib.suppress(OSError, ValueError):
        for line in Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemAvailable:"):
                found = int(line.split()[1]) * 1024
    room = _cgroup_room()
    values = [v for v in (found, room) if v is not None]
    return min(values) if values else 1 << 62


def fit_workers(asked: int | None, cores: int, model_dir: Path, say: Callable[[str], None]) -> int:
    """The local cluster's size: `asked` if it fits in memory (else refused,
    with both figures), or one per core, as many as fit."""
    each = worker_bytes(model_dir)
    have = available_memory()
    fit = max(have // each, 0)
    if asked is not None:
        if asked > fit:
            raise Refused(
                f"--workers {asked} would need about {asked * each / MIB:,.0f} MiB ({each / MIB:,.0f} MiB per worker "
                f"for this model), and {have / MIB:,.0f} MiB of memory is available: at most {fit} workers fit"
            )
        return asked
    if fit < 1:
        raise Refused(
            f"one worker needs about {each / MIB:,.0f} MiB for this model, and {have / MIB:,.0f} MiB of memory is "
            "available (--workers 0 embeds in this process)"
        )
    if fit < cores:
        say(f"{fit} workers instead of one per core ({cores}): {each / MIB:,.0f} MiB each, "
            f"{have / MIB:,.0f} MiB of memory available")
    return min(cores, fit)
