"""The examples at scale: help-text search ranks the obvious answer near the
top, and the Dask corpus run cuts, embeds and checks a corpus exactly."""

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


@pytest.fixture(scope="module")
def minilm(tmp_path_factory: pytest.TempPathFactory) -> Path:
    pytest.importorskip("tokenizers", reason="the test set installs tokenizers")
    try:
        checkpoint = make_static_model.find_checkpoint()
    except FileNotFoundError as e:
        pytest.skip(str(e))
    return make_static_model.make_static_model(checkpoint, tmp_path_factory.mktemp("minilm"), "F32")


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

@pytest.fixture
def corpus_module():
    pytest.importorskip("distributed", reason="the test set installs dask[distributed]")
    pytest.importorskip("corvanet_batch")
    import embed_corpus as module

    return module


PARTITION_CASES = [
    (b"", 2),
    (b"one\n", 1),
    (b"one\ntwo\nthree\nfour\n", 2),  # an exact multiple
    (b"one\ntwo\nthree\nfour\nfive", 2),  # no line end at the close
    (b"\n\n\nx\n", 3),  # empty documents count
    (b"caf\xc3\xa9\r\nna\xefve\r\n", 1),  # CRLF, and a byte that is not UTF-8
    (b"a\nbb\nccc\ndddd\neeeee\nf\ng\nh\n", 3),
]


@pytest.mark.parametrize(("data", "size"), PARTITION_CASES)
@pytest.mark.parametrize("block", [3, 1 << 24])  # line ends found across scan blocks, or in one
def test_partitions_cover_every_line_once_in_order(
    corpus_module, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, data: bytes, size: int, block: int
) -> None:
    monkeypatch.setattr(corpus_module, "SCAN_BLOCK", block)
    corpus = tmp_path / "corpus.txt"
    corpus.write_bytes(data)
    parts = corpus_module.plan_partitions(corpus, size)
    want = data.decode("utf-8", errors="replace").split("\n")
    if data.endswith(b"\n") or not data:
        want.pop()
    want = [line.removesuffix("\r") for line in want]

    got: list[str] = []
    for i, part in enumerate(parts):
        assert (part.index, part.first_line) == (i, len(got))
        assert part.start == (parts[i - 1].end if i else 0)
        assert 1 <= part.lines <= size and (part.lines == size or i == len(parts) - 1)
        got += corpus_module.read_lines(corpus, part)
    assert got == want
    assert (parts[-1].end if parts else 0) == len(data)


def test_dask_run_matches_one_process_and_check_catches_a_changed_bit(
    corpus_module, minilm: Path, tmp_path: Path
) -> None:
    import make_corpus

    corpus = make_corpus.write_corpus(tmp_path / "corpus.txt", 2_500, seed=1)
    with open(corpus, "a", encoding="utf-8") as f:
        f.write("\n")  # an empty document: a row of zeros
    out = tmp_path / "out"
    run = subprocess.run(
        [sys.executable, str(EXAMPLES / "embed_corpus.py"), str(minilm), str(corpus), str(out),
         "--workers", "2", "--partition-lines", "600", "--check"],
        capture_output=True, text=True, timeout=600, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
    )
    assert run.returncode == 0, run.stderr[-3000:]
    assert "check: 2501 vectors identical" in run.stdout.splitlines()

    index = json.loads((out / "index.json").read_text())
    ranges = [(p["first_line"], p["lines"]) for p in index["partitions"]]
    assert ranges == [(0, 600), (600, 600), (1200, 600), (1800, 600), (2400, 101)]
    vectors = np.concatenate([np.load(out / p["file"], mmap_mode="r") for p in index["partitions"]])
    assert vectors.shape == (2501, index["width"]) and vectors.dtype == np.float32
    assert (vectors[-1] == 0).all() and not np.isnan(vectors).any() and (vectors[:-1] != 0).any(axis=1).all()

    # One flipped bit in one stored vector is a failed check.
    part = out / index["partitions"][3]["file"]
    stored = np.load(part, mmap_mode="r+")
    stored[17, 5] = np.frombuffer((stored[17, 5].view(np.uint32) ^ 1).tobytes(), dtype=np.float32)[0]
    stored.flush()
    del stored
    parts = corpus_module.plan_partitions(corpus, 600)
    assert corpus_module.check(str(minilm), True, corpus, out, parts) == 1
