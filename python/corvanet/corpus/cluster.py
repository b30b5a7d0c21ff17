"""The client's side of Dask: a LocalCluster of its own or a running cluster,
the model plugin put on every worker and taken off again, and the
partitions run as tasks whose futures are dropped as soon as each is done."""

from __future__ import annotations

import asyncio
import contextlib
import importlib.metadata
import json
import logging
import os
import signal
import socket
import statistics
import threading
import time
import warnings
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from pathlib import Path
from types import TracebackType
from typing import Any

from ..errors import ModelUnavailable, SchedulerUnreachable, Stalled
from .task import PartJob

DISTRIBUTION = "corvanet_py"
# What a worker of our own cluster imports, imported once by the fork server
# that starts them, while this process imports distributed itself: a worker
# then starts in a fraction of the second a fresh interpreter takes.
WORKER_PRELOAD = [
    "distributed",
    "corvanet.corpus.worker",
    "corvanet.text_model",
    "tokenizers",
    "pyarrow.parquet",
    "pyarrow.ipc",
    "corvanet.corpus.preload",  # last: loads the model named in the server's environment
]


# The environment the fork server was started with: its forks have that one,
# not this process's at the time of the fork.
_server_environment: dict[str, str] | None = None


def _start_fork_server(model_dir: str | None = None, normalize: bool = True) -> None:
    """Starts multiprocessing's fork server with the workers' modules and,
    given one, the model (once per process). It is a fresh, single-threaded
    process, so its forks are as safe as spawned processes."""
    global _server_environment
    if _server_environment is not None:
        return
    import multiprocessing
    import multiprocessing.forkserver

    from .preload import ENVIRONMENT

    _server_environment = dict(os.environ)
    multiprocessing.get_context("forkserver").set_forkserver_preload(WORKER_PRELOAD)
    if model_dir is not None:
        os.environ[ENVIRONMENT] = json.dumps({"model_dir": model_dir, "normalize": normalize})
    try:
        multiprocessing.forkserver.ensure_running()
    finally:
        if ENVIRONMENT in _server_environment:
            os.environ[ENVIRONMENT] = _server_environment[ENVIRONMENT]
        else:
            os.environ.pop(ENVIRONMENT, None)


def _fork_server_fits() -> bool:
    """Whether workers forked from the server get this process's environment."""
    return _server_environment == dict(os.environ)
# A scheduler that does not answer within this many seconds is given up.
CONNECT_TIMEOUT = 20.0
# A partition that reports no progress for STALL_FACTOR times the median time
# of the partitions done so far, and at least STALL_SECONDS, is stalled: its
# worker is hung (stopped, or stuck on a file system). CORVANET_STALL_SECONDS
# sets the floor (tests wait seconds, not a minute).
STALL_FACTOR = 10
STALL_SECONDS = 60.0
PROGRESS_TOPIC = "corvanet-progress"
# A finished task's result is fetched from its worker within this many seconds.
RESULT_SECONDS = 10.0


def stall_floor() -> float:
    text = os.environ.get("CORVANET_STALL_SECONDS")
    try:
        return float(text) if text else STALL_SECONDS
    except ValueError:
        return STALL_SECONDS


async def _identity(address: str, timeout: float) -> Any:
    from distributed.core import rpc

    remote = rpc(address, timeout=timeout)
    try:
        return await asyncio.wait_for(remote.identity(), timeout)
    finally:
        with contextlib.suppress(Exception):
            await remote.close_rpc()


def reach_scheduler(address: str, timeout: float) -> None:
    """Fails fast, naming the address, where Client() would retry a refused
    port for its whole timeout or wait for ever on a peer that accepts and
    never answers: a plain connection first, then Dask's own greeting, both
    within `timeout` seconds."""
    from distributed.comm import parse_address
    from distributed.comm.addressing import parse_host_port

    start = time.monotonic()
    scheme, location = parse_address(address)
    if scheme in ("tcp", "tls"):
        try:
            host, port = parse_host_port(location)
            socket.create_connection((host, port), timeout=timeout).close()
        except OSError as e:
            raise SchedulerUnreachable(f"no Dask scheduler at {address}: {e.strerror or e}") from None
    left = max(timeout - (time.monotonic() - start), 0.1)
    try:
        asyncio.run(_identity(address, left))
    except (asyncio.TimeoutError, TimeoutError):
        raise SchedulerUnreachable(
            f"no Dask scheduler answers at {address} within {timeout:g} s (--connect-timeout)"
        ) from None
    except OSError as e:
        raise SchedulerUnreachable(f"no Dask scheduler at {address}: {e}") from None


def _quiet_logs() -> None:
    logging.getLogger("distributed").setLevel(logging.CRITICAL)


