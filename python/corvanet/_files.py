"""corvanet/_files.py: writing files so that a reader sees the old file or
the whole new one (temporary name, fsync, rename, fsync of the folder);
reading the files a model folder names as regular files only (a FIFO,
device or socket is refused, naming it, before an open could block on it),
each within a size bound judged before the read; and a file's SHA-256 read
a block at a time. Symlinks are followed: hub snapshots are folders of
links into a blob store."""

from __future__ import annotations

import hashlib
import json
import os
import secrets
import stat
from collections.abc import Callable
from pathlib import Path
from typing import IO, Any

from corvanet import _memory

# Large blocks hash fastest; callers whose memory is counted pass a smaller one.
HASH_BLOCK = 1 << 24


def sync_directory(path: Path) -> None:
    """Makes a rename inside the folder durable."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def sync_path(path: Path) -> None:
    """The file or folder at path, flushed to the disk (a file written and
    closed, or a folder whose entries changed)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def sync_file(file: IO[Any]) -> None:
    """What was written to the open file, flushed and on the disk."""
    file.flush()
    os.fsync(file.fileno())


def temporary_name(path: Path) -> Path:
    """The name a file is written under before it is renamed into place
    (the corpus command's survey recognises it as its own)."""
    return path.with_name(f".{path.name}.{secrets.token_hex(6)}.tmp")


def write_atomically(path: Path, write: Callable[[IO[Any]], None], *, binary: bool = False,
                     temp: Path | None = None) -> None:
    """write(file) into a temporary name beside path (temporary_name's, or
    temp), then fsync, rename over path and fsync of the folder: readers
    see the old file or the whole new one. The temporary file is gone on
    any failure."""
    temp = temporary_name(path) if temp is None else temp
    try:
        with open(temp, "xb") if binary else open(temp, "x", encoding="utf-8") as f:
            write(f)
            sync_file(f)
        os.replace(temp, path)
    except BaseException:
        temp.unlink(missing_ok=True)
        raise
    sync_directory(path.parent)


def write_json_atomically(path: Path, data: Any) -> None:
    """data as indented JSON at path, atomically (write_atomically)."""

    def write(f: IO[Any]) -> None:
        json.dump(data, f, indent=1)
        f.write("\n")

    write_atomically(path, write)


def write_bytes_atomically(path: Path, data: bytes, *, temp: Path | None = None) -> None:
    def write(f: IO[Any]) -> None:
        f.write(data)

    write_atomically(path, write, binary=True, temp=temp)


def write_new_file(path: Path, write: Callable[[IO[bytes]], None], refusal: str = "") -> None:
    """write(file) into a new file at path, which appears whole or not at all;
    a name that exists (or is taken meanwhile) is refused, never replaced
    (FileExistsError: "{path} exists" and the refusal)."""
    if path.exists() or path.is_symlink():
        raise FileExistsError(f"{path} exists{refusal}")
    temp = temporary_name(path)
    try:
        with open(temp, "xb") as f:
            write(f)
            sync_file(f)
        # A link fails where the name was taken meanwhile, so nothing is replaced.
        os.link(temp, path)
    finally:
        temp.unlink(missing_ok=True)
    sync_directory(path.parent)


def read_json(path: Path) -> Any:
    """The file's JSON, or None when it is missing or not a whole JSON object."""
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError):
        return None
    return data if isinstance(data, dict) else None


def file_sha256(path: Path | str | int, block_size: int = HASH_BLOCK) -> str:
    """The file's SHA-256 (hex), read block_size bytes at a time; path may
    be an open descriptor, which is closed after."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(block_size):
            digest.update(block)
    return digest.hexdigest()


# ---- reading -----------------------------------------------------------------

_KINDS = {stat.S_IFIFO: "a FIFO", stat.S_IFCHR: "a character device", stat.S_IFBLK: "a block device",
          stat.S_IFSOCK: "a socket", stat.S_IFDIR: "a folder"}


def _kind(mode: int) -> str:
    return _KINDS.get(stat.S_IFMT(mode), "not a regular file")


def check_regular(path: Path, what: str = "file") -> int:
    """The size of path, a regular file (symlinks followed); ValueError
    naming it otherwise. Only stat: nothing is opened."""
    try:
        st = os.stat(path)
    except OSError as e:
        raise ValueError(f"{path}: cannot be read: {e.strerror or e}") from e
    if not stat.S_ISREG(st.st_mode):
        raise ValueError(f"{path}: is {_kind(st.st_mode)}; the {what} must be a regular file")
    return st.st_size


def open_regular(path: Path, what: str = "file") -> int:
    """A file descriptor of path, opened without blocking and checked to be
    a regular file by the descriptor itself (so a file swapped for a FIFO
    between a stat and the open is still refused); the caller closes it."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise ValueError(f"{path}: cannot be read: {e.strerror or e}") from e
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise ValueError(f"{path}: is {_kind(st.st_mode)}; the {what} must be a regular file")
        os.set_blocking(fd, True)
    except BaseException:
        os.close(fd)
        raise
    return fd


def read_bounded(path: Path, limit: int, what: str = "file") -> bytes:
    """The bytes of path, a regular file of at most `limit` bytes whose size
    also fits in the memory this process can get; ValueError (MemoryError
    for memory) naming it otherwise. The read stops at limit + 1 bytes,
    whatever the file claims or grows to meanwhile."""
    check_regular(path, what)  # before the open: a FIFO would block it
    fd = open_regular(path, what)
    try:
        size = os.fstat(fd).st_size
        if size > limit:
            raise ValueError(f"{path}: {size:,} bytes, larger than the {limit:,} bytes a {what} may have")
        _memory.judge(size, f"reading {path}")
        with os.fdopen(fd, "rb", closefd=False) as f:
            data = f.read(limit + 1)
    except OSError as e:
        raise ValueError(f"{path}: cannot be read: {e.strerror or e}") from e
    finally:
        os.close(fd)
    if len(data) > limit:
        raise ValueError(f"{path}: larger than the {limit:,} bytes a {what} may have")
    return data
