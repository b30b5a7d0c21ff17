"""What in an output folder this program wrote, and may therefore replace or
remove: only entries that one of its own manifests or run records names,
under the names it gives them, and (when the record holds one) with the
SHA-256 recorded when the part was committed. Everything else is foreign,
and a folder holding anything foreign is refused before any work.

The layout (older results, with index.json and parts/, are still read and
recognised; see OLD_* below):

    OUT_DIR/part-NNNNN-TAG.parquet   the result's parts (TAG: its run's), in line order
                                     (.arrow, .npy for those formats)
    OUT_DIR/_index.json              its manifest, written last
    OUT_DIR/_runs/RUN_ID/            a run at work or stopped: part-NNNNN.*, each
                                     with its record _part-NNNNN.json, and _run.json
    OUT_DIR/.corvanet.lock           the writer's lock, while a run lasts"""

from __future__ import annotations

import os
import re
import stat
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from .._files import file_sha256, read_json
from .errors import ForeignEntries, OutsideOutDir
from .lock import LOCK_FILE
from .manifest import (MANIFEST, MANIFEST_VERSION, OLD_MANIFEST, OLD_MANIFEST_VERSION, OLD_PARTS, PART_HASH_BLOCK,
                       RESULT_PART, RUN_PART, plain_name, result_files)
RUNS = "_runs"
RUN_FILE = "_run.json"
OLD_RUN_LOCK = "_lock"

RUN_ID = re.compile(r"\d{8}T\d{6}-[0-9a-f]{8}")
PART_RECORD = re.compile(r"_part-\d{5}\.json")
# Temporary names: a part being written, a part being adopted, a JSON file
# being replaced; left only by a process that died.
TEMPORARY = re.compile(
    r"\.(part-\d{5}(-[0-9a-f]{8})?\.(parquet|arrow|npy)\.([0-9a-f]{12}|adopt)"
    r"|(_?index|_run|_part-\d{5})\.json\.[0-9a-f]{12})\.tmp"
    r"|\.link-probe-\d+"  # publish.can_publish's, left by a process killed at that moment
)


@dataclass(frozen=True)
class OwnedFile:
    """A file one of our records names, and what it must still be to be ours."""

    path: Path
    size: int
    sha256: str | None  # None: written by a version that recorded no hash

    def still_ours(self) -> bool:
        try:
            info = os.lstat(self.path)
        except OSError:
            return False
        if not stat.S_ISREG(info.st_mode) or info.st_size != self.size:
            return False
        return self.sha256 is None or file_sha256(self.path, PART_HASH_BLOCK) == self.sha256


def _int(value: Any) -> int:
    return value if isinstance(value, int) and not isinstance(value, bool) else -1


def _is_manifest(data: Any, version: int) -> bool:
    return isinstance(data, dict) and data.get("manifest_version") == version and isinstance(data.get("partitions"), list)


def _is_run_record(data: Any) -> bool:
    return isinstance(data, dict) and isinstance(data.get("run_id"), str) and isinstance(data.get("settings_hash"), str)


def _is_part_record(data: Any) -> bool:
    return isinstance(data, dict) and isinstance(data.get("file"), str) and isinstance(data.get("index"), int)


@dataclass
class RunFolder:
    """One folder under _runs: its records, and every entry in it that is ours."""

    path: Path
    record: dict[str, Any] | None
    parts: dict[int, tuple[OwnedFile, dict[str, Any]]] = field(default_factory=dict)
    owned: list[Path] = field(default_factory=list)  # records, temporaries, lock
    foreign: list[str] = field(default_factory=list)


def survey_run(out_dir: Path, folder: Path) -> RunFolder:
    run = RunFolder(folder, None)
    relative = folder.relative_to(out_dir)
    names = sorted(os.listdir(folder))
    record = read_json(folder / RUN_FILE) if RUN_FILE in names else None
    run.record = record if _is_run_record(record) else None
    named: set[str] = set()
    for name in names:
        if not PART_RECORD.fullmatch(name):
            continue
        data = read_json(folder / name)
        if not _is_part_record(data):
            run.foreign.append(f"{relative}/{name}")
            continue
        try:
            part = plain_name(out_dir, folder / name, data["file"], RUN_PART)
        except OutsideOutDir:
            run.foreign.append(f"{relative}/{name}")
            continue
        named.add(part)
        run.owned.append(folder / name)
        sha = data.get("sha256") if isinstance(data.get("sha256"), str) else None
        run.parts[data["index"]] = (OwnedFile(folder / part, _int(data.get("bytes")), sha), data)
    # The superseded parts/ of an older version's publication: bare parts.
    bare = folder.name.startswith(".old-")
    for name in names:
        path = folder / name
        if PART_RECORD.fullmatch(name) or name in named:
            continue
        if name == RUN_FILE and run.record is not None or name == OLD_RUN_LOCK or TEMPORARY.fullmatch(name):
            if _regular(path):
                run.owned.append(path)
                continue
            if TEMPORARY.fullmatch(name) and not os.path.lexists(path):
                # Renamed or removed since the listing: a task of that run is
                # still at work (its client was killed; a shared cluster
                # finishes what it had started).
                continue
        if bare and RUN_PART.fullmatch(name) and _regular(path):
            run.owned.append(path)
            continue
        run.foreign.append(f"{relative}/{name}")
    if run.record is None and not bare and not folder.name.startswith(".new-"):
        run.foreign.append(f"{relative}/ (no run record)")
    return run


