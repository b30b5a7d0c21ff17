"""The output folder and the runs in it.

    OUT_DIR/index.json       the manifest of the complete result, written last
    OUT_DIR/parts/           that result's files, part-NNNNN.parquet (or .npy)
    OUT_DIR/_runs/RUN_ID/    a run at work, or one that died: its committed
                             parts, each with a _part-NNNNN.json beside it,
                             and _run.json (its settings and their hash)

Every run writes into its own folder, so tasks left over from a killed run
never meet a new run's files. A part counts as committed once its
_part-NNNNN.json exists, which is written after the part's atomic rename.
A live run holds an flock on its _lock file; the kernel drops it when the
process dies, which is how a later run tells a dead run from a live one.
Readers skip names that start with "_" or ".", so parts/ reads as one
dataset with pyarrow, pandas, polars and DuckDB."""

from __future__ import annotations

import contextlib
import fcntl
import os
import shutil
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .manifest import MANIFEST, read_json, write_json_atomically
from .parts import SUFFIX, sync_directory

PARTS = "parts"
RUNS = "_runs"
RUN_FILE = "_run.json"
LOCK = "_lock"
# A folder in _runs without a lock file is left alone this long: its run may
# be between making the folder and locking it.
UNLOCKED_GRACE = 60.0


def part_record_name(index: int) -> str:
    return f"_part-{index:05d}.json"


@dataclass
class Run:
    """A run's own folder, locked for as long as the run lives."""

    out_dir: Path
    run_id: str
    directory: Path
    lock_fd: int

    def close(self) -> None:
        if self.lock_fd >= 0:
            os.close(self.lock_fd)
            self.lock_fd = -1


def start_run(out_dir: Path, run_id: str, record: dict[str, Any]) -> Run:
    """Makes the run's folder, locked and with its _run.json, under its final
    name in one rename."""
    runs = out_dir / RUNS
    runs.mkdir(parents=True, exist_ok=True)
    staging = runs / f".new-{run_id}"
    staging.mkdir()
    fd = os.open(staging / LOCK, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    fcntl.flock(fd, fcntl.LOCK_EX)
    write_json_atomically(staging / RUN_FILE, record)
    directory = runs / run_id
    os.rename(staging, directory)
    sync_directory(runs)
    return Run(out_dir, run_id, directory, fd)


def is_dead(directory: Path) -> bool:
    """True when no live process holds the folder's lock."""
    try:
        fd = os.open(directory / LOCK, os.O_RDWR | os.O_CLOEXEC)
    except FileNotFoundError:
        try:
            return time.time() - directory.stat().st_mtime > UNLOCKED_GRACE
        except FileNotFoundError:
            return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    finally:
        os.close(fd)
    return True


@dataclass(frozen=True)
class CommittedPart:
    """A committed part somewhere in the folder that a new run may reuse."""

    path: Path
    first_line: int
    lines: int
    empty: int
    size: int


def committed_parts(out_dir: Path, key: str, fmt: str) -> list[CommittedPart]:
    """Every committed part of the same settings: the complete result's, the
    parts/ of a publication that did not finish, and every run's. Newest first."""
    found: list[CommittedPart] = []
    manifest = read_json(out_dir / MANIFEST)
    if manifest is not None and manifest.get("settings_hash") == key:
        for p in manifest.get("partitions", []):
            with contextlib.suppress(KeyError, TypeError):
                found.append(
                    CommittedPart(out_dir / p["file"], p["first_line"], p["lines"], p["empty"], p["bytes"])
                )
    folders = [out_dir / PARTS]
    runs = out_dir / RUNS
    if runs.is_dir():
        folders += sorted((d for d in runs.iterdir() if not d.name.startswith(".")), reverse=True)
    for folder in folders:
        run = read_json(folder / RUN_FILE)
        if run is None or run.get("settings_hash") != key:
            continue
        for record_path in sorted(folder.glob("_part-*.json")):
            record = read_json(record_path)
            if record is None:
                continue
            with contextlib.suppress(KeyError, TypeError):
                name = Path(record["file"]).name
                if Path(name).suffix != SUFFIX[fmt]:
                    continue
                found.append(
                    CommittedPart(folder / name, record["first_line"], record["lines"], record["empty"], record["bytes"])
                )
    return [p for p in found if _has_size(p.path, p.size)]


def _has_size(path: Path, size: int) -> bool:
    try:
        return path.stat().st_size == size
    except OSError:
        return False


def adopt(part: CommittedPart, target: Path) -> bool:
    """Puts a committed part's file under `target` (a hard link, or a copy
    where links are not possible); False if it vanished meanwhile."""
    temp = target.with_name(f".{target.name}.adopt.tmp")
    temp.unlink(missing_ok=True)
    try:
        try:
            os.link(part.path, temp)
        except FileNotFoundError:
            return False
        except OSError:
            shutil.copyfile(part.path, temp)
            with open(temp, "rb+") as f:
                os.fsync(f.fileno())
        os.replace(temp, target)
    except FileNotFoundError:
        return False
    finally:
        temp.unlink(missing_ok=True)
    return _has_size(target, part.size)


def publish(run: Run, manifest: dict[str, Any]) -> None:
    """Makes the run's folder OUT_DIR/parts and writes the manifest. Until the
    manifest is written the folder is not a result; if this stops half way,
    the run's parts stay where --resume finds them."""
    out_dir = run.out_dir
    # What workers that died mid-part left (every part is committed by now).
    for temp in run.directory.glob(".*.tmp"):
        temp.unlink(missing_ok=True)
    (out_dir / MANIFEST).unlink(missing_ok=True)
    sync_directory(out_dir)
    parts = out_dir / PARTS
    superseded = out_dir / RUNS / f".old-{run.run_id}"
    if parts.exists():
        os.rename(parts, superseded)
    os.rename(run.directory, parts)
    run.directory = parts
    sync_directory(out_dir)
    write_json_atomically(out_dir / MANIFEST, manifest)
    for name in [RUN_FILE, LOCK, *(p.name for p in parts.glob("_part-*.json"))]:
        (parts / name).unlink(missing_ok=True)
    shutil.rmtree(superseded, ignore_errors=True)


def dead_runs(out_dir: Path) -> list[str]:
    """The ids of the runs in the folder that died."""
    runs = out_dir / RUNS
    if not runs.is_dir():
        return []
    return sorted(d.name for d in runs.iterdir() if not d.name.startswith(".") and d.is_dir() and is_dead(d))


def remove_dead_runs(out_dir: Path) -> None:
    """Removes the folders of runs that died (their parts are kept by a
    complete result only through its own links)."""
    runs = out_dir / RUNS
    if not runs.is_dir():
        return
    for folder in runs.iterdir():
        if folder.is_dir() and is_dead(folder):
            shutil.rmtree(folder, ignore_errors=True)
    with contextlib.suppress(OSError):
        runs.rmdir()  # only when empty


def discard(run: Run) -> None:
    """Removes a run's folder (a run that committed nothing)."""
    shutil.rmtree(run.directory, ignore_errors=True)
