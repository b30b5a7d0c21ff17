"""Publishing a run's parts as OUT_DIR's result, so that at every instant
the folder holds one complete result: the new parts appear beside the old
ones under names of their own (hard links, which never replace a file),
then the new manifest replaces the old by one rename, and only then is what
the old manifest named removed, each file only while it is still as it was
written. A publication that cannot be done this way (links across file
systems, a folder that cannot take them) stops before the old result is
touched, and takes its own links back."""

from __future__ import annotations

import contextlib
import errno
import os
from pathlib import Path
from typing import Any

from .errors import Refused
from .._files import sync_directory, write_json_atomically
from .manifest import MANIFEST, OLD_MANIFEST, OLD_PARTS
from .ownership import RUNS, RunFolder, Survey, survey_run
from .runs import Run, remove_owned

_CANNOT_LINK = (errno.EXDEV, errno.EPERM, errno.EOPNOTSUPP, errno.EMLINK)


def result_part_name(index: int, run_id: str, suffix: str) -> str:
    return f"part-{index:05d}-{run_id.rsplit('-', 1)[1]}{suffix}"


def can_publish(out_dir: Path) -> None:
    """Refuses, before any work, a folder where the run's parts could not be
    linked in: _runs on another file system (a mount point), or a folder
    that takes no hard links."""
    runs = out_dir / RUNS
    if os.lstat(runs).st_dev != os.lstat(out_dir).st_dev:
        raise Refused(f"{runs} is on another file system than {out_dir}: its parts could not be published "
                      "atomically (hard links do not cross file systems)")
    probe = runs / f".link-probe-{os.getpid()}"
    target = out_dir / f".link-probe-{os.getpid()}"
    fd = os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    os.close(fd)
    try:
        os.link(probe, target)
    except OSError as e:
        raise Refused(f"{out_dir} takes no hard link from {runs} ({os.strerror(e.errno or 0)}): a result could not "
                      "be published there atomically") from e
    finally:
        with contextlib.suppress(OSError):
            os.unlink(target)
        os.unlink(probe)


def publish(run: Run, manifest: dict[str, Any], before: Survey, names: dict[str, str]) -> list[str]:
    """Links the run's parts into OUT_DIR under their result names (`names`:
    run file -> result file), writes the manifest, then removes the older
    result and the stopped runs. Returns the files left in place because
    they are no longer as this program wrote them."""
    out_dir = run.out_dir
    linked: list[Path] = []
    try:
        for source, name in names.items():
            target = out_dir / name
            try:
                os.link(run.directory / source, target, follow_symlinks=False)
            except FileExistsError:
                raise Refused(f"{target} appeared during the run and is not this run's: nothing was replaced") from None
            except OSError as e:
                if e.errno in _CANNOT_LINK:
                    raise Refused(f"cannot publish into {out_dir} atomically: linking {name} failed: "
                                  f"{os.strerror(e.errno or 0)}; the older result is untouched") from e
                raise
            linked.append(target)
        sync_directory(out_dir)
        write_json_atomically(out_dir / MANIFEST, manifest)
    except BaseException:
        for path in linked:
            with contextlib.suppress(OSError):
                path.unlink()
        raise
    # From here the new result is the folder's result.
    left: list[str] = []
    if before.old_manifest is not None:
        (out_dir / OLD_MANIFEST).unlink(missing_ok=True)
    for owned in [*before.result, *before.old_result, *before.stray]:
        if owned.path.name in names.values() and owned.path.parent == out_dir:
            continue
        if owned.still_ours():
            owned.path.unlink()
        elif owned.path.exists():
            left.append(str(owned.path))
    for path in before.owned:
        if path.name not in (MANIFEST,):
            path.unlink(missing_ok=True)
    if before.old_parts_dir is not None:
        left += remove_owned(before.old_parts_dir)
    with contextlib.suppress(OSError):
        (out_dir / OLD_PARTS).rmdir()  # only when empty; a mount point stays, empty
    for folder in before.runs:
        # Surveyed again: tasks a killed client left on a shared cluster may
        # have committed more parts there since the start.
        if folder.path != run.directory and folder.path.is_dir():
            left += remove_owned(survey_run(out_dir, folder.path))
    _remove_own_run(run, names)
    with contextlib.suppress(OSError):
        (out_dir / RUNS).rmdir()
    sync_directory(out_dir)
    return left


def _remove_own_run(run: Run, names: dict[str, str]) -> None:
    """The run's own folder: each part is a second name of a published file
    (the same inode), so removing it loses nothing."""
    folder: RunFolder = survey_run(run.out_dir, run.directory)
    for owned, _ in folder.parts.values():
        with contextlib.suppress(OSError):
            if os.lstat(owned.path).st_ino == os.lstat(run.out_dir / names[owned.path.name]).st_ino:
                owned.path.unlink()
    for path in folder.owned:
        path.unlink(missing_ok=True)
    with contextlib.suppress(OSError):
        run.directory.rmdir()


def discard(run: Run) -> None:
    """Removes the folder of a run that committed nothing: its own record only."""
    folder = survey_run(run.out_dir, run.directory)
    if not folder.parts:
        remove_owned(folder)
