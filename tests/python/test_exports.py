"""Each installed shared object exports its initialisation entry alone."""

import importlib
import shutil
import subprocess

import pytest


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm (binutils)")
@pytest.mark.parametrize("name", ["corvanet_py", "corvanet_batch", "corvanet_text"])
def test_only_the_init_function_is_exported(name):
    done = subprocess.run(["nm", "-D", "--defined-only", importlib.import_module(name).__file__],
                          capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in done.stdout.splitlines() if line.strip()]
    assert symbols == [f"PyInit_{name}"]
