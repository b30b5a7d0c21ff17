"""The runs in an output folder: each run writes into its own folder,
OUT_DIR/_runs/RUN_ID/, so tasks left over from a killed run never meet a new
run's files. A part counts as committed once its record _part-NNNNN.json
(its lines, size and SHA-256) exists, written just before the part's atomic
rename. One run at a time holds the folder's lock (lock.py), so every other
run folder belongs to a run that stopped; --resume reuses their parts, and
the next run that completes removes them."""

from __future__ import annotations

import contextlib
import os
import socket
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .._files import file_sha256, sync_directory, write_json_atomically
from .manifest import PART_HASH_BLOCK
from .ownership import RUN_FILE, RUNS, OwnedFile, RunFolder, Survey
from .parts import SUFFIX

PARTS = "parts"  # where results written before the parts moved into OUT_DIR keep them


def part_record_name(index: int) -> str:
    return f"_part-{index:05d}.json"


@dataclass
class Run:
    """A run's own folder."""

    out_dir: Path
    run_id: str
    directory: Path

    def close(self) -> None:
        pass


def start_run(out_dir: Path, run_id: str, record: dict[str, Any]) -> Run:
    """Makes the run's folder with its _run.json, under its final name in one rename."""
    runs = out_dir / RUNS
    with contextlib.suppress(FileExistsError):
        runs.mkdir()
    staging = runs / f".new-{run_id}"
    staging.mkdir()
    write_json_atomically(staging / RUN_FILE, {**record, "pid": os.getpid(), "host": socket.gethostname()})
    directory = runs / run_id
    os.rename(staging, directory)
    sync_directory(runs)
    return Run(out_dir, run_id, directory)


@dataclass(frozen=True)
class CommittedPart:
    """A committed part in the folder that a new run may reuse: its SHA-256
    was recorded when it was committed."""

    path: Path
    first_line: int
    lines: int
    empty: int
    size: int
    sha256: str
    corpus_sha256: str | None


def committed_parts(found: Survey, key: str, fmt: str) -> list[CommittedPart]:
    """Every committed part of the same settings with a recorded hash: the
    complete result's and every stopped run's. Newest first."""
    parts: list[CommittedPart] = []

    def add(owned: OwnedFile, entry: dict[str, Any]) -> None:
        if owned.sha256 is None or owned.path.suffix != SUFFIX[fmt]:
            return
        with contextlib.suppress(KeyError, TypeError):
            parts.append(CommittedPart(owned.path, entry["first_line"], entry["lines"], entry["empty"], owned.size,
                                       owned.sha256, entry.get("corpus_sha256")))

    if found.manifest is not None and found.manifest.get("settings_hash") == key:
        for owned, entry in zip(found.result, found.manifest["partitions"]):
            add(owned, entry)
    for run in sorted(found.runs, key=lambda r: r.path.name, reverse=True):
        if run.record is not None and run.record.get("settings_hash") == key:
            for owned, entry in run.parts.values():
                add(owned, entry)
    return parts


def adopt(part: CommittedPart, target: Path) -> bool:
    """Hard-links a committed part under `target`, if its bytes still have the
    recorded hash; False (and nothing left behind) otherwise. A part is never
    copied: a copy would be a new file with permissions of our choosing."""
    temp = target.with_name(f".{target.name}.adopt.tmp")
    temp.unlink(missing_ok=True)
    try:
        try:
            info = os.lstat(part.path)
            if info.st_uid != os.geteuid() or info.st_size != part.size:
                return False
            os.link(part.path, temp, follow_symlinks=False)
        except OSError:
            return False
        # Hashed through the new name: what is checked is what is kept.
        if file_sha256(temp, PART_HASH_BLOCK) != part.sha256:
            return False
        os.replace(temp, target)
    finally:
        temp.unlink(missing_ok=True)
    return True


def remove_owned(folder: RunFolder, keep: Path | None = None) -> list[str]:
    """Removes a run folder's entries that are still ours, then the folder if
    it is empty; returns what was left because it is no longer as written."""
    left = []
    for owned, _ in folder.parts.values():
        if owned.still_ours():
            owned.path.unlink(missing_ok=True)
        elif owned.path.exists():
            left.append(str(owned.path))
    for path in folder.owned:
        path.unlink(missing_ok=True)
    with contextlib.suppress(OSError):
        folder.path.rmdir()
    return left
