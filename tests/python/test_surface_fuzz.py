"""Random call shapes and hostile objects against the constructor and
embed_tokens, in child processes so that a crash shows as a signal (see
surface_fuzz_worker.py for what is drawn and what is asserted).

The run is bounded and seeded, so every run draws the same calls.
CORVANET_FUZZ_CALLS sets the calls per child for a longer campaign."""

import json
import os
import pathlib
import signal
import subprocess
import sys

import pytest

from cgroup import child_environment, memory_limited

# serial: children under a cgroup memory limit, for a set time
pytestmark = pytest.mark.serial

HERE = pathlib.Path(__file__).parent
SANITIZED = os.environ.get("CORVANET_SANITIZED") == "1"
CALLS = int(os.environ.get("CORVANET_FUZZ_CALLS", 1500 if SANITIZED else 12000))
SEEDS = [0, 1000]  # one child each, run side by side


# A cgroup's memory limit for one more child: the kernel kills a process
# that passes it, so a size that escaped judgement shows as SIGKILL.
CGROUP_LIMIT = 1 << 30


def fuzz(model_dir, tmp_path, seeds, calls, enter=None):
    return [subprocess.Popen([sys.executable, str(HERE / "surface_fuzz_worker.py"), str(model_dir),
                              str(seed), str(calls)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                             text=True, cwd=tmp_path,  # hypothesis keeps a directory there
                             preexec_fn=enter, env=child_environment() if enter else None)
            for seed in seeds]


# A minute natively; the emulated stages run the same calls far slower and
# add nothing the native runs do not check.
@pytest.mark.not_emulated
@pytest.mark.parametrize("limit", ["none", "cgroup"])
def test_surface_fuzz(model_dir, tmp_path, limit):
    if limit == "cgroup":
        with memory_limited(CGROUP_LIMIT) as enter:
            check(fuzz(model_dir, tmp_path, [2000], CALLS // 2, enter), [2000], CALLS // 2)
    else:
        check(fuzz(model_dir, tmp_path, SEEDS, CALLS), SEEDS, CALLS)


def check(children, seeds, calls):
    for seed, child in zip(seeds, children):
        out, err = child.communicate(timeout=1800)
        # InternalFailure's notice on stderr is expected; anything else is not.
        err = "\n".join(line for line in err.splitlines() if not line.startswith("corvanet_py: internal failure"))
        status = signal.Signals(-child.returncode).name if child.returncode < 0 else child.returncode
        assert child.returncode == 0, (seed, status, err[-4000:])
        summary = json.loads(out.splitlines()[-1])
        assert summary["calls"] >= calls
        # The draws reach past binding: results, conversions that fail and
        # exceptions of the hostile objects all occur.
        for kind in ("ok", "TypeError", "OverflowError", "RuntimeError", "Boom"):
            assert summary.get(kind, 0) > 0, (kind, summary)
