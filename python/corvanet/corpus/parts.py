"""Writing one partition's vectors to its file: Parquet, Arrow IPC or .npy,
through ordinary writes into a temporary name, committed by fsync and rename.

The file's room is reserved first (posix_fallocate), so a full disk is found
before the partition is embedded; every later write is a plain write(2), so
a full disk or a file-size limit is an OSError naming the file, never a
signal as it would be through a memory map."""

from __future__ import annotations

import contextlib
import errno
import os
import shutil
import uuid
from collections.abc import Callable
from concurrent.futures import Future, ThreadPoolExecutor
from pathlib import Path
from types import TracebackType
from typing import Any

import numpy as np

from .._files import sync_directory
from .columns import part_schema, table_columns, vector_batch
from .lines import CHUNK_LINES

FORMATS = ("parquet", "arrow", "npy")
SUFFIX = {"parquet": ".parquet", "arrow": ".arrow", "npy": ".npy"}
# Room for the Parquet footer and the metadata of each row group, on top of
# the raw values; the estimate only sizes the reservation.
PARQUET_SLACK = 1 << 16
PARQUET_PER_GROUP = 1 << 10
# An Arrow IPC file: magic, schema and footer, and per record batch its
# message header and the padding of its buffers.
ARROW_SLACK = 1 << 12
ARROW_PER_BATCH = 1 << 9
# Values the Parquet writer takes at a time (its default is 1,024).
PARQUET_WRITE_BATCH = 1 << 13
_FULL = (errno.ENOSPC, errno.EDQUOT, errno.EFBIG)
# The Parquet writer holds a row group's values (and copies of them) until
# the group is written, so groups stay small; readers lose nothing by it.
ROW_GROUP_BYTES = 2 << 20
ROW_GROUP_MIN_ROWS = 64


def part_name(index: int, fmt: str) -> str:
    return f"part-{index:05d}{SUFFIX[fmt]}"


def parquet_schema(width: int, dtype: Any = np.float32) -> Any:
    """The schema of a Parquet part, which an Arrow part shares."""
    return part_schema(width, dtype)


def _file_size_limit() -> int | None:
    import resource

    soft, _ = resource.getrlimit(resource.RLIMIT_FSIZE)
    return None if soft == resource.RLIM_INFINITY else soft


def explain_write_error(error: OSError, path: Path, need: int) -> OSError:
    """The same OSError with the file, the free space and the need in its text."""
    if error.errno not in _FULL:
        return error
    free = shutil.disk_usage(path.parent).free
    text = f"{os.strerror(error.errno)} while writing this partition: {free:,} bytes free on its file system"
    limit = _file_size_limit()
    if limit is not None:
        text += f", files limited to {limit:,} bytes (RLIMIT_FSIZE)"
    text += f", about {need:,} bytes needed"
    return OSError(error.errno, text, str(path))


