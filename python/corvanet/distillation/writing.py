"""corvanet/distillation/writing.py: how a distillation writes, as the corpus
command does: one run at a time per OUT_DIR (the corpus command's lock, on
the cache folder beside OUT_DIR, which every run of that OUT_DIR uses),
result files with the permissions of any file the user makes, write errors
that name the file and the free space, and temporaries named by a run token
recorded in the cache, so that the next run can prove them its own and
clear what a killed run left."""

from __future__ import annotations

import contextlib
import contextvars
import errno
import functools
import json
import os
import re
import secrets
import shutil
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any, TypeVar

from corvanet import _files
from corvanet.corpus.lock import OutDirLock

RUN_RECORD_PREFIX = "run-"
_OS_ERROR = re.compile(r"\(os error (\d+)\)")
T = TypeVar("T")


class DistillLock(OutDirLock):
    """The corpus command's flock, taken on OUT_DIR.cache, with its own message."""

    def __init__(self, cache_root: Path, out_dir: Path) -> None:
        super().__init__(cache_root)
        self.target = out_dir

    def _busy_text(self) -> str:
        text = super()._busy_text()
        who = text[text.index("("):text.index(")") + 1] if "(" in text else ""
        return (f"{self.target} is being written by another corvanet distill run {who}; "
                f"one run at a time writes a model folder")


def new_token() -> str:
    return secrets.token_hex(6)


def ordinary_mode() -> int:
    """The mode open() gives a new file under this process's umask."""
    try:
        for line in Path("/proc/self/status").read_text().splitlines():
            if line.startswith("Umask:"):
                return 0o666 & ~int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    mask = os.umask(0o022)  # no /proc: read it the only other way, and put it back
    os.umask(mask)
    return 0o666 & ~mask


def free_bytes(path: Path) -> int | None:
    for candidate in (path, *path.parents):
        try:
            return shutil.disk_usage(candidate).free
        except OSError:
            continue
    return None


def write_error(error: BaseException, path: Path) -> OSError:
    """The error of a write to path as an OSError naming path and the free
    space of its file system (the safetensors library's own error too)."""
    code = getattr(error, "errno", None)
    if not isinstance(code, int):
        found = _OS_ERROR.search(str(error))
        code = int(found.group(1)) if found else errno.EIO
    reason = os.strerror(code)
    free = free_bytes(path.parent)
    room = f"{free:,} bytes free on its file system" if free is not None else "free space unknown"
    return OSError(code, f"cannot write {path}: {reason} ({room})")


@contextlib.contextmanager
def writing(path: Path) -> Iterator[None]:
    """Turns an error of the writes inside into write_error(path)."""
    try:
        yield
    except OSError as e:
        if isinstance(e, (FileExistsError, IsADirectoryError, NotADirectoryError)):
            raise
        raise write_error(e, path) from e
    except Exception as e:
        if type(e).__name__ == "SafetensorError":
            raise write_error(e, path) from e
        raise


def write_file(path: Path, data: bytes) -> None:
    """data at path, atomically, through a temporary beside it named by the
    run's token (so the next run can sweep what a killed one left)."""
    with writing(path):
        _files.write_bytes_atomically(path, data, temp=path.with_name(f".{path.name}.{_token}.partial"))


# The token of this process's run: temporaries carry it. Set by Run.
_token = new_token()


class Run:
    """One distillation's hold on OUT_DIR: the lock, and the record of its
    token in the cache, cleared when it ends; a record found at the start is
    a run that was killed, and its temporaries are swept."""

    def __init__(self, cache_root: Path, out_dir: Path) -> None:
        self.cache_root, self.out_dir = cache_root, out_dir
        self.token = new_token()
        self.lock = DistillLock(cache_root, out_dir)
        self.swept: list[str] = []

    def __enter__(self) -> Run:
        global _token
        self.lock.acquire(self.token)
        try:
            for record in sorted(self.cache_root.glob(f"{RUN_RECORD_PREFIX}*.json")):
                self._sweep(record)
            record = self._record(self.token)
            write_file(record, json.dumps({"token": self.token, "pid": os.getpid(),
                                           "out_dir": self.out_dir.name}).encode())
        except BaseException:
            self.lock.release()
            raise
        _token = self.token
        return self

    def __exit__(self, *_: object) -> None:
        try:
            self._clear(self.token)
            with contextlib.suppress(OSError):
                self._record(self.token).unlink()
        finally:
            self.lock.release()

    def _record(self, token: str) -> Path:
        return self.cache_root / f"{RUN_RECORD_PREFIX}{token}.json"

    def _sweep(self, record: Path) -> None:
        token = record.stem[len(RUN_RECORD_PREFIX):]
        if not re.fullmatch(r"[0-9a-f]{12}", token):
            return
        self._clear(token)
        with contextlib.suppress(OSError):
            record.unlink()

    def _clear(self, token: str) -> None:
        """Removes what the run of `token` left: its chunk temporaries in the
        cache, its unfinished folder; an earlier result it had moved aside
        goes back into place when OUT_DIR is missing."""
        from corvanet._model_folder import FILES, temporary_names
        from corvanet._model_folder import is_ours as is_earlier_result

        for sub in self.cache_root.iterdir():
            if sub.is_dir() and not sub.is_symlink():
                for tmp in sub.glob(f".*.{token}.partial"):
                    with contextlib.suppress(OSError):
                        tmp.unlink()
                        self.swept.append(str(tmp))
        for tmp in self.cache_root.glob(f".*.{token}.partial"):
            with contextlib.suppress(OSError):
                tmp.unlink()
        # The model made without the corpus, to compare (a model folder of ours).
        for baseline in [*self.cache_root.glob(f"baseline-{token}"), *self.cache_root.glob(f".baseline-{token}.*")]:
            if baseline.is_dir() and not baseline.is_symlink():
                shutil.rmtree(baseline, ignore_errors=True)
        work, old = temporary_names(self.out_dir, token)
        if work.is_dir() and not work.is_symlink():
            names = {p.name for p in work.iterdir()}
            if names <= FILES:  # only what write_model puts there
                shutil.rmtree(work, ignore_errors=True)
                self.swept.append(str(work))
        if old.is_dir() and not old.is_symlink() and is_earlier_result(old):
            if not os.path.lexists(self.out_dir):
                os.rename(old, self.out_dir)
            else:
                shutil.rmtree(old, ignore_errors=True)
                self.swept.append(str(old))


_stack: contextvars.ContextVar[contextlib.ExitStack | None] = contextvars.ContextVar("distill_run", default=None)


def held_run(function: Callable[..., T]) -> Callable[..., T]:
    """Gives function's calls of hold() a scope: the hold ends (lock
    released, run record cleared) when the call returns or raises."""

    @functools.wraps(function)
    def wrapper(*args: Any, **kwargs: Any) -> T:
        with contextlib.ExitStack() as stack:
            token = _stack.set(stack)
            try:
                return function(*args, **kwargs)
            finally:
                _stack.reset(token)

    return wrapper


def hold(cache_root: Path, out_dir: Path) -> Run:
    """A Run on out_dir, held until the enclosing held_run call ends."""
    stack = _stack.get()
    if stack is None:
        raise RuntimeError("hold() outside a held_run call")
    return stack.enter_context(Run(cache_root, out_dir))
