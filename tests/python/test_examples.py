"""The examples at scale: help-text search ranks the obvious answer near the
top, and the corpus example (the `corvanet embed` command) embeds and checks
a corpus exactly on a real model."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))
import make_static_model  # noqa: E402
from hub_models import need_minilm  # noqa: E402


@pytest.fixture(scope="module")
def minilm(tmp_path_factory: pytest.TempPathFactory) -> Path:
    pytest.importorskip("tokenizers", reason="the test set installs tokenizers")
    return make_static_model.make_static_model(need_minilm(), tmp_path_factory.mktemp("minilm"), "F32")


# ---- search -----------------------------------------------------------------

SEARCHES = [
    ("how do I open a file", {"builtin open"}),
    ("what does yield do", {"topic yield"}),
    ("how do I catch an exception", {"topic exceptions", "topic try"}),
    ("sort a list", {"builtin sorted", "topic lists"}),
    ("absolute value of a number", {"builtin abs"}),
]


def test_search_ranks_an_obvious_help_text_in_the_top_three(minilm: Path) -> None:
    pytest.importorskip("usearch", reason="the test set installs usearch")
    import search

    searcher = search.HelpSearch(minilm)
    misses = {}
    for query, right in SEARCHES:
        found = searcher.search(query)
        cosines = [c for _, c in found]
        assert len(found) == 3 and cosines == sorted(cosines, reverse=True) and all(-1 <= c <= 1 for c in cosines)
        if not right & {name for name, _ in found}:
            misses[query] = found
    assert not misses


def test_search_prints_a_table_for_each_query(minilm: Path, capsys: pytest.CaptureFixture[str]) -> None:
    pytest.importorskip("usearch", reason="the test set installs usearch")
    import search

    assert search.main([str(minilm), "what does yield do"]) == 0
    rows = [line.split() for line in capsys.readouterr().out.splitlines()[2:]]
    assert [r[-4] for r in rows] == ["1", "2", "3"]
    assert rows[0][-2:] == ["topic", "yield"]


# ---- the corpus run ---------------------------------------------------------


# Under qemu-user, Dask's nanny dies starting its worker (an assertion in
# qemu's own plugin hook), so the cluster runs in the native stages only; the
# pooling it does is the same as the in-process tests check emulated.
@pytest.mark.not_emulated
def test_the_corpus_example_runs_the_command_on_a_real_model(minilm: Path, tmp_path: Path) -> None:
    pytest.importorskip("distributed", reason="the test set installs dask[distributed]")
    pytest.importorskip("pyarrow", reason="the test set installs pyarrow")
    import make_corpus

    corpus = make_corpus.write_corpus(tmp_path / "corpus.txt", 2_500, seed=1)
    with open(corpus, "a", encoding="utf-8") as f:
        f.write("\n")  # an empty document: a row of zeros, counted
    out = tmp_path / "out"
    run = subprocess.run(
        [sys.executable, str(EXAMPLES / "embed_corpus.py"), str(minilm), str(corpus), str(out),
         "--workers", "2", "--partition-lines", "600", "--check", "--no-progress"],
        capture_output=True, text=True, timeout=600, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
    )
    assert run.returncode == 0, run.stderr[-3000:]
    lines = run.stdout.splitlines()
    assert lines[-1] == "check: 2501 vectors identical"
    assert lines[-3].startswith("embedded 2,501 documents (1 empty) in ")

    index = json.loads((out / "_index.json").read_text())
    ranges = [(p["first_line"], p["lines"]) for p in index["partitions"]]
    assert ranges == [(0, 600), (600, 600), (1200, 600), (1800, 600), (2400, 101)]
    assert (index["embedding"]["width"], index["model"]["table_dtype"]) == (384, "F32")
    import pyarrow.parquet as pq

    table = pq.read_table(out)  # OUT_DIR itself is the dataset
    vectors = np.asarray(table.column("embedding").combine_chunks().flatten()).reshape(-1, 384)
    assert table.column("line").to_pylist() == list(range(2501))
    assert not vectors[-1].any() and np.isfinite(vectors).all()
    assert np.allclose(np.linalg.norm(vectors[:-1], axis=1), 1, atol=1e-5)
