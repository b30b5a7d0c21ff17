"""What a result is: the settings that decide its bits (and the hash that
stands for them), run ids, and the manifest _index.json, written atomically.
A result written before the parts moved into OUT_DIR itself has index.json
(version 1), naming parts/part-NNNNN.*; it is still read."""

from __future__ import annotations

import hashlib
import json
import os
import secrets
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .parts import sync_directory

MANIFEST = "_index.json"
MANIFEST_VERSION = 2
OLD_MANIFEST, OLD_MANIFEST_VERSION = "index.json", 1
MODEL_FILES = ("model.safetensors", "tokenizer.json")
HASH_BLOCK = 1 << 24


def new_run_id() -> str:
    """Sorts by start time; the random tail keeps two runs of one second apart."""
    return time.strftime("%Y%m%dT%H%M%S", time.gmtime()) + "-" + secrets.token_hex(4)


def file_sha256(path: Path, block_size: int = HASH_BLOCK) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(block_size):
            digest.update(block)
    return digest.hexdigest()


def model_sha256(model_dir: Path) -> str:
    """One hash over the files that decide a model's vectors."""
    digest = hashlib.sha256()
    for name in MODEL_FILES:
        digest.update(f"{name}\0{file_sha256(model_dir / name)}\0".encode())
    return digest.hexdigest()


@dataclass(frozen=True)
class Settings:
    """Everything that decides the bits of a result, except the cut into
    partitions (which decides only where they are stored)."""

    corpus_size: int
    corpus_sha256: str
    model_sha256: str
    normalize: bool
    format: str
    version: str
    precision: str = "float32"

    def key(self) -> str:
        # float32 results keep the key they had before precision existed.
        fields = {k: v for k, v in self.__dict__.items() if not (k == "precision" and v == "float32")}
        text = json.dumps(fields, sort_keys=True)
        return hashlib.sha256(text.encode()).hexdigest()


def write_json_atomically(path: Path, data: Any) -> None:
    """Temporary name, fsync, rename, fsync of the folder: readers see the
    old file or the whole new one."""
    temp = path.with_name(f".{path.name}.{secrets.token_hex(6)}.tmp")
    try:
        with open(temp, "x", encoding="utf-8") as f:
            json.dump(data, f, indent=1)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, path)
    except BaseException:
        temp.unlink(missing_ok=True)
        raise
    sync_directory(path.parent)


def read_json(path: Path) -> Any:
    """The file's JSON, or None when it is missing or not a whole JSON object."""
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError):
        return None
    return data if isinstance(data, dict) else None


def read_manifest(out_dir: Path | str) -> dict[str, Any]:
    """The manifest of a complete result (_index.json, or index.json of a
    result in the older layout); a folder without one is not a result. Each
    partition's "file" is a path relative to out_dir, checked to be one of
    the names this program writes there."""
    from .ownership import result_files

    path = Path(out_dir) / MANIFEST
    version = MANIFEST_VERSION
    data = read_json(path)
    if data is None and not path.exists():
        old = Path(out_dir) / OLD_MANIFEST
        if old.exists():
            path, version, data = old, OLD_MANIFEST_VERSION, read_json(old)
    if data is None:
        raise FileNotFoundError(f"{path} is missing or unreadable: {out_dir} holds no complete result")
    if data.get("manifest_version") != version:
        raise ValueError(f"{path} has manifest version {data.get('manifest_version')!r}, not {version}")
    result_files(Path(out_dir), data, path)
    return data
