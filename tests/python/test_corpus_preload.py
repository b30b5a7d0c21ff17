"""The model loaded once per machine for a local cluster's workers: each
worker forked with it uses it, a model file cut or rewritten while the
workers hold it changes nothing they compute (no SIGBUS, no other vectors),
and the workers of a later cluster still get this process's environment."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from corpus_helpers import write_small_model
from helpers import starts_a_cluster

pytest.importorskip("distributed", reason="the test set installs dask[distributed]")
pytestmark = pytest.mark.not_emulated  # processes and files: the pooling is checked elsewhere

# In a fresh interpreter: the fork server, and so the preloaded model, is one
# per process.
CHILD = textwrap.dedent(
    """
    import sys
    from pathlib import Path
    import numpy as np
    from corpus_helpers import encode_on_worker, environment_variable, uses_preloaded_model, write_small_model
    from corvanet import TextModel
    from corvanet.corpus.cluster import DaskRunner
    from corvanet.corpus.manifest import model_sha256

    model, how = Path(sys.argv[1]), sys.argv[2]
    texts = ["the line is in a corpus", "a to be", "", "of the and"]
    want = TextModel(str(model)).encode(texts).view(np.uint32)
    if __name__ == "__main__":
        with DaskRunner(workers=2, log=lambda _: None).start(str(model), True) as runner:
            runner.prepare(str(model), True, "preload", model_sha256(model))
            print("preloaded", sorted(runner.client.run(uses_preloaded_model, runner.plugin).values()))
            table = model / "model.safetensors"
            if how == "cut":
                with open(table, "r+b") as f:
                    f.truncate(100)
            else:  # the same shape, other values, in place
                write_small_model(model, seed=1)
            got = runner.client.run(encode_on_worker, runner.plugin, texts)
            print("same", [np.array_equal(v.view(np.uint32), want) for _, v in sorted(got.items())])
            print("workers", len(runner.worker_addresses()))
        # The workers of a later cluster see this process's environment as it is now.
        import os
        os.environ["CORVANET_TEST_LATER"] = how
        with DaskRunner(workers=1, log=lambda _: None).start(str(model), True) as runner:
            print("environment", list(runner.client.run(environment_variable, "CORVANET_TEST_LATER").values()))
    """
)


@starts_a_cluster
@pytest.mark.parametrize("how", ["cut", "rewritten"])
def test_workers_share_the_preloaded_model_and_a_changed_file_changes_nothing(tmp_path: Path, how: str) -> None:
    model = write_small_model(tmp_path / "model")
    here = Path(__file__).resolve().parent
    run = subprocess.run(
        [sys.executable, "-c", CHILD, str(model), how], capture_output=True, text=True, timeout=240, cwd=here,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(here), os.environ.get("PYTHONPATH")]))},
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "preloaded [True, True]", "same [True, True]", "workers 2", f"environment [{how!r}]"
    ]
