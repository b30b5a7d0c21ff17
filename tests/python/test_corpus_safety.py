"""What `corvanet embed` promises about the user's files and the machine,
tried as a careless user and as an attacker would: foreign entries in
OUT_DIR, two runs at once, a publication that cannot finish, damaged or
hostile records, a corpus edited during the run, an unreachable scheduler,
a hung worker, Ctrl-C, too little disk or memory; and the clear errors of
the command line. Real files, a real LocalCluster, a private tmpfs where the
machine allows one (else skipped, with the reason)."""

from __future__ import annotations

import hashlib
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest
from corpus_helpers import reference, write_corpus, write_small_model
from helpers import starts_a_cluster

pytest.importorskip("pyarrow", reason="the test set installs pyarrow")
import pyarrow.parquet as pq  # noqa: E402

from corvanet.cli import main  # noqa: E402
from corvanet.corpus import Refused, check_result, embed_corpus, read_manifest  # noqa: E402
from corvanet.corpus.parts import read_part  # noqa: E402

pytestmark = pytest.mark.not_emulated
QUIET = {"progress": False, "log": lambda _: None}


@pytest.fixture(scope="module")
def model(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return write_small_model(tmp_path_factory.mktemp("safety") / "model")


def stored(out: Path) -> np.ndarray:
    manifest = read_manifest(out)
    width = manifest["embedding"]["width"]
    return np.concatenate([read_part(out / p["file"], manifest["format"], width)[0] for p in manifest["partitions"]])


def assert_exact(out: Path, model_dir: Path, corpus: Path) -> None:
    assert stored(out).view(np.uint32).tolist() == reference(model_dir, corpus).view(np.uint32).tolist()


def refused_untouched(capsys: pytest.CaptureFixture[str], model: Path, corpus: Path, out: Path, *flags: str) -> str:
    """`corvanet embed` in this process on OUT_DIR, which it must refuse (exit
    2) leaving every entry as it was; its standard error."""
    before = tree(out)
    capsys.readouterr()
    assert main(["embed", str(model), str(corpus), str(out), "--workers", "0", *flags, "--no-progress"]) == 2
    assert tree(out) == before
    return capsys.readouterr().err


def tree(root: Path) -> dict[str, tuple[int, str]]:
    """Every entry under root: its mode and, for a file, its SHA-256."""
    found = {}
    for path in sorted(root.rglob("*")):
        info = path.lstat()
        digest = hashlib.sha256(path.read_bytes()).hexdigest() if stat.S_ISREG(info.st_mode) else ""
        found[str(path.relative_to(root))] = (info.st_mode, digest)
    return found


def cli(*args: str, timeout: float = 300, **kwargs) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "corvanet", *args], capture_output=True, text=True, timeout=timeout,
                          **kwargs)


def can_unshare(tmp_path: Path) -> bool:
    if shutil.which("unshare") is None:
        return False
    probe = tmp_path / "probe"
    probe.mkdir(exist_ok=True)
    run = subprocess.run(["unshare", "-m", "sh", "-c", f"mount -t tmpfs -o size=1m tmpfs '{probe}'"],
                         capture_output=True, timeout=30)
    return run.returncode == 0


def with_mounts(mounts: str, command: list[str], **kwargs) -> subprocess.CompletedProcess[str]:
    """The command in a private mount namespace after the shell lines `mounts`."""
    return subprocess.run(["unshare", "-m", "sh", "-c", f"{mounts} && exec \"$@\"", "sh", *command],
                          capture_output=True, text=True, timeout=300, **kwargs)


def old_layout(out: Path) -> dict:
    """Turns a result into one as the earlier version wrote it: index.json
    (version 1, no hashes) and parts/part-NNNNN.*."""
    manifest = read_manifest(out)
    (out / "parts").mkdir()
    for i, entry in enumerate(manifest["partitions"]):
        name = f"part-{i:05d}{Path(entry['file']).suffix}"
        (out / entry["file"]).rename(out / "parts" / name)
        entry["file"] = f"parts/{name}"
        del entry["sha256"], entry["corpus_sha256"]
    del manifest["corpus"]["partitions_sha256"]
    manifest["manifest_version"] = 1
    (out / "_index.json").unlink()
    (out / "index.json").write_text(json.dumps(manifest))
    return manifest


# ---- OUT_DIR holding what the command did not write -------------------------------


