"""The client's side of Dask: a LocalCluster of its own or a running cluster,
the model plugin put on every worker and taken off again, and the
partitions run as tasks whose futures are dropped as soon as each is done."""

from __future__ import annotations

import contextlib
import importlib.metadata
import json
import logging
import os
import warnings
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from types import TracebackType
from typing import Any

from .task import ModelUnavailable, PartJob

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
    ) -> None:
        self.workers = workers
        self.scheduler = scheduler
        self.client = client
        self.log = log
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
            self.client = Client(self.scheduler)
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
        self.client.register_plugin(ModelPlugin(model_dir, normalize, model_sha256), name=self.plugin)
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
        again. On an error the rest are cancelled and the error is raised."""
        from distributed import as_completed

        from .worker import embed_part_on_worker

        parts: dict[Any, Any] = {}
        futures = []
        for job in jobs:
            # One name for the run's tasks makes them one group, which the
            # scheduler queues and hands out as workers free up.
            key = (f"corvanet-{run_id}", job.part.index)
            parts[key] = job.part
            futures.append(self.client.submit(embed_part_on_worker, job, key=key, pure=False))
        pending = as_completed(futures)
        del futures
        try:
            for future in pending:
                try:
                    record = future.result()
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
                yield record
        finally:
            rest = [*pending.futures, *pending.queue.queue]
            pending.clear()
            if rest:
                with contextlib.suppress(Exception):
                    self.client.cancel(rest)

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
            # as it was found.
            with contextlib.suppress(Exception):
                self.client.unregister_worker_plugin(self.plugin)
        self.plugin = None
        if self.cluster is not None:
            # Workers that outlive the scheduler by a heartbeat log a traceback
            # about it; at this point that is noise, so our own cluster keeps
            # quiet (a shared one is left alone).
            with contextlib.suppress(Exception):
                self.client.run(_quiet_logs)
            _quiet_logs()
        if self.own_client:
            self.client.close()
        if self.cluster is not None:
            self.cluster.close()
            self.cluster = None
        self.client = None