def _worker_plugin_names(dask_scheduler: Any = None) -> list[str]:
    return sorted(dask_scheduler.worker_plugins)


def plugin_name(run_id: str) -> str:
    return f"corvanet-{run_id}"


class DaskRunner:
    """Runs part jobs on Dask. With `scheduler` or `client` it uses a running
    cluster and leaves it as it found it; otherwise it starts a LocalCluster
    of `workers` single-threaded processes and closes it at the end."""

    def __init__(
        self,
        *,
        workers: int | None = None,
        scheduler: str | None = None,
        client: Any = None,
        log: Callable[[str], None] = print,
        connect_timeout: float = CONNECT_TIMEOUT,
        stall_seconds: float | None = None,
    ) -> None:
        self.workers = workers
        self.scheduler = scheduler
        self.client = client
        self.log = log
        self.connect_timeout = connect_timeout
        self.stall_seconds = stall_floor() if stall_seconds is None else stall_seconds
        self.pids: dict[str, int] = {}
        self.own_client = client is None
        self.cluster: Any = None
        self.plugin: str | None = None
        self.started_with: set[str] = set()
        self._starting: tuple[ThreadPoolExecutor, Future[None]] | None = None  # the thread starting it

    def start(self, model_dir: str | None = None, normalize: bool = True) -> DaskRunner:
        """Begins connecting to, or starting, the cluster on a thread of its
        own: a cluster's processes take about a second to start, which the
        caller spends loading its model and hashing its files. A cluster of
        our own gets `model_dir` loaded once, in the server its workers are
        forked from. Entering (or prepare) waits for it; close() after
        start() is always safe."""
        if self._starting is None and self.client is None:
            if self.scheduler is None:
                _start_fork_server(model_dir, normalize)
            thread = ThreadPoolExecutor(max_workers=1, thread_name_prefix="corvanet-cluster")
            self._starting = (thread, thread.submit(self._connect))
        return self

    def _wait_started(self) -> None:
        if self._starting is not None:
            (thread, started), self._starting = self._starting, None
            try:
                started.result()
            finally:
                thread.shutdown(wait=True)

    def __enter__(self) -> DaskRunner:
        if self._starting is None and self.client is None:
            self._connect()
        self._wait_started()
        return self

    def _connect(self) -> None:
        from distributed import Client, LocalCluster

        if self.scheduler is not None:
            self.log(f"connecting to the Dask scheduler at {self.scheduler}")
            reach_scheduler(self.scheduler, self.connect_timeout)
            self.client = Client(self.scheduler, timeout=self.connect_timeout)
            return
        self.log(f"starting a local Dask cluster of {self.workers} worker processes")
        import dask
        import distributed.utils

        _start_fork_server()
        # The fork server runs with the workers' modules already; distributed
        # would otherwise import its optional packages (pandas among them)
        # here to preload them, for a server that has started.
        if hasattr(distributed.utils, "_forkserver_preload_set"):
            distributed.utils._forkserver_preload_set = True
        # Only the workers started now are forked from it: one that a nanny
        # restarts later is spawned, as distributed does by default; and all
        # are spawned once this process's environment is not the server's.
        method = "forkserver" if _fork_server_fits() else dask.config.get("distributed.worker.multiprocessing-method")
        with warnings.catch_warnings(), dask.config.set({"distributed.worker.multiprocessing-method": method}):
            # Without a dashboard the scheduler still serves its health
            # page, on another port when 8787 is taken, and says so.
            warnings.filterwarnings("ignore", message="Port .* is already in use")
            # Our own cluster's failures reach the user as this command's
            # errors, and lost workers are reported at the end, so the
            # workers' own logs would only say it again.
            self.cluster = LocalCluster(
                n_workers=self.workers,
                threads_per_worker=1,
                processes=True,
                dashboard_address=None,
                silence_logs=logging.CRITICAL,
            )
        self.client = Client(self.cluster)
        # Our own workers, which a hung one may be killed among.
        self.pids = self.client.run(os.getpid)

    def __exit__(
        self, kind: type[BaseException] | None, value: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self.close()

    @property
    def address(self) -> str:
        return str(self.client.scheduler.address)

    def worker_addresses(self) -> list[str]:
        return sorted(self.client.scheduler_info(n_workers=-1)["workers"])

    def prepare(self, model_dir: str, normalize: bool, run_id: str, model_sha256: str | None = None) -> int:
        """Puts the model on every worker, present and future; fails naming
        each worker that cannot embed. Returns the number of workers. With
        the model files' hash, a worker forked with the model preloaded
        takes that one."""
        from .worker import ModelPlugin, plugin_problem

        self.started_with = set(self.worker_addresses())
        if not self.started_with:
            raise RuntimeError(f"the Dask cluster at {self.address} has no workers")
        # Every worker must run this very package: a task is only a reference
        # to its code, and different code could give different bits.
        here = importlib.metadata.version(DISTRIBUTION)
        versions = self.client.run(importlib.metadata.version, DISTRIBUTION, on_error="return")
        wrong = []
        for address, version in sorted(versions.items()):
            if isinstance(version, BaseException):
                wrong.append(f"worker {address} cannot import {DISTRIBUTION}: {type(version).__name__}: {version}")
            elif version != here:
                wrong.append(f"worker {address} has {DISTRIBUTION} {version}, this process {here}")
        if wrong:
            raise RuntimeError("; ".join(wrong) + f" (install {DISTRIBUTION} {here} on every worker)")
        self.plugin = plugin_name(run_id)
        # Ctrl-C reaches the whole process group: our own workers ignore it,
        # so only this process hears it and says so once (workers of a
        # shared cluster are left as they are).
        plugin = ModelPlugin(model_dir, normalize, model_sha256, ignore_interrupts=self.cluster is not None)
        self.client.register_plugin(plugin, name=self.plugin)
        problems = self.client.run(plugin_problem, self.plugin, on_error="return")
        found = [
            str(p) if isinstance(p, BaseException) else p for _, p in sorted(problems.items()) if p is not None
        ]
        if found:
            raise ModelUnavailable("; ".join(found))
        return len(problems)

    def remove_plugins_of(self, run_ids: Iterable[str]) -> list[str]:
        """Takes off the plugins that runs which died left behind (a killed
        client cannot take its own off); returns their names."""
        stale = {plugin_name(r) for r in run_ids}
        if not stale:
            return []
        found = sorted(stale & set(self.client.run_on_scheduler(_worker_plugin_names)))
        for name in found:
            with contextlib.suppress(Exception):
                self.client.unregister_worker_plugin(name)
        return found

    def run(self, jobs: Iterable[PartJob], run_id: str) -> Iterator[dict[str, Any]]:
        """Each job's record as it completes. Each future is released once its
        part is committed, so a worker lost later makes no finished part run
        again. On an error the rest are cancelled and the error is raised.
        A partition without progress for the stall time is taken from its
        worker: on our own cluster the hung worker process is killed (Dask
        runs the partition again elsewhere); on a shared one the run fails
        naming the worker."""
        from distributed import as_completed

        from .worker import embed_part_on_worker

        parts: dict[Any, Any] = {}
        folders: dict[Any, str] = {}
        futures = []
        try:
            # Jobs may come while the corpus is still being planned: each is
            # submitted as it comes, so the first partitions start at once.
            for job in jobs:
                # One name for the run's tasks makes them one group, which the
                # scheduler queues and hands out as workers free up.
                key = (f"corvanet-{run_id}", job.part.index)
                parts[key] = job.part
                folders[key] = job.run_dir
                futures.append(self.client.submit(embed_part_on_worker, job, key=key, pure=False))
        except BaseException:
            with contextlib.suppress(Exception):
                self.client.cancel(futures)
            raise
        pending = as_completed(futures)
        del futures
        watch = StallWatch(self, parts, run_id)
        try:
            while not pending.is_empty():
                if not pending.has_ready():
                    time.sleep(0.02)
                    watch.check()
                    continue
                for future in pending.next_batch(block=False):
                    try:
                        record = self._result(future, folders[future.key], watch)
                    except Exception as e:
                        part = parts[future.key]
                        e.add_note(
                            f"while embedding partition {part.index} (lines {part.first_line:,} to "
                            f"{part.first_line + part.lines - 1:,})"
                        )
                        raise
                    finally:
                        future.release()
                        del future
                    watch.done(record)
                    yield record
        finally:
            rest = [*pending.futures, *pending.queue.queue]
            pending.clear()
            if rest:
                with contextlib.suppress(Exception):
                    self.client.cancel(rest)

    def _result(self, future: Any, run_dir: str, watch: StallWatch) -> dict[str, Any]:
        """A finished task's record. Its result lives on the worker that ran
        it; a worker that hung since would hold it for ever, so after a
        while the record is read from the run folder, where it was
        committed (the watch then deals with the worker)."""
        try:
            return dict(future.result(timeout=min(RESULT_SECONDS, watch.deadline())))
        except TimeoutError:
            if future.status != "finished":
                raise
        from .._files import read_json
        from .runs import part_record_name

        record = read_json(Path(run_dir) / part_record_name(future.key[1]))
        if record is None:
            raise RuntimeError(f"partition {future.key[1]} finished, but neither its result nor its record can be read")
        return {**record, "worker": "?", "seconds": 0.0, "again": True}

    def close(self) -> None:
        """Takes the plugin off every worker, then closes what it started."""
        with contextlib.suppress(Exception):
            self._wait_started()
        if self.client is None:
            if self.cluster is not None:
                self.cluster.close()
                self.cluster = None
            return
        with contextlib.suppress(Exception):
            lost = sorted(self.started_with - set(self.worker_addresses()))
            if lost:
                self.log(f"lost {len(lost)} worker{'s' * (len(lost) > 1)} during the run: {', '.join(lost)}")
        if self.plugin is not None and self.cluster is None:
            # A cluster of our own goes with its plugin; a shared one is left
            # as it was found. Bounded: a hung worker would never answer.
            if not _bounded(self.client.unregister_worker_plugin, self.plugin):
                self.log(f"the model plugin {self.plugin} could not be taken off every worker within "
                         f"{CLEANUP_SECONDS:g} s (a worker does not answer)")
        self.plugin = None
        if self.cluster is not None:
            # Workers that outlive the scheduler by a heartbeat log a traceback
            # about it; at this point that is noise, so our own cluster keeps
            # quiet (a shared one is left alone).
            _bounded(self.client.run, _quiet_logs)
            _quiet_logs()
        if self.own_client:
            self.client.close()
        if self.cluster is not None:
            self.cluster.close()
            self.cluster = None
        self.client = None


CLEANUP_SECONDS = 5.0


def _bounded(call: Callable[..., Any], *args: Any) -> bool:
    """Runs call(*args) for at most CLEANUP_SECONDS; False if it failed or is still waiting."""
    outcome: list[bool] = []

    def run() -> None:
        try:
            call(*args)
            outcome.append(True)
        except Exception:
            outcome.append(False)

    thread = threading.Thread(target=run, daemon=True, name="corvanet-cleanup")
    thread.start()
    thread.join(CLEANUP_SECONDS)
    return bool(outcome and outcome[0])


class StallWatch:
    """Follows each running partition's progress (the chunks its task reports)
    and acts on one that has made none for the stall time."""

    CHECK_EVERY = 0.5

    def __init__(self, runner: DaskRunner, parts: dict[Any, Any], run_id: str) -> None:
        self.runner = runner
        self.parts = parts
        self.topic = f"{PROGRESS_TOPIC}-{run_id}"
        self.durations: list[float] = []
        self.seen: dict[Any, tuple[str, float, float]] = {}  # key -> (worker, last progress, its latest event)
        self.next_check = time.monotonic() + self.CHECK_EVERY
        self.killed: set[str] = set()

    def deadline(self) -> float:
        median = statistics.median(self.durations) if self.durations else 0.0
        return max(self.runner.stall_seconds, STALL_FACTOR * median)

    def done(self, record: dict[str, Any]) -> None:
        if not record.get("again"):
            self.durations.append(float(record.get("seconds", 0.0)))

    def check(self) -> None:
        now = time.monotonic()
        if now < self.next_check:
            return
        self.next_check = now + self.CHECK_EVERY
        client = self.runner.client
        try:
            processing = client.processing()
            events = client.get_events(self.topic)
        except Exception:
            return
        latest: dict[int, float] = {}
        for stamp, message in events:
            if isinstance(message, dict) and isinstance(message.get("index"), int):
                latest[message["index"]] = max(latest.get(message["index"], 0.0), stamp)
        running = {}
        for worker, keys in processing.items():
            if worker in self.killed:
                continue  # until the scheduler sees it gone and hands its tasks on
            for key in keys:
                if key in self.parts:
                    running[key] = worker
        for key in list(self.seen):
            if key not in running:
                del self.seen[key]
        limit = self.deadline()
        for key, worker in running.items():
            if worker in self.killed:
                continue
            count = latest.get(self.parts[key].index, 0.0)
            was = self.seen.get(key)
            if was is None or was[0] != worker or was[2] != count:
                self.seen[key] = (worker, now, count)
            elif now - was[1] > limit:
                self.stalled(key, worker, now - was[1])
                self.seen.pop(key, None)

    def stalled(self, key: Any, worker: str, idle: float) -> None:
        part = self.parts[key]
        what = (f"partition {part.index} (lines {part.first_line:,} to {part.first_line + part.lines - 1:,}) made "
                f"no progress on worker {worker} for {idle:.0f} s")
        pid = self.runner.pids.get(worker)
        if pid is not None and worker not in self.killed:
            # Our own worker: a hung process is killed; Dask runs its
            # partition again on another worker (the nanny starts a new one).
            self.runner.log(f"{what}: killing that worker (pid {pid}); the partition runs again elsewhere")
            self.killed.add(worker)
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
            return
        raise Stalled(f"{what} (stall time: {STALL_FACTOR}x the median partition time, at least "
                      f"{self.runner.stall_seconds:g} s); committed parts are kept for --resume")