def _file(rel: str, text: str = "mine\n"):
    def make(out: Path, model_dir: Path, corpus: Path) -> None:
        (out / rel).parent.mkdir(parents=True, exist_ok=True)
        (out / rel).write_text(text)
    return make


def _corpus_inside(out: Path, model_dir: Path, corpus: Path) -> None:
    (out / "parts").mkdir(parents=True)
    shutil.copy(corpus, out / "parts" / "corpus.txt")


def _model_inside(out: Path, model_dir: Path, corpus: Path) -> None:
    shutil.copytree(model_dir, out / "parts" / "model")


def _extra_in_old_result(out: Path, model_dir: Path, corpus: Path) -> None:
    embed_corpus(model_dir, corpus, out, workers=0, partition_lines=100, **QUIET)
    old_layout(out)
    (out / "parts" / "notes.txt").write_text("mine\n")


def _extra_in_a_run(out: Path, model_dir: Path, corpus: Path) -> None:
    run = out / "_runs" / "20260101T000000-0123abcd"
    run.mkdir(parents=True)
    (run / "_run.json").write_text(json.dumps({"run_id": run.name, "settings_hash": "x"}))
    (run / "keep.txt").write_text("mine\n")


FOREIGN = [
    ("a file of theirs", _file("notes.txt"), "notes.txt"),
    ("parts/ with their own file", _file("parts/own.csv"), "parts/own.csv"),
    ("the corpus under OUT_DIR/parts", _corpus_inside, "parts/corpus.txt"),
    ("the model under OUT_DIR/parts", _model_inside, "parts/model/"),
    ("an index.json of theirs", _file("index.json", '{"mine": true}'), "index.json"),
    ("an _index.json of theirs", _file("_index.json", '{"mine": true}'), "_index.json"),
    ("a folder under _runs", _file("_runs/keep/data.txt"), "_runs/keep"),
    ("a lock file of theirs", _file(".corvanet.lock", "my notes\n"), ".corvanet.lock"),
    ("a file beside an old result's parts", _extra_in_old_result, "parts/notes.txt"),
    ("a file in a run's folder", _extra_in_a_run, "_runs/20260101T000000-0123abcd/keep.txt"),
]


@pytest.mark.parametrize(("what", "make", "named"), FOREIGN, ids=[f[0] for f in FOREIGN])
def test_an_out_dir_holding_foreign_entries_is_refused_untouched(
    model: Path, tmp_path: Path, capsys: pytest.CaptureFixture[str], what: str, make, named: str
) -> None:
    corpus = write_corpus(tmp_path / "corpus.txt", 300)
    out = tmp_path / "out"
    out.mkdir()
    make(out, model, corpus)
    err = refused_untouched(capsys, model, corpus, out)
    assert re.fullmatch(
        rf"error: {re.escape(str(out))} holds 1 entry that corvanet embed did not write: {re.escape(named)}; "
        r"nothing is deleted, moved or overwritten: move them away, or choose another OUT_DIR\n", err
    ), err


def test_an_old_result_is_recognised_read_and_replaced(model: Path, tmp_path: Path) -> None:
    corpus = write_corpus(tmp_path / "corpus.txt", 350)
    out = tmp_path / "out"
    embed_corpus(model, corpus, out, workers=0, partition_lines=100, **QUIET)
    old = old_layout(out)
    # Readers of the earlier layout, and --check, still work on it.
    assert pq.read_table(out / "parts").column("line").to_pylist() == list(range(350))
    assert read_manifest(out)["run_id"] == old["run_id"] and check_result(out).ok
    # --resume cannot trust parts without recorded hashes: all are embedded again.
    again = embed_corpus(model, corpus, out, workers=0, resume=True, **QUIET)
    assert again.reused == 0
    assert sorted(p.name for p in out.iterdir()) == sorted(["_index.json", *(p["file"] for p in read_manifest(out)["partitions"])])
    assert_exact(out, model, corpus)


# ---- two runs at once ---------------------------------------------------------------

HOLD_LOCK = textwrap.dedent(
    """
    import sys, time
    from pathlib import Path
    from corvanet.corpus.lock import OutDirLock
    lock = OutDirLock(Path(sys.argv[1]))
    lock.acquire("20260101T000000-0123abcd")
    print("held", flush=True)
    time.sleep(600)
    """
)


