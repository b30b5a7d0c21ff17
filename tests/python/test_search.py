"""corvanet.similarity and corvanet.search against brute-force numpy: every
precision, corpora cut into many blocks and memory-mapped, ties, rescoring,
and the refusals."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np
import pytest

import corvanet
from corvanet import ranking

pytestmark = pytest.mark.not_emulated


@pytest.fixture
def small_blocks(monkeypatch: pytest.MonkeyPatch) -> None:
    """Blocks of a few KiB, so that a small corpus crosses dozens of them."""
    monkeypatch.setattr(ranking, "BLOCK_BYTES", 4096)


def brute_scores(queries: np.ndarray, corpus: np.ndarray, precision: str) -> np.ndarray:
    """Every score, in float64, written from the definitions."""
    if precision in ("binary", "ubinary"):
        bits_q = np.unpackbits(queries.view(np.uint8), axis=1).astype(np.int64)
        bits_c = np.unpackbits(corpus.view(np.uint8), axis=1).astype(np.int64)
        distance = (bits_q[:, None, :] != bits_c[None, :, :]).sum(axis=2)
        return 1.0 - 2.0 * distance / bits_q.shape[1]
    if precision in ("int8", "uint8"):
        shift = 128 if precision == "uint8" else 0
        return (queries.astype(np.int64) - shift) @ (corpus.astype(np.int64) - shift).T
    q = queries.astype(np.float64)
    c = corpus.astype(np.float64)
    qn, cn = np.linalg.norm(q, axis=1), np.linalg.norm(c, axis=1)
    return (q / np.where(qn > 0, qn, 1)[:, None]) @ (c / np.where(cn > 0, cn, 1)[:, None]).T


def assert_top_k(indices: np.ndarray, scores: np.ndarray, want: np.ndarray, k: int, tolerance: float) -> None:
    """The found rows are the true top k: each found score is the true score
    of its row (within tolerance: float32 products against float64), best
    first, and a row is missed only where its score ties the k-th within
    tolerance. Exact ties go to the lower index."""
    mismatches = 0
    for q in range(want.shape[0]):
        order = np.lexsort((np.arange(want.shape[1]), -want[q]))
        assert np.allclose(scores[q], want[q, indices[q]], atol=tolerance, rtol=0)
        assert (np.diff(scores[q]) <= 0).all()
        kth = want[q, order[k - 1]]
        for i in set(order[:k]) ^ set(indices[q]):
            if abs(want[q, i] - kth) > tolerance:
                mismatches += 1
    assert mismatches == 0


def random_corpus(precision: str, rows: int, width: int, seed: int = 1) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    floats = rng.standard_normal((rows + 6, width)).astype(np.float32)
    if precision == "float32":
        return floats[:6], floats[6:]
    if precision == "float16":
        return floats[:6].astype(np.float16), floats[6:].astype(np.float16)
    quantized = corvanet.quantize_embeddings(floats, precision, ranges=corvanet.Quantizer.fit(floats)) \
        if precision in ("int8", "uint8") else corvanet.quantize_embeddings(floats, precision)
    return quantized[:6], quantized[6:]


@pytest.mark.parametrize("precision", ["float32", "float16", "int8", "uint8", "binary", "ubinary"])
@pytest.mark.parametrize("k", [1, 10, 300])
def test_search_finds_the_brute_force_top_k(small_blocks: None, precision: str, k: int) -> None:
    queries, corpus = random_corpus(precision, 300, 40)
    given = None if precision.startswith("float") else precision
    indices, scores = corvanet.search(queries, corpus, k, precision=given)
    assert indices.shape == scores.shape == (6, k)
    assert indices.dtype == np.int64 and scores.dtype == np.float32
    exact = precision not in ("float32", "float16")
    # Integer dot products are exact; Hamming scores are float32 fractions.
    tolerance = 0.0 if precision in ("int8", "uint8") else 1e-6 if exact else 1e-5
    assert_top_k(indices, scores, brute_scores(queries, corpus, precision), k, tolerance)
    if exact:
        # Integer scores: the ranking, ties included, is the reference's.
        want = brute_scores(queries, corpus, precision)
        for q in range(6):
            assert indices[q].tolist() == np.lexsort((np.arange(300), -want[q]))[:k].tolist()


def test_a_memory_mapped_corpus_is_read_in_blocks(small_blocks: None, tmp_path: Path) -> None:
    queries, corpus = random_corpus("float32", 2000, 24, seed=4)
    np.save(tmp_path / "corpus.npy", corpus)
    mapped = np.load(tmp_path / "corpus.npy", mmap_mode="r")
    got = corvanet.search(queries, mapped, 10)
    want = corvanet.search(queries, corpus, 10)
    assert got[0].tolist() == want[0].tolist()
    assert_top_k(*got, brute_scores(queries, corpus, "float32"), 10, 1e-5)


def test_ties_go_to_the_lower_index(small_blocks: None) -> None:
    rng = np.random.default_rng(2)
    rows = rng.standard_normal((5, 8)).astype(np.float32)
    corpus = np.repeat(rows, 40, axis=0)[rng.permutation(200)]
    indices, scores = corvanet.search(rows[:1], corpus, 40)
    same = np.flatnonzero((corpus == rows[0]).all(axis=1))
    assert indices[0].tolist() == same.tolist()


def test_one_query_gives_1d_results_and_zero_rows_score_zero() -> None:
    corpus = np.array([[1, 0], [0, 0], [0.6, 0.8], [-1, 0]], np.float32)
    indices, scores = corvanet.search(np.array([1, 0], np.float32), corpus, k=4)
    assert indices.tolist() == [0, 2, 1, 3]
    assert scores.tolist() == pytest.approx([1.0, 0.6, 0.0, -1.0])


def test_binary_search_with_float_rescoring(small_blocks: None) -> None:
    rng = np.random.default_rng(3)
    floats = rng.standard_normal((400, 64)).astype(np.float32)
    queries = floats[:5] + 0.3 * rng.standard_normal((5, 64)).astype(np.float32)
    packed = corvanet.quantize_embeddings(floats, "ubinary")
    # Float queries are binarised for the search itself.
    coarse = corvanet.search(queries, packed, 20, precision="ubinary")
    assert coarse[0].tolist() == corvanet.search(
        corvanet.quantize_embeddings(queries, "ubinary"), packed, 20, precision="ubinary")[0].tolist()
    # Rescoring the candidates: the float ranking of those candidates.
    indices, scores = corvanet.search(queries, packed, 5, precision="ubinary", rescore=floats, candidates=20)
    want = brute_scores(queries, floats, "float32")
    for q in range(5):
        candidates = coarse[0][q]
        best = candidates[np.argsort(-want[q, candidates], kind="stable")][:5]
        assert indices[q].tolist() == best.tolist()
        assert scores[q] == pytest.approx(want[q, best], abs=1e-5)
    # With every row a candidate, rescoring is the exact float search.
    full = corvanet.search(queries, packed, 5, precision="ubinary", rescore=floats, candidates=400)
    assert full[0].tolist() == corvanet.search(queries, floats, 5)[0].tolist()


def test_int8_search_with_float_queries_uses_the_ranges() -> None:
    rng = np.random.default_rng(6)
    floats = rng.standard_normal((100, 16)).astype(np.float32)
    quantizer = corvanet.Quantizer.fit(floats)
    corpus = quantizer.quantize(floats, "int8")
    # Float queries: cosine against the centres of the corpus's buckets.
    centres = quantizer.dequantize(corpus, "int8")
    assert np.abs(centres - floats).max() <= (quantizer.ranges[1] - quantizer.ranges[0]).max() / 255 / 2 * 1.0001
    for precision in ["int8", "uint8"]:
        codes = quantizer.quantize(floats, precision)
        indices, scores = corvanet.search(floats[:3], codes, 5, precision=precision, ranges=quantizer)
        assert_top_k(indices, scores, brute_scores(floats[:3], quantizer.dequantize(codes, precision), "float32"), 5,
                     1e-5)
    with pytest.raises(ValueError) as caught:
        corvanet.search(floats[:3, :8], corpus[:, :8], 5, precision="int8", ranges=quantizer)
    assert str(caught.value) == "ranges have width 16, the queries 8"


def test_similarity_is_the_cosine_matrix(small_blocks: None) -> None:
    rng = np.random.default_rng(8)
    a = rng.standard_normal((7, 33)).astype(np.float32)
    b = rng.standard_normal((500, 33)).astype(np.float32)
    b[3] = 0
    got = corvanet.similarity(a, b)
    assert got.dtype == np.float32 and got.shape == (7, 500)
    assert np.allclose(got, brute_scores(a, b, "float32"), atol=1e-6, rtol=0)
    assert (got[:, 3] == 0).all()
    assert corvanet.similarity(a[0], b).shape == (1, 500)
    nan = a.copy()
    nan[2, 5] = np.nan
    assert np.isnan(corvanet.similarity(nan, b)[2]).all() and not np.isnan(corvanet.similarity(nan, b)[[0, 1]]).any()


def search_errors() -> list[Any]:
    f = np.ones((2, 8), np.float32)
    corpus = np.ones((5, 8), np.float32)
    packed = np.ones((5, 1), np.uint8)
    nan_corpus = corpus.copy()
    nan_corpus[3, 1] = np.nan
    nan_queries = f.copy()
    nan_queries[1, 0] = np.nan
    return [
        (lambda: corvanet.search(f, corpus, 6), ValueError, "k is 6, but the corpus has 5 rows"),
        (lambda: corvanet.search(f, corpus, 0), ValueError, "k must be at least 1, not 0"),
        (lambda: corvanet.search(f, corpus, True), TypeError, "k must be an int, not bool"),
        (lambda: corvanet.search(f, corpus, 2.0), TypeError, "k must be an int, not float"),
        (lambda: corvanet.search(f, np.ones((5, 9), np.float32), 2), ValueError,
         "the corpus has width 9 and the queries 8"),
        (lambda: corvanet.search(f, np.ones((5, 8), np.int16), 2, precision="int8"), TypeError,
         "a int8 corpus is of dtype int8, not int16"),
        (lambda: corvanet.search(f, np.ones((5, 8), bool), 2), TypeError,
         "corpus must be an array of float, int8 or uint8 vectors, not of dtype bool"),
        (lambda: corvanet.search(f, np.array([["a"] * 8] * 5), 2), TypeError,
         "corpus must be an array of float, int8 or uint8 vectors, not of dtype <U1"),
        (lambda: corvanet.search(f, np.ones(8, np.float32), 1), ValueError,
         "corpus must be a 2-D array of vectors (rows, width), not of shape (8,)"),
        (lambda: corvanet.search(f, packed, 2), ValueError,
         "a corpus of uint8 needs precision= (int8, uint8, binary, ubinary): what it holds"),
        (lambda: corvanet.search(f, packed, 2, precision="int4"), ValueError,
         "precision must be one of float32, float16, int8, uint8, binary, ubinary, not 'int4'"),
        (lambda: corvanet.search(f, packed, 2, precision="binary"), TypeError,
         "a binary corpus is of dtype int8, not uint8"),
        (lambda: corvanet.search(f, packed, 2, precision="uint8"), ValueError,
         "float queries for a uint8 corpus need ranges=: the corpus's Quantizer"),
        (lambda: corvanet.search(np.ones((2, 16), np.float32), packed, 2, precision="ubinary"), ValueError,
         "the corpus has width 1 and the queries 2 (16 dimensions, 2 bytes)"),
        (lambda: corvanet.search(np.ones((2, 1), np.int8), packed, 2, precision="ubinary"), TypeError,
         "queries of int8 cannot search a corpus of uint8"),
        (lambda: corvanet.search(f, corpus, 2, precision="binary"), ValueError,
         "the corpus holds float32 vectors, not binary"),
        (lambda: corvanet.search(nan_queries, corpus, 2), ValueError,
         "queries row 1 holds NaN, which has no place in a ranking"),
        (lambda: corvanet.search(f, nan_corpus, 2), ValueError,
         "corpus row 3 holds NaN, which has no place in a ranking"),
        (lambda: corvanet.search(f, np.where(np.arange(5)[:, None] == 4, np.inf, corpus).astype(np.float32), 2),
         ValueError, "corpus row 4 holds an infinity, which has no place in a ranking"),
        (lambda: corvanet.search(f, packed, 2, precision="ubinary", rescore=np.ones((4, 8), np.float32)), ValueError,
         "rescore must be the corpus's float vectors: (5, 8) floats, not (4, 8) float32"),
        (lambda: corvanet.search(f, packed, 2, precision="ubinary", rescore=corpus, candidates=1), ValueError,
         "candidates must be an int of at least k (2), not 1"),
        (lambda: corvanet.similarity(f, np.ones((3, 7), np.float32)), ValueError,
         "a has width 8 and b 7: they must match"),
        (lambda: corvanet.similarity(f, packed), TypeError,
         "similarity takes float vectors; for quantised ones use search(..., precision=...)"),
    ]


def test_search_errors() -> None:
    for call, error, message in search_errors():
        with pytest.raises(error) as caught:
            call()
        assert str(caught.value) == message


def test_text_model_search(tmp_path: Path) -> None:
    pytest.importorskip("tokenizers", reason="the test sets install tokenizers")
    from tiny_tokenizer import write_model_dir

    model = corvanet.TextModel(write_model_dir(tmp_path / "model"))
    docs = ["hello world", "the cat", "cats sleeping", "a second text", "x y", "hello"]
    corpus = model.encode(docs)
    indices, scores = model.search(["hello there", "sleeping cat"], corpus, k=3)
    want = corvanet.search(model.encode(["hello there", "sleeping cat"]), corpus, 3)
    assert indices.tolist() == want[0].tolist() and scores.tolist() == want[1].tolist()
    int8 = model.encode(docs, precision="int8")
    got = model.search("hello", int8, k=2, precision="int8")
    want = corvanet.search(model.encode("hello"), int8, 2, precision="int8", ranges=model.int8_ranges())
    assert got[0].tolist() == want[0].tolist()
