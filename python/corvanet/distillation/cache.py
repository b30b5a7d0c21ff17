"""corvanet/distillation/cache.py: the teacher's vectors kept on disk in chunks,
in a folder beside the result, so that an interrupted run resumes where it
stopped. Each kind of vectors lives in a subfolder named by a hash of what
produced it (the teacher's weights, the inputs, the settings); each chunk is
an .npy file written under a temporary name, flushed and renamed, so a chunk
on disk is whole or absent."""

from __future__ import annotations

import contextlib
import hashlib
import json
import os
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np

from corvanet import _memory
from corvanet._files import read_bounded
from corvanet.distillation.writing import write_file, writing

MARKER = "corvanet-distill-cache"
FORMAT = 1


def cache_folder(out_dir: Path) -> Path:
    """Where the cache of a run writing out_dir lives: beside it."""
    out_dir = Path(out_dir).absolute()
    return out_dir.parent / f"{out_dir.name}.cache"


def open_cache(root: Path) -> Path:
    """root made (or found) as a cache folder; a folder by that name that this
    program did not make is refused, naming it."""
    root = Path(root)
    if not os.path.lexists(root):
        with writing(root):
            root.parent.mkdir(parents=True, exist_ok=True)
        try:
            root.mkdir()
        except FileExistsError:
            pass  # made meanwhile: judged below
        else:
            write_file(root / MARKER, b"teacher vectors of corvanet distill; safe to delete\n")
            return root
    if not (root.is_dir() and (root / MARKER).is_file()):
        raise FileExistsError(f"{root}: exists and is not a cache this command made; move it away or "
                              "choose another OUT_DIR")
    return root


class ChunkStore:
    """Chunks of one kind of vectors: chunk i holds rows [i*size, (i+1)*size)."""

    def __init__(self, root: Path, key: dict[str, Any], *, rows: int, width: int, chunk_rows: int) -> None:
        self.key = {"format": FORMAT, **key, "rows": rows, "width": width, "chunk_rows": chunk_rows}
        digest = hashlib.sha256(json.dumps(self.key, sort_keys=True).encode()).hexdigest()[:20]
        self.folder = Path(root) / f"{key.get('kind', 'vectors')}-{digest}"
        self.rows, self.width, self.chunk_rows = rows, width, chunk_rows
        self.rejected = 0  # chunks on disk whose bytes differ from their recorded SHA-256
        with writing(self.folder):
            self.folder.mkdir(exist_ok=True)
        key_file = self.folder / "key.json"
        if not key_file.is_file():
            write_file(key_file, json.dumps(self.key, indent=2, sort_keys=True).encode())

    @property
    def chunks(self) -> int:
        return -(-self.rows // self.chunk_rows)

    def _path(self, index: int) -> Path:
        return self.folder / f"chunk-{index:06d}.npy"

    def _expected(self, index: int) -> int:
        return min(self.chunk_rows, self.rows - index * self.chunk_rows)

    def _digest_path(self, index: int) -> Path:
        return self.folder / f"chunk-{index:06d}.sha256"

    def get(self, index: int) -> np.ndarray | None:
        """Chunk `index` when it is on disk whole, finite and of the SHA-256
        recorded beside it when it was written; else None (it is computed again)."""
        import io

        path = self._path(index)
        if not path.is_file() or not self._digest_path(index).is_file():
            return None
        try:
            recorded = read_bounded(self._digest_path(index), 128, "chunk digest").decode("ascii").strip()
            # An .npy header is at most a few hundred bytes.
            raw = read_bounded(path, self._expected(index) * self.width * 4 + 4096, "cache chunk")
        except (ValueError, UnicodeDecodeError):
            return None
        if hashlib.sha256(raw).hexdigest() != recorded:
            self.rejected += 1
            return None
        try:
            array = np.load(io.BytesIO(raw), allow_pickle=False)
        except (OSError, ValueError, EOFError):
            return None
        if array.dtype != np.float32 or array.shape != (self._expected(index), self.width):
            return None
        if not np.isfinite(array).all():
            return None
        return np.asarray(array, dtype=np.float32)

    def put(self, index: int, array: np.ndarray) -> None:
        import io

        buffer = io.BytesIO()
        np.save(buffer, np.ascontiguousarray(array, dtype=np.float32), allow_pickle=False)
        data = buffer.getvalue()
        # The chunk first, then its digest: a chunk without one is not reused.
        with contextlib.suppress(OSError):
            self._digest_path(index).unlink()
        write_file(self._path(index), data)
        write_file(self._digest_path(index), hashlib.sha256(data).hexdigest().encode() + b"\n")

    def done(self) -> int:
        return sum(self.get(i) is not None for i in range(self.chunks))

    def fill(self, compute: Callable[[int, int], np.ndarray], *, on_chunk: Callable[[int], None] | None = None,
             out: np.ndarray | None = None) -> np.ndarray:
        """All rows, (rows, width) float32: chunks on disk are read, the rest
        computed by compute(start, stop) and written as they come, so Ctrl-C
        loses at most the chunk at work."""
        if out is None:
            _memory.judge(self.rows * self.width * 4, f"{self.rows:,} vectors of {self.width}")
            out = np.empty((self.rows, self.width), dtype=np.float32)
        for index in range(self.chunks):
            start = index * self.chunk_rows
            stop = start + self._expected(index)
            chunk = self.get(index)
            if chunk is None:
                chunk = np.asarray(compute(start, stop), dtype=np.float32)
                if chunk.shape != (stop - start, self.width):
                    raise ValueError(f"computed chunk has shape {chunk.shape}, expected {(stop - start, self.width)}")
                if not np.isfinite(chunk).all():
                    raise ValueError("the teacher gave NaN or Inf vectors; its weights or inputs are unusable")
                self.put(index, chunk)
            out[start:stop] = chunk
            if on_chunk is not None:
                on_chunk(stop - start)
        return out
