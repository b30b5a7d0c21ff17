"""The corpus command on a real LocalCluster when things go wrong: a worker
killed mid-run, a client killed and the run started again, a worker without
the model (from the start, or joining later), a worker's memory whatever the
partition size, and a shared cluster left as it was found."""

from __future__ import annotations

import collections
import contextlib
import logging
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
import corpus_helpers
from corpus_helpers import (  # noqa: F401  (small_model: a fixture)
    corvanet_tasks,
    import_writers,
    pause,
    plugin_names,
    reference,
    resident_bytes,
    scheduler_plugin_names,
    small_model,
    write_small_model,
)
from helpers import starts_a_cluster

distributed = pytest.importorskip("distributed", reason="the test set installs dask[distributed]")
pytest.importorskip("pyarrow", reason="the test set installs pyarrow")

from corvanet.corpus import ModelUnavailable, embed_corpus, read_manifest  # noqa: E402
from corvanet.corpus.parts import read_part  # noqa: E402

pytestmark = starts_a_cluster
QUIET = {"progress": False, "log": lambda _: None}


class PartWatcher(threading.Thread):
    """Notes, every few milliseconds, the inode of each part file under a
    folder: a part written twice shows two inodes."""

    def __init__(self, out: Path) -> None:
        super().__init__(daemon=True)
        self.out = out
        self.seen: dict[str, set[int]] = collections.defaultdict(set)
        self.stop = threading.Event()

    def run(self) -> None:
        while not self.stop.wait(0.003):
            for path in [*self.out.glob("_runs/*/part-*"), *self.out.glob("part-*")]:
                with contextlib.suppress(FileNotFoundError):
                    self.seen[path.name.split("-")[1][:5]].add(path.stat().st_ino)

    def __enter__(self) -> PartWatcher:
        self.start()
        return self

    def __exit__(self, *_: object) -> None:
        self.stop.set()
        self.join()
        self.run_once()

    def run_once(self) -> None:
        self.stop.clear()
        self.stop.set()
        for path in self.out.glob("part-*"):
            self.seen[path.name.split("-")[1][:5]].add(path.stat().st_ino)


def start_cluster(workers: int) -> tuple[distributed.LocalCluster, distributed.Client]:
    cluster = distributed.LocalCluster(
        n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=logging.CRITICAL
    )
    return cluster, distributed.Client(cluster)


@pytest.fixture
def client():
    cluster, client = start_cluster(3)
    yield client
    client.close()
    cluster.close()


def write_corpus(path: Path, lines: int) -> Path:
    return corpus_helpers.write_corpus(path, lines, " of the corpus")


def assert_exact_result(out: Path, want: np.ndarray, partitions: int) -> dict:
    manifest = read_manifest(out)
    parts = manifest["partitions"]
    assert [p["first_line"] for p in parts] == sorted({p["first_line"] for p in parts})
    assert len(parts) == partitions and sum(p["lines"] for p in parts) == len(want)
    got = np.concatenate([read_part(out / p["file"], manifest["format"], want.shape[1])[0] for p in parts])
    assert got.view(np.uint32).tolist() == want.view(np.uint32).tolist()
    # The folder holds that result and nothing of any other run.
    assert sorted(p.name for p in out.iterdir()) == sorted(["_index.json", *(p["file"] for p in parts)])
    return manifest


def cluster_state(client: distributed.Client) -> tuple:
    """What a run must leave as it found it: the plugins, on the scheduler and
    on each worker, and the tasks."""
    return (
        client.run_on_scheduler(scheduler_plugin_names),
        sorted({tuple(names) for names in client.run(plugin_names).values()}),
        client.run_on_scheduler(corvanet_tasks),
    )


def settle(client: distributed.Client, want: tuple, seconds: float = 10) -> tuple:
    """The cluster's state once it equals `want`, or after `seconds`."""
    deadline = time.monotonic() + seconds
    while (state := cluster_state(client)) != want and time.monotonic() < deadline:
        time.sleep(0.1)
    return state


def test_a_worker_killed_mid_run_changes_nothing_and_no_finished_part_runs_again(
    client: distributed.Client, small_model: Path, tmp_path: Path
) -> None:
    corpus = write_corpus(tmp_path / "corpus.txt", 24_000)
    out = tmp_path / "out"
    killed: list[str] = []

    def kill_a_busy_worker(record: dict) -> None:
        address = record["worker"]
        if killed or not client.processing().get(address):
            return
        pid = client.run(os.getpid, workers=[address])[address]
        os.kill(pid, signal.SIGKILL)  # it has finished a part and holds the next one
        killed.append(address)

    said: list[str] = []
    with PartWatcher(out) as watcher:
        summary = embed_corpus(
            small_model, corpus, out, client=client, partition_lines=1000, progress=False,
            log=said.append, on_partition=kill_a_busy_worker,
        )
    assert killed, "no worker was busy when a part completed"
    assert f"lost 1 worker during the run: {killed[0]}" in said
    assert_exact_result(out, reference(small_model, corpus), 24)
    assert summary.partitions == 24 and summary.reused == 0
    # Every part file was written once: the parts the killed worker had
    # finished were neither released late nor embedded again.
    assert sorted(watcher.seen) == [f"{i:05d}" for i in range(24)]
    assert {len(inodes) for inodes in watcher.seen.values()} == {1}


def committed(out: Path) -> list[Path]:
    return sorted(out.glob("_runs/*/_part-*.json"))


