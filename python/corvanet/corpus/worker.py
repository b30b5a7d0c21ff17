"""The Dask worker's side: the plugin that gives each worker process its own
model, and the task that embeds one partition with it."""

from __future__ import annotations

import contextlib
import os
import signal
import time
from typing import Any

from distributed import WorkerPlugin, get_worker

from .errors import ModelUnavailable
from .task import PartJob, embed_part


class ModelPlugin(WorkerPlugin):
    """Loads the model once in each worker process, when the worker joins
    (models cannot be pickled, so none is ever sent), or takes the one the
    worker was forked with (corpus.preload). A failure is kept, not raised:
    the worker's tasks then report it with the worker's address."""

    def __init__(
        self, model_dir: str, normalize: bool, model_sha256: str | None = None, ignore_interrupts: bool = False
    ) -> None:
        self.model_dir = model_dir
        self.normalize = normalize
        self.model_sha256 = model_sha256
        self.ignore_interrupts = ignore_interrupts
        self.model: Any = None
        self.error: str | None = None
        self.address = "?"

    def setup(self, worker: Any) -> None:
        # One worker is one process on one core: a tokenizer's own threads
        # would only compete with the other workers.
        os.environ["TOKENIZERS_PARALLELISM"] = "false"
        # Beyond a file-size limit, write(2) then fails with EFBIG, which
        # becomes an OSError, instead of the signal killing the worker.
        with contextlib.suppress(ValueError, OSError):
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            if self.ignore_interrupts:
                signal.signal(signal.SIGINT, signal.SIG_IGN)
        self.address = worker.address
        try:
            from .. import TextModel
            from .preload import take

            self.model = take(self.model_dir, self.normalize, self.model_sha256) or TextModel(
                self.model_dir, normalize=self.normalize
            )
        except Exception as e:
            self.error = f"{type(e).__name__}: {e}"

    def teardown(self, worker: Any) -> None:
        self.model = None

    def problem(self) -> str | None:
        if self.model is not None:
            return None
        return f"worker {self.address} cannot load the model {self.model_dir}: {self.error or 'not loaded'}"


def plugin_problem(name: str, dask_worker: Any = None) -> str | None:
    """Runs on every worker (Client.run) at the start: why it cannot embed, or None."""
    worker = dask_worker
    plugin: Any = worker.plugins.get(name)
    if plugin is None:
        return f"worker {worker.address} has no model plugin {name}"
    return plugin.problem()


def embed_part_on_worker(job: PartJob) -> dict[str, Any]:
    """The Dask task: the worker's own model, then embed_part."""
    worker = get_worker()
    plugin: Any = worker.plugins.get(job.plugin)
    if plugin is None:
        raise ModelUnavailable(f"worker {worker.address} has no model loaded for {job.model_dir}")
    problem = plugin.problem()
    if problem is not None:
        raise ModelUnavailable(problem)
    topic = f"corvanet-progress-{job.run_id}" if getattr(job, "run_id", "") else ""
    last = [0.0]

    def progress(lines: int) -> None:
        # At most a few a second: the run's watch only needs a sign of life.
        now = time.monotonic()
        if topic and now - last[0] >= 0.2:
            last[0] = now
            with contextlib.suppress(Exception):
                worker.log_event(topic, {"index": job.part.index})

    try:
        return embed_part(plugin.model, job, worker.address, on_chunk=progress)
    except Exception as e:
        e.add_note(f"on worker {worker.address}")
        raise
