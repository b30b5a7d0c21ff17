"""Fixtures that write small model directories with the safetensors library."""

import pathlib

import numpy as np
import pytest
from safetensors.numpy import save_file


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