@pytest.mark.serial  # bounded in time, or a cgroup memory limit
def test_a_second_run_fails_at_once_naming_the_holder_and_a_dead_holder_frees_the_folder(
    model: Path, tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    corpus = write_corpus(tmp_path / "corpus.txt", 300)
    out = tmp_path / "out"
    out.mkdir()
    holder = subprocess.Popen([sys.executable, "-c", HOLD_LOCK, str(out)], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        start = time.monotonic()
        assert main(["embed", str(model), str(corpus), str(out), "--workers", "0", "--no-progress"]) == 2
        assert time.monotonic() - start < 5
        err = capsys.readouterr().err
        assert err.startswith(f"error: {out} is in use by another corvanet embed run "
                              f"(pid {holder.pid} on host {socket.gethostname()}, since ")
        assert err.endswith("); one run at a time writes into a folder\n")
        assert sorted(os.listdir(out)) == [".corvanet.lock"]
    finally:
        holder.kill()
        holder.wait()
    # The kernel dropped the dead holder's lock; its file is ours and is taken over.
    summary = embed_corpus(model, corpus, out, workers=0, **QUIET)
    assert summary.documents == 300 and ".corvanet.lock" not in os.listdir(out)
    assert_exact(out, model, corpus)


@starts_a_cluster
def test_two_commands_into_one_folder_one_wins_the_other_is_refused(model: Path, tmp_path: Path) -> None:
    # Enough lines that the first is still embedding (seconds) when the
    # second, started once the first has committed a part, reaches the lock.
    corpus = write_corpus(tmp_path / "corpus.txt", 100_000)
    out = tmp_path / "out"
    args = [sys.executable, "-m", "corvanet", "embed", str(model), str(corpus), str(out), "--workers", "1",
            "--partition-lines", "500", "--no-progress"]
    first = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not list(out.glob("_runs/*/_part-*.json")) and time.monotonic() < deadline and first.poll() is None:
        time.sleep(0.01)
    second = cli(*args[3:])
    first_out, first_err = first.communicate(timeout=300)
    assert first.returncode == 0, first_err
    assert second.returncode == 2 and f"(pid {first.pid} on host " in second.stderr
    assert_exact(out, model, corpus)
    assert check_result(out).ok


# ---- a publication that cannot finish ----------------------------------------------


def _no_room_for_the_manifest(monkeypatch: pytest.MonkeyPatch) -> None:
    import corvanet.corpus.publish as publish

    def full(path, data):
        raise OSError(28, "No space left on device", str(path))
    monkeypatch.setattr(publish, "write_json_atomically", full)


def _link_refused(code: int):
    def patch(monkeypatch: pytest.MonkeyPatch) -> None:
        import corvanet.corpus.publish as publish

        real = os.link
        calls = []

        def link(src, dst, **kwargs):
            calls.append(dst)
            if len(calls) == 2:  # half way: one part is linked already
                raise OSError(code, os.strerror(code), str(src), None, str(dst))
            return real(src, dst, **kwargs)
        monkeypatch.setattr(publish.os, "link", link)
    return patch


PUBLISH_FAULTS = [
    ("ENOSPC writing the manifest", _no_room_for_the_manifest, OSError, "No space left on device"),
    ("EXDEV linking a part", _link_refused(18), Refused, "cannot publish into .* atomically: linking part-0000[01]-"),
    ("EACCES linking a part", _link_refused(13), OSError, "Permission denied"),
]


@pytest.mark.parametrize(("what", "patch", "kind", "message"), PUBLISH_FAULTS, ids=[f[0] for f in PUBLISH_FAULTS])
def test_a_publication_that_fails_leaves_the_older_result_whole(
    model: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, what: str, patch, kind: type, message: str
) -> None:
    corpus = write_corpus(tmp_path / "corpus.txt", 300)
    out = tmp_path / "out"
    first = embed_corpus(model, corpus, out, workers=0, partition_lines=100, **QUIET)
    result = {p: (out / p).read_bytes() for p in os.listdir(out)}
    patch(monkeypatch)
    with pytest.raises(kind, match=message):
        embed_corpus(model, corpus, out, workers=0, partition_lines=150, **QUIET)
    monkeypatch.undo()
    assert read_manifest(out)["run_id"] == first.run_id and check_result(out).ok
    assert {p: (out / p).read_bytes() for p in os.listdir(out) if p != "_runs"} == result
    # The stopped run's parts are kept, and reused.
    again = embed_corpus(model, corpus, out, workers=0, partition_lines=150, resume=True, **QUIET)
    assert again.reused == 2
    assert_exact(out, model, corpus)


PUBLISH_ON_MOUNTS = [
    # _runs on a file system of its own: parts could not be linked in.
    ("_runs is a mount point", "mount -t tmpfs -o size=8m tmpfs '{out}/_runs'", 2, "is on another file system than"),
    # An older result's parts/ on a file system of its own (rmdir: EBUSY).
    ("parts/ is a mount point", "mount -t tmpfs -o size=8m tmpfs '{out}/parts' && mv '{out}'/stash/* '{out}/parts/' "
     "&& rmdir '{out}/stash'", 0, ""),
]


@pytest.mark.parametrize(("what", "mounts", "code", "message"), PUBLISH_ON_MOUNTS, ids=[m[0] for m in PUBLISH_ON_MOUNTS])
def test_publication_over_mount_points(model: Path, tmp_path: Path, what: str, mounts: str, code: int, message: str) -> None:
    if not can_unshare(tmp_path):
        pytest.skip("no private mount namespace with a tmpfs here")
    corpus = write_corpus(tmp_path / "corpus.txt", 300)
    out = tmp_path / "out"
    first = embed_corpus(model, corpus, out, workers=0, partition_lines=100, **QUIET)
    if what.startswith("parts/"):
        old_layout(out)
        (out / "parts").rename(out / "stash")
        (out / "parts").mkdir()
        mounts += f" && {sys.executable} -m corvanet embed '{model}' '{corpus}' '{out}' --workers 0 --no-progress"
        mounts += f" && test -z \"$(ls -A '{out}/parts')\" && mountpoint -q '{out}/parts'"
        run = with_mounts(mounts.format(out=out), ["true"])
        assert run.returncode == 0, run.stderr
        return
    (out / "_runs").mkdir()
    run = with_mounts(mounts.format(out=out), [sys.executable, "-m", "corvanet", "embed", str(model), str(corpus),
                                              str(out), "--workers", "0", "--no-progress"])
    assert run.returncode == code, run.stderr
    assert message in run.stderr
    assert read_manifest(out)["run_id"] == first.run_id and check_result(out).ok


# ---- --resume with damaged or hostile records ------------------------------------------


@pytest.mark.parametrize("fmt", ["parquet", "arrow", "npy"])
def test_resume_recomputes_a_part_damaged_in_place(model: Path, tmp_path: Path, fmt: str) -> None:
    corpus = write_corpus(tmp_path / "corpus.txt", 300)
    out = tmp_path / "out"
    embed_corpus(model, corpus, out, workers=0, partition_lines=100, format=fmt, **QUIET)
    part = out / read_manifest(out)["partitions"][1]["file"]
    assert part.suffix == f".{fmt}"
    data = bytearray(part.read_bytes())
    data[len(data) // 2] ^= 0x40  # same size, other bytes
    part.write_bytes(bytes(data))
    again = embed_corpus(model, corpus, out, workers=0, resume=True, format=fmt, **QUIET)
    assert (again.reused, again.partitions) == (2, 3)
    assert_exact(out, model, corpus)
    # The damaged file was no longer as written: it is left, named, not removed.
    assert again.left_in_place == [str(part)] and part.read_bytes() == bytes(data)


def _outside_in_manifest(out: Path, outside: Path) -> str:
    manifest = json.loads((out / "_index.json").read_text())
    manifest["partitions"][0]["file"] = os.path.relpath(outside, out)
    (out / "_index.json").write_text(json.dumps(manifest))
    return "_index.json"


def _absolute_in_manifest(out: Path, outside: Path) -> str:
    manifest = json.loads((out / "_index.json").read_text())
    manifest["partitions"][0]["file"] = str(outside)
    (out / "_index.json").write_text(json.dumps(manifest))
    return "_index.json"


def _outside_in_a_run_record(out: Path, outside: Path) -> str:
    manifest = read_manifest(out)
    run = out / "_runs" / "20260101T000000-0123abcd"
    run.mkdir(parents=True)
    (run / "_run.json").write_text(json.dumps({"run_id": run.name, "settings_hash": manifest["settings_hash"]}))
    entry = {**manifest["partitions"][0], "index": 0, "file": os.path.relpath(outside, run)}
    (run / "_part-00000.json").write_text(json.dumps(entry))
    return "_runs/20260101T000000-0123abcd/_part-00000.json"


HOSTILE = [
    ("a manifest naming ../", _outside_in_manifest, "names '"),
    ("a manifest naming an absolute path", _absolute_in_manifest, "names '"),
    ("a run record naming ../", _outside_in_a_run_record, "did not write: _runs/20260101T000000-0123abcd/_part-00000.json"),
]


@pytest.mark.parametrize(("what", "plant", "message"), HOSTILE, ids=[h[0] for h in HOSTILE])
def test_resume_never_takes_a_file_from_outside_out_dir(
    model: Path, tmp_path: Path, capsys: pytest.CaptureFixture[str], what: str, plant, message: str
) -> None:
    corpus = write_corpus(tmp_path / "corpus.txt", 300)
    out = tmp_path / "out"
    embed_corpus(model, corpus, out, workers=0, partition_lines=100, **QUIET)
    # Another user's private file, with the bytes and hash of a real part.
    outside = tmp_path / "private.parquet"
    shutil.copy(out / read_manifest(out)["partitions"][0]["file"], outside)
    outside.chmod(0o600)
    plant(out, outside)
    assert message in refused_untouched(capsys, model, corpus, out, "--resume")
    info = outside.stat()
    assert (stat.S_IMODE(info.st_mode), info.st_nlink) == (0o600, 1)


# ---- the corpus edited while it is read ------------------------------------------------


def test_a_corpus_edited_in_place_during_the_run_is_an_error_naming_the_partition(model: Path, tmp_path: Path) -> None:
    corpus = write_corpus(tmp_path / "corpus.txt", 300)
    out = tmp_path / "out"

    def edit(record: dict) -> None:
        if record["index"] == 0:
            data = bytearray(corpus.read_bytes())
            at = data.index(b"document 250")
            data[at : at + 8] = b"DOCUMENT"  # the same size, in place
            with open(corpus, "r+b") as f:
                f.write(bytes(data))

    with pytest.raises(RuntimeError, match=r"changed while it was embedded: partition 2 \(lines 200 to 299\)"):
        embed_corpus(model, corpus, out, workers=0, partition_lines=100, on_partition=edit, **QUIET)
    assert not (out / "_index.json").exists()


# ---- a scheduler that refuses or never answers ------------------------------------------


def _refusing() -> tuple[str, object]:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"tcp://127.0.0.1:{port}", None


def _silent() -> tuple[str, object]:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    accepted = []
    threading.Thread(target=lambda: accepted.append(s.accept()), daemon=True).start()
    return f"tcp://127.0.0.1:{s.getsockname()[1]}", s


SCHEDULERS = [
    ("a refused port", _refusing, 5, "error: SchedulerUnreachable: no Dask scheduler at {address}: Connection refused"),
    ("a peer that never answers", _silent, 8,
     "error: SchedulerUnreachable: no Dask scheduler answers at {address} within 3 s (--connect-timeout)"),
]


@pytest.mark.serial  # bounded in time, or a cgroup memory limit
@pytest.mark.parametrize(("what", "peer", "seconds", "message"), SCHEDULERS, ids=[s[0] for s in SCHEDULERS])
def test_an_unreachable_scheduler_fails_in_bounded_time_naming_the_address(
    model: Path, tmp_path: Path, what: str, peer, seconds: float, message: str
) -> None:
    pytest.importorskip("distributed", reason="the test set installs dask[distributed]")
    corpus = write_corpus(tmp_path / "corpus.txt", 10)
    address, keep = peer()
    start = time.monotonic()
    run = cli("embed", str(model), str(corpus), str(tmp_path / "out"), "--scheduler", address, "--connect-timeout", "3",
              "--no-progress")
    took = time.monotonic() - start
    assert run.returncode == 1
    assert message.format(address=address) in run.stderr
    assert took < seconds + 3, took  # the interpreter and its imports take a moment too
    assert "Traceback" not in run.stderr


# ---- a hung worker -----------------------------------------------------------------------


@pytest.mark.serial  # bounded in time, or a cgroup memory limit
@starts_a_cluster
@pytest.mark.parametrize("cluster", ["own", "shared"])
def test_a_hung_worker_is_found_and_the_result_stays_exact(model: Path, tmp_path: Path, cluster: str) -> None:
    distributed = pytest.importorskip("distributed", reason="the test set installs dask[distributed]")
    import logging

    corpus = write_corpus(tmp_path / "corpus.txt", 12_000)
    out = tmp_path / "out"
    stopped: list[int] = []
    said: list[str] = []
    shared = None
    if cluster == "shared":
        shared = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                          silence_logs=logging.CRITICAL)
        client = distributed.Client(shared)

    def stop_a_busy_worker(record: dict) -> None:
        if stopped:
            return
        now = distributed.client.default_client()
        busy = [w for w, keys in now.processing().items() if keys]
        if busy:
            pid = now.run(os.getpid, workers=[busy[0]])[busy[0]]
            os.kill(pid, signal.SIGSTOP)  # as a stuck mount would: alive, making no progress
            stopped.append(pid)

    try:
        kwargs = {"client": client} if shared else {"workers": 2}
        if cluster == "own":
            summary = embed_corpus(model, corpus, out, partition_lines=500, stall_seconds=2, progress=False,
                                   log=said.append, on_partition=stop_a_busy_worker, **kwargs)
            assert stopped and summary.partitions == 24
            assert any(re.fullmatch(r"partition \d+ \(lines [\d,]+ to [\d,]+\) made no progress on worker tcp://\S+ "
                                    r"for \d+ s: killing that worker \(pid \d+\); the partition runs again elsewhere", s)
                       for s in said), said
            assert_exact(out, model, corpus)
        else:
            from corvanet.corpus.cluster import Stalled

            with pytest.raises(Stalled, match=r"made no progress on worker tcp://\S+ for \d+ s \(stall time: 10x the "
                                              r"median partition time, at least 2 s\); committed parts are kept"):
                embed_corpus(model, corpus, out, partition_lines=500, stall_seconds=2, progress=False,
                             log=said.append, on_partition=stop_a_busy_worker, **kwargs)
            assert stopped and not (out / "_index.json").exists()
    finally:
        for pid in stopped:
            with __import__("contextlib").suppress(OSError):
                os.kill(pid, signal.SIGCONT)
        if shared is not None:
            client.close()
            shared.close()


# In a fresh interpreter, so that the workers are forked from the server that
# preloaded the model (a test process's changed environment would have them
# spawned).
HANG_A_FORKED_WORKER = textwrap.dedent(
    """
    import os, signal, sys
    import distributed
    from corvanet.corpus import embed_corpus

    model, corpus, out = sys.argv[1:4]
    stopped, said = [], []

    def stop_a_busy_worker(record):
        if stopped:
            return
        client = distributed.client.default_client()
        busy = [w for w, keys in client.processing().items() if keys]
        if busy:
            pid, parent = client.run(lambda: (os.getpid(), os.getppid()), workers=[busy[0]])[busy[0]]
            os.kill(pid, signal.SIGSTOP)
            stopped.append(pid)
            print("forked", parent != os.getpid(), flush=True)  # a spawned worker is this process's child

    if __name__ == "__main__":
        summary = embed_corpus(model, corpus, out, workers=2, partition_lines=500, stall_seconds=2, progress=False,
                               log=said.append, on_partition=stop_a_busy_worker)
        print("killed", [s.split(": ", 1)[1] for s in said if "made no progress" in s])
        print("partitions", summary.partitions)
    """
)


@pytest.mark.serial  # bounded in time, or a cgroup memory limit
@starts_a_cluster
def test_a_hung_forked_worker_is_killed_and_its_partition_runs_elsewhere(model: Path, tmp_path: Path) -> None:
    corpus = write_corpus(tmp_path / "corpus.txt", 12_000)
    out = tmp_path / "out"
    run = subprocess.run([sys.executable, "-c", HANG_A_FORKED_WORKER, str(model), str(corpus), str(out)],
                         capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stderr
    assert re.fullmatch(r"forked True\nkilled \['killing that worker \(pid \d+\); the partition runs again "
                        r"elsewhere'\]\npartitions 24\n", run.stdout), run.stdout + run.stderr
    assert_exact(out, model, corpus)


# ---- Ctrl-C ----------------------------------------------------------------------------------


@pytest.mark.serial  # bounded in time, or a cgroup memory limit
@starts_a_cluster
@pytest.mark.parametrize("disposition", [signal.SIG_DFL, signal.SIG_IGN], ids=["sigint-default", "sigint-ignored"])
def test_ctrl_c_on_workers_says_one_thing_and_keeps_the_committed_parts(
    model: Path, tmp_path: Path, disposition: signal.Handlers
) -> None:
    # The child's disposition is set here, not inherited from however the
    # tests were started: a background job of a script starts with SIGINT
    # ignored, and the command must stop on Ctrl-C all the same.
    corpus = write_corpus(tmp_path / "corpus.txt", 200_000)
    out = tmp_path / "out"
    run = subprocess.Popen(
        [sys.executable, "-m", "corvanet", "embed", str(model), str(corpus), str(out), "--workers", "2",
         "--partition-lines", "2000", "--no-progress"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, disposition),
    )
    deadline = time.monotonic() + 120
    while len(list(out.glob("_runs/*/_part-*.json"))) < 2 and time.monotonic() < deadline and run.poll() is None:
        time.sleep(0.01)
    # The interrupt must meet a run at work: two parts committed, more to come.
    assert run.poll() is None, "the run ended before it could be interrupted: " + run.communicate()[1]
    assert len(list(out.glob("_runs/*/_part-*.json"))) >= 2, "no two parts were committed within 120 s"
    os.killpg(run.pid, signal.SIGINT)  # as a terminal's Ctrl-C: the whole process group
    stdout, stderr = run.communicate(timeout=120)
    assert run.returncode == 130, stderr
    lines = (stdout + stderr).splitlines()
    assert len(lines) <= 3 and "Traceback" not in stderr, stdout + stderr
    assert lines[-1] == "interrupted: committed parts are kept for --resume"
    kept = len(list(out.glob("_runs/*/_part-*.json")))
    assert kept >= 2
    again = embed_corpus(model, corpus, out, workers=0, resume=True, **QUIET)
    assert again.reused >= kept


# ---- the disk and the memory a run needs -----------------------------------------------------


@pytest.mark.parametrize("precision", ["float32", "int8"])
def test_too_little_room_for_the_vectors_is_refused_up_front_with_both_figures(tmp_path: Path, precision: str) -> None:
    if not can_unshare(tmp_path):
        pytest.skip("no private mount namespace with a tmpfs here")
    wide = write_small_model(tmp_path / "wide", width=384)
    corpus = tmp_path / "corpus.txt"
    corpus.write_bytes(b"\n" * 50_000)  # 50 kB of empty lines: 77 MB of zero rows
    out = tmp_path / "out"
    out.mkdir()
    run = with_mounts(f"mount -t tmpfs -o size=4m tmpfs '{out}'",
                      [sys.executable, "-m", "corvanet", "embed", str(wide), str(corpus), str(out / "result"),
                       "--workers", "0", "--no-progress", "--precision", precision])
    assert run.returncode == 2, run.stderr
    assert re.fullmatch(
        rf"error: {re.escape(str(out / 'result'))} has [\d,]+ bytes free on its file system; the result needs about "
        rf"[\d,]+ \(50,000 documents of 384 {precision} values each, empty lines included\): nothing was written\n",
        run.stderr,
    ), run.stderr


@pytest.mark.serial  # bounded in time, or a cgroup memory limit
def test_more_workers_than_the_memory_holds_is_refused_naming_both_figures(model: Path, tmp_path: Path) -> None:
    from cgroup import run_limited

    corpus = write_corpus(tmp_path / "corpus.txt", 10)
    run = run_limited([sys.executable, "-m", "corvanet", "embed", str(model), str(corpus), str(tmp_path / "out"),
                       "--workers", "100", "--no-progress"], 1 << 30, capture_output=True, text=True, timeout=300)
    assert run.returncode == 2, run.stderr
    assert re.fullmatch(r"error: --workers 100 would need about [\d,]+ MiB \(\d+ MiB per worker for this model\), and "
                        r"[\d,]+ MiB of memory is available: at most \d workers fit\n", run.stderr), run.stderr


# ---- the command line's own errors --------------------------------------------------------------

BLOCKER = textwrap.dedent(
    """
    import sys, importlib.abc
    blocked = set(sys.argv[1].split(","))
    class Missing(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path, target=None):
            if name.split(".")[0] in blocked:
                raise ModuleNotFoundError(f"No module named {name!r}", name=name.split(".")[0])
    sys.meta_path.insert(0, Missing())
    for name in list(sys.modules):
        if name.split(".")[0] in blocked:
            del sys.modules[name]
    from corvanet.cli import main
    sys.exit(main(sys.argv[2:]))
    """
)
EXTRAS = "numpy,tokenizers,tqdm,dask,distributed,pyarrow"


@pytest.mark.parametrize("argv", [["--help"], ["embed", "--help"]])
def test_help_needs_none_of_the_extras(argv: list[str]) -> None:
    run = subprocess.run([sys.executable, "-c", BLOCKER, EXTRAS, *argv], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0 and run.stdout.startswith("usage: corvanet"), run.stderr


@pytest.mark.parametrize(("missing", "argv"), [
    ("numpy", ["--workers", "0"]),
    ("tokenizers", ["--workers", "0"]),
    ("pyarrow", ["--workers", "0"]),
    ("distributed", ["--workers", "1"]),
])
def test_a_missing_extra_is_named_with_the_install_command(model: Path, tmp_path: Path, missing: str, argv: list[str]) -> None:
    corpus = write_corpus(tmp_path / "corpus.txt", 10)
    run = subprocess.run([sys.executable, "-c", BLOCKER, missing, "embed", str(model), str(corpus),
                          str(tmp_path / "out"), "--no-progress", *argv], capture_output=True, text=True, timeout=120)
    assert run.returncode == 1
    assert run.stderr == (f"error: corvanet embed needs the {missing!r} package, which is not installed: "
                          'pip install "corvanet_py[corpus]" (from a checkout: pip install ".[corpus]")\n')


def test_an_out_dir_that_is_a_file_is_named_before_the_model_is_loaded(
    model: Path, tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    broken = tmp_path / "broken"
    shutil.copytree(model, broken)
    (broken / "model.safetensors").write_bytes(b"not a model")
    corpus = write_corpus(tmp_path / "corpus.txt", 10)
    out = tmp_path / "out"
    out.write_text("my file\n")
    for target, named in ((out, out), (out / "inner", out)):
        assert main(["embed", str(broken), str(corpus), str(target), "--workers", "0", "--no-progress"]) == 2
        err = capsys.readouterr().err
        assert err.startswith(f"error: {named} is a file, not a folder: ") and "must be a folder" in err
    assert out.read_text() == "my file\n"


def test_the_resume_summary_counts_reused_and_embedded_documents_apart(model: Path, tmp_path: Path) -> None:
    corpus = write_corpus(tmp_path / "corpus.txt", 3000)
    out = tmp_path / "out"
    embed_corpus(model, corpus, out, workers=0, partition_lines=1000, **QUIET)
    part = out / read_manifest(out)["partitions"][2]["file"]
    part.write_bytes(part.read_bytes()[:-1] + bytes([part.read_bytes()[-1] ^ 1]))
    run = cli("embed", str(model), str(corpus), str(out), "--workers", "0", "--resume", "--no-progress")
    assert run.returncode == 0, run.stderr
    assert re.fullmatch(
        r"resuming: 2 of 3 partitions reused from an earlier run\n"
        r"left in place: \S+part-00002-\w+\.parquet \(no longer as this program wrote it\)\n"
        r"embedded 1,000 documents and reused 2,000 of an earlier run \(3,000 in all, 0 empty\) in \d+\.\d\d s: "
        r"[\d,]+ documents/s in this process; 2 of 3 partitions reused from an earlier run\n",
        run.stdout,
    ), run.stdout


# ---- readers pointed at OUT_DIR ------------------------------------------------------------------


def _pandas(out: Path) -> list[int]:
    pd = pytest.importorskip("pandas")
    return pd.read_parquet(out)["line"].tolist()


def _pyarrow_dataset(out: Path) -> list[int]:
    import pyarrow.dataset as ds

    return ds.dataset(out).to_table().column("line").to_pylist()


def _polars(out: Path) -> list[int]:
    polars = pytest.importorskip("polars")
    return polars.scan_parquet(out / "*.parquet").collect()["line"].to_list()


def _duckdb_folder(out: Path) -> list[int]:
    duckdb = pytest.importorskip("duckdb")
    return [r[0] for r in duckdb.sql(f"SELECT line FROM read_parquet('{out}') ORDER BY line").fetchall()]


def _duckdb_glob(out: Path) -> list[int]:
    duckdb = pytest.importorskip("duckdb")
    return [r[0] for r in duckdb.sql(f"SELECT line FROM '{out}/*.parquet' ORDER BY line").fetchall()]


READERS = [("pandas", _pandas), ("pyarrow.dataset", _pyarrow_dataset), ("polars", _polars),
           ("duckdb folder", _duckdb_folder), ("duckdb glob", _duckdb_glob)]


@pytest.mark.parametrize(("reader", "read"), READERS, ids=[r[0] for r in READERS])
def test_readers_pointed_at_out_dir_see_the_result(model: Path, tmp_path: Path, reader: str, read) -> None:
    corpus = write_corpus(tmp_path / "corpus.txt", 250)
    out = tmp_path / "out"
    embed_corpus(model, corpus, out, workers=0, partition_lines=100, **QUIET)
    # A second, different cut replaces the first whole.
    embed_corpus(model, corpus, out, workers=0, partition_lines=60, **QUIET)
    assert sorted(read(out)) == list(range(250))
