"""`corvanet embed --precision`: every output format holds the vectors
TextModel.encode(lines, precision=...) gives, and the manifest says what
they are."""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("tokenizers", reason="the test sets install tokenizers")
pytest.importorskip("pyarrow", reason="the corpus extra installs pyarrow")

import corvanet  # noqa: E402
from corpus_helpers import write_small_model  # noqa: E402
from corvanet.cli import main  # noqa: E402
from corvanet.corpus import embed_corpus  # noqa: E402

pytestmark = pytest.mark.not_emulated

LINES = ["the cat is in the hat", "", "a b c", "to be, or not to be", "it is 42!", "and that"] * 7


def read_parts(out: Path, fmt: str) -> np.ndarray:
    manifest = json.loads((out / "_index.json").read_text())
    arrays = []
    for entry in manifest["partitions"]:
        path = out / entry["file"]
        if fmt == "npy":
            arrays.append(np.load(path))
        else:
            import pyarrow.ipc
            import pyarrow.parquet as pq

            table = pq.read_table(path) if fmt == "parquet" else pyarrow.ipc.open_file(path).read_all()
            column = table.column("embedding").combine_chunks()
            arrays.append(column.flatten().to_numpy().reshape(len(column), -1))
    return np.concatenate(arrays)


@pytest.mark.parametrize("precision", ["float32", "float16", "int8", "uint8", "binary", "ubinary"])
@pytest.mark.parametrize("fmt", ["npy", "parquet", "arrow"])
def test_every_format_holds_the_precision(tmp_path: Path, precision: str, fmt: str) -> None:
    model_dir = write_small_model(tmp_path / "model", width=20)
    corpus = tmp_path / "corpus.txt"
    corpus.write_text("\n".join(LINES) + "\n")
    out = tmp_path / "out"
    embed_corpus(model_dir, corpus, out, workers=0, format=fmt, partition_lines=10, precision=precision,
                 progress=False, log=lambda _: None)
    want = corvanet.TextModel(model_dir).encode(LINES, precision=precision)
    got = read_parts(out, fmt)
    assert got.dtype == want.dtype and got.tobytes() == want.tobytes()
    embedding = json.loads((out / "_index.json").read_text())["embedding"]
    assert embedding["width"] == want.shape[1] and embedding["dtype"] == str(want.dtype)
    if precision == "float32":
        assert embedding == {"width": 20, "dtype": "float32"}
    else:
        assert embedding["precision"] == precision and embedding["dimensions"] == 20


def test_check_is_refused_with_a_precision(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    model_dir = write_small_model(tmp_path / "model")
    corpus = tmp_path / "corpus.txt"
    corpus.write_text("a\n")
    assert main(["embed", str(model_dir), str(corpus), str(tmp_path / "out"), "--workers", "0",
                 "--precision", "binary", "--check"]) == 2
    assert capsys.readouterr().err == "error: --check compares float32 vectors; it cannot be used with --precision\n"
    assert not (tmp_path / "out").exists()