def _regular(path: Path) -> bool:
    try:
        return stat.S_ISREG(os.lstat(path).st_mode)
    except OSError:
        return False


@dataclass
class Survey:
    """Everything in OUT_DIR, sorted into ours (by kind) and foreign."""

    out_dir: Path
    manifest: dict[str, Any] | None = None  # _index.json
    old_manifest: dict[str, Any] | None = None  # index.json of the older layout
    result: list[OwnedFile] = field(default_factory=list)  # the current result's parts
    stray: list[OwnedFile] = field(default_factory=list)  # parts of a publication that stopped before its manifest
    old_result: list[OwnedFile] = field(default_factory=list)
    old_parts_dir: RunFolder | None = None  # parts/ of an older publication that did not finish
    runs: list[RunFolder] = field(default_factory=list)
    owned: list[Path] = field(default_factory=list)  # manifests, temporaries
    foreign: list[str] = field(default_factory=list)

    def refuse_foreign(self) -> None:
        if self.foreign:
            raise ForeignEntries(str(self.out_dir), self.foreign)


def survey(out_dir: Path) -> Survey:
    """Sorts OUT_DIR's entries; raises OutsideOutDir for a manifest that names
    a file outside it. A missing folder is an empty survey."""
    found = Survey(out_dir)
    try:
        names = sorted(os.listdir(out_dir))
    except FileNotFoundError:
        return found
    if MANIFEST in names:
        found.manifest = _survey_manifest(found, MANIFEST, MANIFEST_VERSION, found.result)
    if OLD_MANIFEST in names:
        found.old_manifest = _survey_manifest(found, OLD_MANIFEST, OLD_MANIFEST_VERSION, found.old_result)
    result_names = {f.path.name for f in found.result}
    for name in names:
        path = out_dir / name
        if name in (MANIFEST, OLD_MANIFEST):
            continue
        if name == LOCK_FILE:
            continue  # the lock judges its own file
        if RESULT_PART.fullmatch(name) and _regular(path):
            if name in result_names:
                continue
            stray = _named_by_a_run(out_dir, name)
            if stray is not None:
                found.stray.append(stray)
                continue
        if TEMPORARY.fullmatch(name) and _regular(path):
            found.owned.append(path)
            continue
        if name == OLD_PARTS and path.is_dir() and not path.is_symlink():
            _survey_old_parts(found, path)
            continue
        if name == RUNS and path.is_dir() and not path.is_symlink():
            for run_name in sorted(os.listdir(path)):
                folder = path / run_name
                bare = run_name.removeprefix(".new-").removeprefix(".old-")
                if RUN_ID.fullmatch(bare) and folder.is_dir() and not folder.is_symlink():
                    run = survey_run(out_dir, folder)
                    found.runs.append(run)
                    found.foreign += run.foreign
                elif TEMPORARY.fullmatch(run_name) and _regular(folder):
                    found.owned.append(folder)
                else:
                    found.foreign.append(f"{RUNS}/{run_name}")
            continue
        found.foreign.append(name + ("/" if path.is_dir() else ""))
    return found


def _survey_manifest(found: Survey, name: str, version: int, parts: list[OwnedFile]) -> dict[str, Any] | None:
    """A manifest of ours (its parts added to `parts`), or None and the file foreign."""
    path = found.out_dir / name
    data = read_json(path)
    if not _is_manifest(data, version):
        found.foreign.append(name)
        return None
    found.owned.append(path)
    for part, entry in result_files(found.out_dir, data, path):
        # A hash only in the current layout: older results recorded none.
        sha = entry.get("sha256") if version == MANIFEST_VERSION and isinstance(entry.get("sha256"), str) else None
        parts.append(OwnedFile(found.out_dir / part, _int(entry.get("bytes")), sha))
    return data  # type: ignore[no-any-return]


def _named_by_a_run(out_dir: Path, name: str) -> OwnedFile | None:
    """A result part left by a publication that stopped before its manifest:
    named by its run (the TAG) and that run's record of the part."""
    stem, _, suffix = name.partition(".")
    index, tag = stem[len("part-") :].split("-")
    runs = out_dir / RUNS
    try:
        candidates = [d for d in os.listdir(runs) if d.endswith("-" + tag)]
    except OSError:
        return None
    for run in candidates:
        data = read_json(runs / run / f"_part-{index}.json")
        if _is_part_record(data) and data["file"] == f"part-{index}.{suffix}" and isinstance(data.get("sha256"), str):
            return OwnedFile(out_dir / name, _int(data.get("bytes")), data["sha256"])
    return None


def _survey_old_parts(found: Survey, path: Path) -> None:
    named = {f.path.name for f in found.old_result}
    if (path / RUN_FILE).exists():
        # An older version's publication that stopped between moving the run
        # folder here and writing index.json: a run folder under another name.
        run = survey_run(found.out_dir, path)
        found.old_parts_dir = run
        found.foreign += [e for e in run.foreign if Path(e).name not in named]
        return
    for name in sorted(os.listdir(path)):
        entry = path / name
        if name in named and _regular(entry):
            continue
        if TEMPORARY.fullmatch(name) and _regular(entry):
            found.owned.append(entry)
            continue
        found.foreign.append(f"{OLD_PARTS}/{name}" + ("/" if entry.is_dir() else ""))
