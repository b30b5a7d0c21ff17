"""Fixtures that write small model directories with the safetensors library,
and the not_emulated marker."""

import os
import pathlib

import numpy as np
import pytest
from safetensors.numpy import save_file


# The test command's emulated-processor stages set CORVANET_EMULATED=1. Tests
# that exercise no processor path only cost time there (type checks, long
# fuzz runs, memory limits): mark them not_emulated.
EMULATED = os.environ.get("CORVANET_EMULATED") == "1"


def pytest_configure(config):
    config.addinivalue_line("markers", "not_emulated: left out under an emulated processor")
    # The test command runs the files of a suite side by side, then these
    # alone: they measure memory under a limit, time or processes, which
    # neighbours would disturb.
    config.addinivalue_line("markers", "serial: run after the others, one at a time")


def pytest_collection_modifyitems(config, items):
    if not EMULATED:
        return
    skip = pytest.mark.skip(reason="left out under an emulated processor")
    for item in items:
        if item.get_closest_marker("not_emulated") is not None:
            item.add_marker(skip)


@pytest.fixture
def write_model(tmp_path: pathlib.Path):
    """write_model(array, name="model") -> directory holding model.safetensors."""

    def write(array: np.ndarray, name: str = "model") -> pathlib.Path:
        directory = tmp_path / name
        directory.mkdir(exist_ok=True)
        save_file({"embeddings": np.ascontiguousarray(array)}, str(directory / "model.safetensors"))
        return directory

    return write


@pytest.fixture
def rows() -> np.ndarray:
    """Six F32 rows of width three, every element distinct."""
    return (np.arange(18, dtype=np.float32).reshape(6, 3) - 4.5) / np.float32(3)


@pytest.fixture
def model_dir(write_model, rows) -> pathlib.Path:
    return write_model(rows)


@pytest.fixture
def model(model_dir):
    import corvanet_py

    return corvanet_py.StaticEmbedding(str(model_dir), normalize=False)
