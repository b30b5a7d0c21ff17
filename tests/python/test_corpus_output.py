"""What a corpus run leaves behind: parts that hold the vectors bit for bit
in every format (and read back so by the readers each format names), a
manifest that describes them, a check that finds a changed bit or a cut
part, and a full disk or a file-size limit reported as an OSError that
names the file, in this process (workers=0) and on a real cluster."""

from __future__ import annotations

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
from corpus_helpers import AWKWARD_LINES, awkward_corpus, lines_by_the_rules, small_model, write_small_model  # noqa: F401
from helpers import starts_a_cluster

pa = pytest.importorskip("pyarrow", reason="the test set installs pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

import corvanet  # noqa: E402
from corvanet.corpus import check_result, embed_corpus, read_manifest  # noqa: E402
from corvanet.corpus.parts import PartWriter, parquet_schema, read_part  # noqa: E402

FORMATS = ["parquet", "arrow", "npy"]


def hostile_floats(rows: int, width: int) -> np.ndarray:
    """Random floats with NaN payloads of both signs, infinities, -0.0 and subnormals."""
    values = np.random.default_rng(3).standard_normal((rows, width)).astype(np.float32)
    bits = values.view(np.uint32)
    bits.reshape(-1)[:6] = [0x7FC00001, 0xFFA00002, 0x7F800000, 0xFF800000, 0x80000000, 0x00000001]
    return values


@pytest.mark.not_emulated  # file formats only: no processor path
@pytest.mark.parametrize("fmt", FORMATS)
def test_a_part_holds_the_vectors_bit_for_bit(tmp_path: Path, fmt: str) -> None:
    vectors = hostile_floats(10, 5)
    final = tmp_path / f"part-00000.{fmt}"
    with PartWriter(final, fmt, 5, 10, first_line=40) as writer:
        for start in (0, 3, 7):  # chunks of 3, 4 and 3 rows
            writer.write(vectors[start : {0: 3, 3: 7, 7: 10}[start]])
        assert not final.exists()  # nothing under the final name before the commit
        size = writer.commit()
    assert final.stat().st_size == size
    assert sorted(p.name for p in tmp_path.iterdir()) == [final.name]  # no reservation or temporary left
    stored, lines = read_part(final, fmt, 5)
    assert stored.view(np.uint32).tolist() == vectors.view(np.uint32).tolist()
    if fmt == "npy":
        assert isinstance(stored, np.memmap) and stored.dtype == np.float32 and lines is None
        return
    assert lines.tolist() == list(range(40, 50))
    element = pa.field("element", pa.float32(), nullable=False)
    schema = pa.schema(
        [pa.field("line", pa.int64(), nullable=False), pa.field("embedding", pa.list_(element, 5), nullable=False)]
    )
    if fmt == "parquet":
        table = pq.read_table(final)
        assert table.schema == schema == parquet_schema(5)
        assert pq.ParquetFile(final).metadata.num_row_groups == 3  # one per chunk below a group's size
        return
    assert_arrow_readers_agree(final, vectors, first_line=40, schema=schema, batches=3)


def assert_arrow_readers_agree(path: Path, vectors: np.ndarray, *, first_line: int, schema, batches: int) -> None:
    """An Arrow part as each reader the help names sees it: pyarrow mapping
    it without a copy, pandas.read_feather, and polars where installed."""
    bits = vectors.view(np.uint32).tolist()
    with pa.memory_map(str(path)) as source:
        reader = pa.ipc.open_file(source)
        assert reader.schema == schema and reader.num_record_batches == batches
        table = reader.read_all()
        embedding = table.column("embedding").combine_chunks()
        assert embedding.flatten().to_numpy().view(np.uint32).reshape(len(vectors), -1).tolist() == bits
        first = reader.get_batch(0).column(1).flatten().to_numpy()  # zero_copy_only: raises if it had to copy
        assert first.dtype == np.float32
        assert table.column("line").to_pylist() == list(range(first_line, first_line + len(vectors)))
    pd = pytest.importorskip("pandas")
    frame = pd.read_feather(path)
    assert list(frame.columns) == ["line", "embedding"] and frame["line"].dtype == np.int64
    assert np.stack(frame["embedding"].to_list()).dtype == np.float32
    assert np.stack(frame["embedding"].to_list()).view(np.uint32).tolist() == bits
    try:
        import polars as pl
    except ImportError:
        return
    polars_frame = pl.read_ipc(path)
    assert polars_frame.schema["embedding"] == pl.Array(pl.Float32, vectors.shape[1])
    assert polars_frame["embedding"].to_numpy().view(np.uint32).tolist() == bits


@pytest.mark.parametrize("fmt", FORMATS)
def test_a_failed_part_leaves_nothing(tmp_path: Path, fmt: str) -> None:
    final = tmp_path / f"part-00000.{fmt}"
    with pytest.raises(ZeroDivisionError), PartWriter(final, fmt, 4, 10, first_line=0) as writer:
        writer.write(np.zeros((3, 4), np.float32))
        1 / 0
    assert list(tmp_path.iterdir()) == []
    writer = PartWriter(final, fmt, 4, 10, first_line=0)
    writer.write(np.zeros((3, 4), np.float32))
    with pytest.raises(ValueError, match=r"3 of 10 rows written"):
        writer.commit()
    writer.abort()
    assert list(tmp_path.iterdir()) == []


def reference(model_dir: Path, data: bytes) -> tuple[np.ndarray, list[str]]:
    """The vectors of an independent per-line reading, one encode per line."""
    model = corvanet.TextModel(str(model_dir))
    documents = lines_by_the_rules(data)
    return np.concatenate([model.encode([d]) for d in documents]), documents


def stored_vectors(out: Path) -> np.ndarray:
    manifest = read_manifest(out)
    width = manifest["embedding"]["width"]
    return np.concatenate([read_part(out / p["file"], manifest["format"], width)[0] for p in manifest["partitions"]])


@pytest.mark.parametrize("fmt", FORMATS)
def test_the_awkward_corpus_gives_one_row_per_line_in_order(small_model: Path, tmp_path: Path, fmt: str) -> None:
    corpus = tmp_path / "awkward.txt"
    corpus.write_bytes(awkward_corpus())
    out = tmp_path / "out"
    summary = embed_corpus(small_model, corpus, out, workers=0, format=fmt, partition_lines=4, progress=False, log=lambda _: None)
    want, documents = reference(small_model, awkward_corpus())
    got = stored_vectors(out)
    assert got.view(np.uint32).tolist() == want.view(np.uint32).tolist()
    # Empty and whitespace-only lines have no tokens: rows of zeros, counted.
    empty = [i for i, d in enumerate(documents) if not d.strip()]
    assert empty == [1, 2, 12]
    assert not got[empty].any() and got[[i for i in range(len(documents)) if i not in empty]].any(axis=1).all()
    assert summary.empty == 3 and summary.documents == len(AWKWARD_LINES)

    manifest = read_manifest(out)
    assert manifest["format"] == fmt and manifest["run_id"] == summary.run_id
    # One hash per partition of the bytes it read (its lines with their line
    # ends), and one over those in order.
    data = awkward_corpus()
    ends = [i + 1 for i, b in enumerate(data) if b == 0x0A]
    cuts = [0, ends[3], ends[7], ends[11], len(data)]
    sha = lambda b: hashlib.sha256(b).hexdigest()  # noqa: E731
    pieces = [sha(data[a:b]) for a, b in zip(cuts, cuts[1:])]
    assert manifest["corpus"] == {
        "path": str(corpus.resolve()),
        "bytes": len(data),
        "sha256": sha(data),
        "documents": 15,
        "empty_documents": 3,
        "partitions_sha256": sha("".join(pieces).encode()),
    }
    assert manifest["model"]["directory"] == str(small_model.resolve())
    assert (manifest["model"]["width"], manifest["model"]["table_dtype"]) == (8, "F32")
    assert manifest["embedding"] == {"width": 8, "dtype": "float32"}
    tag = summary.run_id.rsplit("-", 1)[1]
    names = [f"part-0000{i}-{tag}.{fmt}" for i in range(4)]
    assert [(p["file"], p["first_line"], p["lines"], p["empty"], p["corpus_sha256"]) for p in manifest["partitions"]] == [
        (names[i], 4 * i, n, e, pieces[i]) for i, (n, e) in enumerate([(4, 2), (4, 0), (4, 0), (3, 1)])
    ]
    assert [p["sha256"] for p in manifest["partitions"]] == [sha((out / n).read_bytes()) for n in names]
    # The folder holds the result and nothing of the run that made it.
    assert sorted(p.name for p in out.iterdir()) == ["_index.json", *names]
    if fmt != "npy":
        # OUT_DIR itself is one dataset, in line order.
        import pyarrow.dataset as ds

        table = ds.dataset(out, format="parquet" if fmt == "parquet" else "ipc").to_table()
        assert table.column("line").to_pylist() == list(range(15))
    report = check_result(out)
    assert report.ok and report.vectors == 15


@pytest.mark.parametrize("fmt", FORMATS)
def test_check_finds_one_changed_bit_and_a_changed_corpus(small_model: Path, tmp_path: Path, fmt: str) -> None:
    from corpus_helpers import WORDS

    corpus = tmp_path / "corpus.txt"
    corpus.write_text("".join(f"{WORDS[i % 15]} line {i}\n" for i in range(300)))
    out = tmp_path / "out"
    embed_corpus(small_model, corpus, out, workers=0, format=fmt, partition_lines=100, progress=False, log=lambda _: None)
    assert check_result(out).ok
    part = out / read_manifest(out)["partitions"][1]["file"]
    data = bytearray(part.read_bytes())
    vectors, _ = read_part(part, fmt, 8)
    # Flip the lowest bit of line 100 + 17, element 5, where the file stores it.
    value = vectors[17, 5].tobytes()
    at = bytes(data).index(value)
    data[at] ^= 1
    part.write_bytes(bytes(data))
    report = check_result(out)
    assert (report.differ, report.vectors) == (1, 300)
    assert report.problems == ["line 117 differs from a one-process run"]
    # A part cut short is a problem named by the check, not a crash.
    data = part.read_bytes()
    part.write_bytes(data[: len(data) // 2])
    report = check_result(out)
    assert report.differ == 100 and len(report.problems) == 1
    assert report.problems[0].startswith(f"{read_manifest(out)['partitions'][1]['file']} cannot be read: ")
    with open(corpus, "a") as f:
        f.write("one more line\n")
    assert check_result(out).problems == [f"{corpus.resolve()} is not the corpus this result was made from (its size or hash differ)"]


def test_the_manifest_is_the_mark_of_a_result(tmp_path: Path) -> None:
    with pytest.raises(FileNotFoundError, match=r"holds no complete result"):
        read_manifest(tmp_path)
    for name in ("_index.json", "index.json"):
        (tmp_path / name).write_text('{"manifest_version": 1, "part')  # a torn write
        with pytest.raises(FileNotFoundError, match=r"holds no complete result"):
            read_manifest(tmp_path)
        (tmp_path / name).unlink()


# ---- a full disk, a file-size limit ----------------------------------------------------


def can_mount_tmpfs(where: Path) -> bool:
    if shutil.which("unshare") is None:
        return False
    where.mkdir(exist_ok=True)
    probe = subprocess.run(
        ["unshare", "-m", "sh", "-c", f"mount -t tmpfs -o size=1m tmpfs '{where}'"], capture_output=True, timeout=30
    )
    return probe.returncode == 0


WRITE_LIMIT_CHILD = textwrap.dedent(
    """
    import os, resource, signal, sys
    from pathlib import Path
    import numpy as np
    from corvanet.corpus.parts import PartWriter
    fmt, where = sys.argv[1], Path(sys.argv[2])
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (50_000, resource.RLIM_INFINITY))
    def no_fallocate(fd, offset, length):
        raise OSError(95, "Operation not supported")
    os.posix_fallocate = no_fallocate  # a file system without it: the writes meet the limit
    writer = PartWriter(where / f"part-00007.{fmt}", fmt, 64, 1000, first_line=0)
    try:
        for _ in range(10):
            writer.write(np.ones((100, 64), np.float32))
        writer.commit()
    except OSError as e:
        writer.abort()
        print(e.errno, e.filename, e.strerror, sorted(p.name for p in where.iterdir()), sep="|")
    """
)


@pytest.mark.parametrize("fmt", FORMATS)
def test_a_write_beyond_a_file_size_limit_is_an_oserror_naming_the_file(tmp_path: Path, fmt: str) -> None:
    run = subprocess.run(
        [sys.executable, "-c", WRITE_LIMIT_CHILD, fmt, str(tmp_path)], capture_output=True, text=True, timeout=120
    )
    assert run.returncode == 0, run.stderr
    code, filename, text, left = run.stdout.strip().split("|")
    assert (int(code), filename, left) == (27, str(tmp_path / f"part-00007.{fmt}"), "[]")
    assert text.startswith("File too large while writing this partition: ")
    assert "bytes free on its file system, files limited to 50,000 bytes (RLIMIT_FSIZE), about" in text


# The command, with the rest of its file system taken (by a file outside
# OUT_DIR) once its first part is committed: the room judged at the start is
# gone by the time the later parts are written.
FILL_AFTER_FIRST_PART = textwrap.dedent(
    """
    import os, shutil, sys
    import corvanet.corpus.job as job
    from corvanet.cli import main
    plain = job.embed_corpus
    def fill(record):
        # All but room for the small records; the parts being written may
        # take some of it meanwhile.
        left = shutil.disk_usage(os.path.dirname(sys.argv[1])).free - (1 << 17)
        with open(sys.argv[1], "ab") as f:
            while left > 0:
                try:
                    left -= f.write(bytes(min(left, 1 << 16)))
                    f.flush()
                except OSError:
                    break
    def embed_corpus(*args, **kwargs):
        return plain(*args, on_partition=fill, **kwargs)
    job.embed_corpus = embed_corpus
    sys.exit(main(sys.argv[2:]))
    """
)


def disk_full_run(small_wide: Path, corpus: Path, out: Path, how: str) -> subprocess.CompletedProcess[str]:
    command = [sys.executable, "-m", "corvanet", "embed", str(small_wide), str(corpus), str(out / "result"),
               "--workers", "2", "--partition-lines", "2000", "--no-progress"]
    if how == "tmpfs":
        # A private mount namespace: the 12 MB file system exists for this run only.
        command[1:3] = ["-c", FILL_AFTER_FIRST_PART, str(out / "filler")]
        # Parts of 100 lines (150 kB, more than the room the filler leaves):
        # dozens are still to come when the first is committed, however fast
        # the workers start.
        command[command.index("2000")] = "100"
        script = f"mount -t tmpfs -o size=12m tmpfs '{out}' && exec \"$@\""
        return subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", *command],
                              capture_output=True, text=True, timeout=300)
    import resource

    def limit() -> None:
        resource.setrlimit(resource.RLIMIT_FSIZE, (2_000_000, resource.RLIM_INFINITY))

    return subprocess.run(command, capture_output=True, text=True, timeout=300, preexec_fn=limit)


@starts_a_cluster
@pytest.mark.parametrize("how", ["tmpfs", "file-size limit"])
def test_a_full_disk_fails_the_run_with_an_oserror_and_kills_no_worker(tmp_path: Path, how: str) -> None:
    if how == "tmpfs" and not can_mount_tmpfs(tmp_path / "probe"):
        pytest.skip("no private mount namespace with a tmpfs here (the file-size limit case covers the rest)")
    model = write_small_model(tmp_path / "wide", width=384)
    corpus = tmp_path / "corpus.txt"
    corpus.write_text("the line is in a corpus\n" * 6000)  # about 1.5 MB of vectors per 1,000 lines
    out = tmp_path / "out"
    out.mkdir()
    run = disk_full_run(model, corpus, out, how)
    assert run.returncode == 1, run.stdout + run.stderr
    errors = [line for line in run.stderr.splitlines() if line.startswith("error: ")]
    assert len(errors) == 1, run.stderr
    if how == "tmpfs":
        assert errors[0].startswith("error: OSError: [Errno 28] No space left on device while writing this partition: ")
    else:
        assert errors[0].startswith("error: OSError: [Errno 27] File too large while writing this partition: ")
    assert " bytes free on its file system" in errors[0] and "bytes needed: '" in errors[0]
    # The part, or its record when the disk filled after the part's room was reserved.
    assert re.search(r"/result/_runs/[^/]+/(part-\d{5}\.parquet|_part-\d{5}\.json)'$", errors[0]), errors[0]
    assert "on worker tcp://" in run.stderr  # the note names the worker
    # A worker killed by a signal would be lost to the run, and said so.
    assert "KilledWorker" not in run.stderr and "lost" not in run.stdout
    if how != "tmpfs":
        assert not (out / "result" / "_index.json").exists()


def test_resume_reuses_what_matches_and_recomputes_what_does_not(small_model: Path, tmp_path: Path) -> None:
    corpus = tmp_path / "corpus.txt"
    corpus.write_text("".join(f"the line {i}\n" for i in range(1000)))
    out = tmp_path / "out"
    first = embed_corpus(small_model, corpus, out, workers=0, partition_lines=300, progress=False, log=lambda _: None)
    inodes = sorted(p.stat().st_ino for p in out.glob("part-*"))
    # The same corpus, model and settings: every part is reused, by link.
    again = embed_corpus(small_model, corpus, out, workers=0, resume=True, progress=False, log=lambda _: None)
    assert (again.reused, again.partitions) == (4, 4) and again.run_id != first.run_id
    assert (again.reused_documents, again.embedded) == (1000, 0)
    assert sorted(p.stat().st_ino for p in out.glob("part-*")) == inodes
    assert read_manifest(out)["run_id"] == again.run_id and check_result(out).ok
    # Another format, another normalisation or a changed corpus share nothing.
    for change in ({"format": "npy"}, {"normalize": False}):
        other = embed_corpus(small_model, corpus, out, workers=0, resume=True, progress=False, log=lambda _: None, **change)
        assert other.reused == 0
    with open(corpus, "a") as f:
        f.write("one more\n")
    changed = embed_corpus(small_model, corpus, out, workers=0, resume=True, partition_lines=300, progress=False,
                           log=lambda _: None)
    assert changed.reused == 0 and check_result(out).ok
