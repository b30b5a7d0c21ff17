"""The installed shared object exports the initialisation entry alone."""

import shutil
import subprocess

import pytest

import corvanet_py


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm (binutils)")
def test_only_the_init_function_is_exported():
    done = subprocess.run(["nm", "-D", "--defined-only", corvanet_py.__file__],
                          capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in done.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_corvanet_py"]