def test_a_killed_client_then_resume_reuses_its_parts_and_never_mixes_runs(
    client: distributed.Client, small_model: Path, tmp_path: Path
) -> None:
    corpus = write_corpus(tmp_path / "corpus.txt", 30_000)
    out = tmp_path / "out"
    before = cluster_state(client)
    command = [sys.executable, "-m", "corvanet", "embed", str(small_model), str(corpus), str(out),
               "--scheduler", client.scheduler.address, "--partition-lines", "500", "--no-progress"]
    first = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 120
    while len(committed(out)) < 5 and first.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    first.kill()
    first.wait()
    assert first.returncode == -signal.SIGKILL, "the first run ended before it could be killed"
    (old_run,) = [d.name for d in (out / "_runs").iterdir()]
    assert not (out / "_index.json").exists()

    computed: list[int] = []
    summary = embed_corpus(
        small_model, corpus, out, client=client, resume=True, on_partition=lambda r: computed.append(r["index"]), **QUIET
    )
    manifest = assert_exact_result(out, reference(small_model, corpus), 60)
    assert summary.run_id != old_run and manifest["run_id"] == summary.run_id
    # The killed run's committed parts were reused (its leftover tasks may
    # have committed more meanwhile), and only the rest computed.
    assert summary.reused >= 5
    assert len(computed) == 60 - summary.reused and len(set(computed)) == len(computed)
    # Its folder, and the plugin its client could not take off, are gone.
    assert not (out / "_runs").exists()
    assert settle(client, before) == before

    # A plain rerun (no --resume) into the folder computes everything again
    # under a new run id and replaces the result whole.
    again = embed_corpus(small_model, corpus, out, client=client, partition_lines=7000, **QUIET)
    assert again.reused == 0 and again.run_id != summary.run_id
    assert assert_exact_result(out, reference(small_model, corpus), 5)["run_id"] == again.run_id


def start_worker_without(model_dir: Path, client: distributed.Client) -> tuple[subprocess.Popen, str]:
    """A worker process that sees an empty folder where the model is: a
    private mount namespace with a tmpfs over it. Returns it and its address."""
    if shutil.which("unshare") is None or shutil.which("sh") is None:
        pytest.skip("no unshare or sh on PATH to hide the model from one worker")
    known = set(client.scheduler_info(n_workers=-1)["workers"])
    script = f"mount -t tmpfs tmpfs '{model_dir}' && exec \"$@\""
    worker = subprocess.Popen(
        ["unshare", "-m", "sh", "-c", script, "sh", sys.executable, "-m", "distributed.cli.dask_worker",
         client.scheduler.address, "--nthreads", "1", "--no-dashboard"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        new = set(client.scheduler_info(n_workers=-1)["workers"]) - known
        if new:
            return worker, new.pop()
        if worker.poll() is not None:
            pytest.skip("no private mount namespace here to hide the model from one worker")
        time.sleep(0.05)
    worker.kill()
    raise AssertionError("the worker without the model never joined")


@pytest.fixture
def one_worker():
    cluster, client = start_cluster(1)
    started: list[subprocess.Popen] = []
    yield client, started
    for worker in started:
        worker.send_signal(signal.SIGTERM)
    for worker in started:
        try:
            worker.wait(timeout=20)
        except subprocess.TimeoutExpired:
            worker.kill()
    client.close()
    cluster.close()


@pytest.mark.parametrize("when", ["at the start", "joining later"])
def test_a_worker_without_the_model_is_named_with_the_model_directory(
    one_worker, small_model: Path, tmp_path: Path, when: str
) -> None:
    client, started = one_worker
    model = write_small_model(tmp_path / "model")
    corpus = write_corpus(tmp_path / "corpus.txt", 6000)
    (good,) = client.scheduler_info()["workers"]
    bad: list[str] = []
    before = cluster_state(client)

    def add_bad_worker() -> None:
        worker, address = start_worker_without(model, client)
        started.append(worker)
        bad.append(address)

    def then_steer_to_it(record: dict) -> None:
        if not bad:
            client.run(pause, workers=[good])  # the rest can only go to the newcomer
            add_bad_worker()

    if when == "at the start":
        add_bad_worker()
    with pytest.raises(ModelUnavailable) as caught:
        embed_corpus(
            model, corpus, tmp_path / "out", client=client, partition_lines=200,
            on_partition=then_steer_to_it if when == "joining later" else None, **QUIET,
        )
    text = str(caught.value)
    assert text.startswith(f"worker {bad[0]} cannot load the model {model.resolve()}: ValueError: ")
    assert "model.safetensors" in text
    assert settle(client, before) == before
    assert not (tmp_path / "out" / "_index.json").exists()


@pytest.mark.serial  # measures peak memory
def test_a_workers_peak_memory_is_bounded_by_the_model_not_the_partition(tmp_path: Path) -> None:
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
    import make_static_model

    from hub_models import need_minilm

    model = make_static_model.make_static_model(need_minilm(), tmp_path / "minilm", "F32")
    import make_corpus

    corpus = make_corpus.write_corpus(tmp_path / "corpus.txt", 40_000, seed=2)
    table = (model / "model.safetensors").stat().st_size
    cluster, client = start_cluster(2)
    try:
        client.run(import_writers)
        base = client.run(resident_bytes)
        pids = client.run(os.getpid)
        # Two partitions of 20,000 lines: one whole partition tokenised at once
        # would need several hundred MB more than one chunk of a few thousand.
        embed_corpus(model, corpus, tmp_path / "out", client=client, partition_lines=20_000, **QUIET)
        peak = client.run(resident_bytes, "VmHWM")
        assert client.run(os.getpid) == pids  # no worker restarted
    finally:
        client.close()
        cluster.close()
    grown = {address: peak[address] - base[address] for address in base}
    print(f"table {table / 2**20:.0f} MiB; worker peak above its baseline: "
          + ", ".join(f"{g / 2**20:.0f} MiB" for g in grown.values()))
    for g in grown.values():
        assert g <= 2 * table + 64 * 2**20
