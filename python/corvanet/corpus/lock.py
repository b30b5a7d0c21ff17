"""One writer per output folder: an flock on OUT_DIR/.corvanet.lock, held
for the whole run. The kernel drops it when the holder dies, so a killed
run never leaves the folder locked; the file says who holds it."""

from __future__ import annotations

import contextlib
import fcntl
import json
import os
import socket
import time
from pathlib import Path
from typing import Any

from .errors import Refused

LOCK_FILE = ".corvanet.lock"
LOCK_TAG = "corvanet embed"


def read_holder(path: Path) -> dict[str, Any] | None:
    """The holder's record in a lock file, or None when it is not one of ours."""
    try:
        text = path.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError):
        return None
    if not text:
        return {}
    try:
        data = json.loads(text)
    except ValueError:
        return None
    return data if isinstance(data, dict) and data.get("lock") == LOCK_TAG else None


class OutDirLock:
    """Held from acquire() to release(). The file is removed on release, so
    a finished folder holds only its result; whoever takes the lock checks
    that the file it locked is still the one under the name."""

    def __init__(self, out_dir: Path) -> None:
        self.out_dir = out_dir
        self.path = out_dir / LOCK_FILE
        self.fd = -1

    def acquire(self, run_id: str) -> None:
        for _ in range(100):
            try:
                fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o644)
            except OSError as e:
                raise Refused(f"cannot lock {self.out_dir}: {os.strerror(e.errno or 0)}: {self.path}") from e
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                os.close(fd)
                raise Refused(self._busy_text()) from None
            except OSError as e:
                os.close(fd)
                raise Refused(f"cannot lock {self.path}: {os.strerror(e.errno or 0)}") from e
            try:
                same = os.fstat(fd).st_ino == os.lstat(self.path).st_ino
            except FileNotFoundError:
                same = False
            if same:
                break
            os.close(fd)  # the holder before us removed it meanwhile: lock the new one
        else:
            raise Refused(f"cannot lock {self.path}: it keeps being replaced")
        self.fd = fd
        if read_holder(self.path) is None:
            self.release(remove=False)
            from .errors import ForeignEntries

            raise ForeignEntries(str(self.out_dir), [LOCK_FILE])
        holder = {
            "lock": LOCK_TAG, "pid": os.getpid(), "host": socket.gethostname(), "run_id": run_id,
            "since": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        }
        data = json.dumps(holder).encode()
        os.ftruncate(fd, 0)
        os.pwrite(fd, data, 0)

    def _busy_text(self) -> str:
        holder = read_holder(self.path) or {}
        who = f"pid {holder.get('pid', '?')} on host {holder.get('host', '?')}"
        if holder.get("since"):
            who += f", since {holder['since']}"
        return f"{self.out_dir} is in use by another corvanet embed run ({who}); one run at a time writes into a folder"

    def release(self, remove: bool = True) -> None:
        if self.fd < 0:
            return
        if remove:
            with contextlib.suppress(OSError):
                os.unlink(self.path)
        os.close(self.fd)
        self.fd = -1

    def __enter__(self) -> OutDirLock:
        return self

    def __exit__(self, *_: object) -> None:
        self.release()
