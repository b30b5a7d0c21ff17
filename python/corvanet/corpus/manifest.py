"""What a result is: the settings that decide its bits (and the hash that
stands for them), run ids, and the manifest _index.json, written atomically.
A result written before the parts moved into OUT_DIR itself has index.json
(version 1), naming parts/part-NNNNN.*; it is still read."""

from __future__ import annotations

import hashlib
import json
import re
import secrets
import time
from dataclasses import asdict, dataclass, fields
from pathlib import Path
from typing import Any

from .._files import file_sha256, read_json
from .errors import OutsideOutDir

MANIFEST = "_index.json"
MANIFEST_VERSION = 2
OLD_MANIFEST, OLD_MANIFEST_VERSION = "index.json", 1
OLD_PARTS = "parts"  # where a result of the older layout keeps its parts
MODEL_FILES = ("model.safetensors", "tokenizer.json")
PART_HASH_BLOCK = 1 << 20  # small: workers hash their parts, and their memory is counted
# The names this program gives the parts: in a run's folder, and in OUT_DIR
# (TAG: the run's).
RUN_PART = re.compile(r"part-\d{5}\.(parquet|arrow|npy)")
RESULT_PART = re.compile(r"part-\d{5}-[0-9a-f]{8}\.(parquet|arrow|npy)")


def new_run_id() -> str:
    """Sorts by start time; the random tail keeps two runs of one second apart."""
    return time.strftime("%Y%m%dT%H%M%S", time.gmtime()) + "-" + secrets.token_hex(4)


def combined(digests: list[str]) -> str:
    """One hash over the partitions' hashes, in order."""
    return hashlib.sha256("".join(digests).encode()).hexdigest()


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


@dataclass(frozen=True)
class PartRecord:
    """A committed part as its record _part-NNNNN.json holds it; the
    manifest's entry for it is the same less the index."""

    index: int
    file: str
    first_line: int
    lines: int
    empty: int
    bytes: int
    sha256: str
    corpus_sha256: str | None  # of the corpus bytes it was made from

    def as_dict(self) -> dict[str, Any]:
        return asdict(self)

    def manifest_entry(self) -> dict[str, Any]:
        entry = self.as_dict()
        del entry["index"]
        return entry

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> PartRecord:
        """The record's own fields of a task's result (which has more)."""
        values: dict[str, Any] = {f.name: data.get(f.name) for f in fields(cls)}
        return cls(**values)


def read_manifest(out_dir: Path | str) -> dict[str, Any]:
    """The manifest of a complete result (_index.json, or index.json of a
    result in the older layout); a folder without one is not a result. Each
    partition's "file" is a path relative to out_dir, checked to be one of
    the names this program writes there."""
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


def plain_name(out_dir: Path, where: Path, name: Any, pattern: re.Pattern[str]) -> str:
    """A file name from a record; anything that is not one of our plain names
    (a path, .., another folder) is refused, naming the record."""
    if not isinstance(name, str) or not pattern.fullmatch(name):
        raise OutsideOutDir(
            f"{where} names {name!r}, which is not a file this program writes in {out_dir}; "
            "it is not used, and nothing outside the folder is ever read or linked as a part"
        )
    return name


def result_files(out_dir: Path, manifest: dict[str, Any], where: Path) -> list[tuple[str, dict[str, Any]]]:
    """(relative path, entry) of each part a manifest names, refused when one is not ours by name."""
    found = []
    old = manifest.get("manifest_version") == 1
    for entry in manifest.get("partitions", []) if isinstance(manifest.get("partitions"), list) else []:
        if not isinstance(entry, dict):
            raise OutsideOutDir(f"{where}: a partition entry is not an object")
        name = entry.get("file")
        if old:
            prefix = OLD_PARTS + "/"
            if not isinstance(name, str) or not name.startswith(prefix):
                raise OutsideOutDir(f"{where} names {name!r}, which is not a file this program writes in {out_dir}")
            found.append((prefix + plain_name(out_dir, where, name[len(prefix) :], RUN_PART), entry))
        else:
            found.append((plain_name(out_dir, where, name, RESULT_PART), entry))
    return found
