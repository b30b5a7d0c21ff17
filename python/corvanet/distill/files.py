"""corvanet/distill/files.py: the files a teacher folder names, opened as the
model files are: regular files only (a FIFO, device or socket is refused,
naming it, before an open could block on it), each read within a size
bound judged before the read. Symlinks are followed: hub snapshots are
folders of links into a blob store."""

from __future__ import annotations

import os
import stat
from pathlib import Path

from corvanet import _memory

# Far above any real tokenizer.json (a 250k-token multilingual one is ~17 MB).
MAX_TOKENIZER_BYTES = 64 * 2**20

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
