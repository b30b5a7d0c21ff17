"""What a run needs of the machine, judged before any work: room on OUT_DIR's
file system for the vectors, and memory for the worker processes."""

from __future__ import annotations

import os
from collections.abc import Callable
from pathlib import Path

from .. import _extras
from .._memory import available_memory
from ..quantize import TABLE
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
EXTRA = _extras.install_hint("corpus")


def require(modules: list[str]) -> None:
    """Imports what the run will use, so a missing one is named with the extra
    that brings it before any work (not as a traceback from a worker)."""
    for name in modules:
        _extras.require(name, "corvanet embed", "corpus", say_extra=False)


def output_bytes(documents: int, width: int, fmt: str, partitions: int, precision: str = "float32") -> int:
    """About what the parts take: the vectors as stored, and for Parquet and
    Arrow the line column beside them."""
    per_row = TABLE[precision].row_bytes(width)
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