class PartWriter:
    """Writes the vectors of `rows` consecutive lines from `first_line` on into
    `final`, which appears, complete and synced, only at commit()."""

    def __init__(self, final: Path, fmt: str, width: int, rows: int, first_line: int, dtype: Any = np.float32) -> None:
        if fmt not in FORMATS:
            raise ValueError(f"format must be one of {', '.join(FORMATS)}, not {fmt!r}")
        self.final = final
        self.fmt = fmt
        self.width = width
        self.dtype = np.dtype(dtype)
        self.rows = rows
        self.next_line = first_line
        self.written = 0
        self._group_rows = max(ROW_GROUP_MIN_ROWS, ROW_GROUP_BYTES // max(self.dtype.itemsize * width, 1))
        self.temp = final.with_name(f".{final.name}.{uuid.uuid4().hex[:12]}.tmp")
        self.need = self._estimate()
        self._writer: Any = None
        self._schema: Any = None if fmt == "npy" else part_schema(width, self.dtype)
        self._thread: ThreadPoolExecutor | None = None
        self._pending: Future[None] | None = None
        self._file = self._open()

    def _estimate(self) -> int:
        values = self.rows * self.width * self.dtype.itemsize
        if self.fmt == "npy":
            return values + 128
        if self.fmt == "arrow":
            batches = -(-self.rows // CHUNK_LINES)
            return values + self.rows * 8 + ARROW_SLACK + batches * ARROW_PER_BATCH
        groups = -(-self.rows // self._group_rows)
        return values + self.rows * 8 + PARQUET_SLACK + groups * PARQUET_PER_GROUP

    def _open(self) -> Any:
        fd = os.open(self.temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
        f = None
        try:
            try:
                os.posix_fallocate(fd, 0, self.need)
            except OSError as e:
                if e.errno in _FULL:
                    raise
                # A file system without fallocate: the writes find out instead.
            f = os.fdopen(fd, "wb")
            if self.fmt == "npy":
                header = {"descr": self.dtype.newbyteorder("<").str, "fortran_order": False, "shape": (self.rows, self.width)}
                np.lib.format.write_array_header_1_0(f, header)
            elif self.fmt == "arrow":
                import pyarrow as pa  # type: ignore[import-untyped]

                # The IPC file format (Feather v2), uncompressed: readers map
                # it and use the floats where they lie.
                self._writer = pa.ipc.new_file(f, self._schema)
            else:
                import pyarrow.parquet as pq  # type: ignore[import-untyped]

                # Floats compress poorly and are stored plain, so they come
                # back bit for bit; the line numbers get statistics, which
                # lets readers find a line's row group without a scan. The
                # writer takes its values this many at a time (1,024 by
                # default): larger steps cost a little less per value
                # (measured: a few percent of the write; larger steps, or
                # larger pages, gained nothing more).
                self._writer = pq.ParquetWriter(
                    f,
                    self._schema,
                    compression="none",
                    use_dictionary=False,
                    write_statistics=["line"],
                    write_batch_size=PARQUET_WRITE_BATCH,
                )
            return f
        except BaseException as e:
            if f is None:
                os.close(fd)
            else:
                f.close()
            self.temp.unlink(missing_ok=True)
            if isinstance(e, OSError):
                raise explain_write_error(e, self.final, self.need) from e
            raise

    def write(self, vectors: np.ndarray) -> None:
        """Appends the vectors of the next len(vectors) lines."""
        n = len(vectors)
        if vectors.dtype != self.dtype or vectors.shape != (n, self.width) or self.written + n > self.rows:
            raise ValueError(f"expected at most {self.rows - self.written} {self.dtype} rows of width {self.width}")
        if self._writer is None or self.fmt == "arrow":
            # Plain copies into the file, done here: a thread would need a
            # copy of its own and a core that another worker is using.
            vectors = np.ascontiguousarray(vectors)
            try:
                if self._writer is None:
                    self._file.write(memoryview(vectors).cast("B"))
                else:
                    self._writer.write_batch(vector_batch(self._schema, vectors, self.next_line))
            except OSError as e:
                raise explain_write_error(e, self.final, self.need) from e
        else:
            # Encoding Parquet costs about as much per row as a fast
            # tokenizer, and pyarrow does it without the interpreter lock:
            # one chunk is encoded on a thread while the caller makes the
            # next. The copy frees the caller's buffer for that.
            self._wait()
            if self._thread is None:
                self._thread = ThreadPoolExecutor(max_workers=1, thread_name_prefix="parquet-part")
            self._pending = self._thread.submit(self._encode, np.array(vectors, copy=True), self.next_line)
        self.written += n
        self.next_line += n

    def _encode(self, vectors: np.ndarray, first_line: int) -> None:
        # One call per chunk, cut into row groups by the writer itself: each
        # call here needs the interpreter lock, the encoding does not.
        batch = vector_batch(self._schema, vectors, first_line)
        self._writer.write_batch(batch, row_group_size=self._group_rows)

    def _wait(self) -> None:
        """Waits for the chunk being encoded; raises its error."""
        pending, self._pending = self._pending, None
        if pending is not None:
            try:
                pending.result()
            except OSError as e:
                raise explain_write_error(e, self.final, self.need) from e

    def commit(self, before_rename: Callable[[int], None] | None = None) -> int:
        """Makes the file complete and durable under its final name; returns
        its size. `before_rename(size)` runs once the file is complete, just
        before it takes its final name."""
        if self.written != self.rows:
            raise ValueError(f"{self.final}: {self.written} of {self.rows} rows written")
        self._wait()
        try:
            if self._writer is not None:
                self._writer.close()
            self._stop_thread()
            f = self._file
            f.flush()
            size = f.tell()
            os.ftruncate(f.fileno(), size)  # the reservation may have been larger
            os.fsync(f.fileno())
            f.close()
        except OSError as e:
            self.abort()
            raise explain_write_error(e, self.final, self.need) from e
        try:
            if before_rename is not None:
                before_rename(size)
            os.replace(self.temp, self.final)
        except BaseException:
            self.temp.unlink(missing_ok=True)
            raise
        sync_directory(self.final.parent)
        return size

    def _stop_thread(self) -> None:
        if self._thread is not None:
            self._thread.shutdown(wait=True)
            self._thread = None

    def abort(self) -> None:
        with contextlib.suppress(BaseException):
            self._wait()
        self._stop_thread()
        with contextlib.suppress(Exception):
            if self._writer is not None:
                self._writer.close()
        with contextlib.suppress(OSError):
            self._file.close()
        self.temp.unlink(missing_ok=True)

    def __enter__(self) -> PartWriter:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, value: BaseException | None, traceback: TracebackType | None
    ) -> None:
        if kind is not None:
            self.abort()


def read_part(path: Path, fmt: str, width: int) -> tuple[np.ndarray, np.ndarray | None]:
    """(vectors, line numbers) of a written part; line numbers are None for .npy."""
    if fmt == "npy":
        return np.load(path, mmap_mode="r"), None
    if fmt == "arrow":
        import pyarrow as pa

        # Read into memory rather than mapped: a file cut while it is read
        # is then an error, not a signal.
        try:
            with pa.OSFile(str(path)) as f:
                table = pa.ipc.open_file(f).read_all()
        except pa.ArrowInvalid as e:
            raise ValueError(f"{path} is not an Arrow IPC file: {e}") from e
        return table_columns(table, width, path)
    import pyarrow.parquet as pq  # type: ignore[import-untyped]

    return table_columns(pq.read_table(path), width, path)
