"""The recipe's numeric steps against independent numpy references: token
counts and weights, the sparse design and the cosine gradient, principal
axes, the agreement metrics, and the chunked cache."""

from collections import Counter

import numpy as np
import pytest

pytest.importorskip("scipy")

from corvanet.distillation import cache, fit, metrics, reduce, weights  # noqa: E402

pytestmark = pytest.mark.not_emulated


@pytest.fixture
def rng():
    return np.random.default_rng(7)


def test_token_counts_match_a_counter():
    lists = [[3, 1, 3], [], [0, 3], [5]]
    expected = Counter(t for ids in lists for t in ids)
    got = weights.token_counts(lists, 6)
    assert got.tolist() == [expected[i] for i in range(6)]


def test_sif_weights_and_probabilities():
    p = weights.probabilities(np.array([0.0, 1.0, 3.0]))
    assert p.tolist() == [0.0, 0.25, 0.75]
    w = weights.sif_weights(p, a=0.25)
    assert w.dtype == np.float32
    np.testing.assert_array_equal(w, np.float32([1.0, 0.5, 0.25]))
    with pytest.raises(ValueError, match="a must be positive, not 0"):
        weights.sif_weights(p, a=0)


def test_wordlist_counts_put_each_word_on_its_tokens():
    pytest.importorskip("wordfreq")
    import wordfreq

    vocab = {"the": 0, "cat": 1, ",": 2, "##s": 3, "[UNK]": 4}

    def encode(words):
        out = []
        for w in words:
            if w in vocab:
                out.append([vocab[w]])
            elif w == "cats":
                out.append([1, 3])
            else:
                out.append([4])
        return out

    got = weights.wordlist_counts(encode, 5)
    table = wordfreq.get_frequency_dict("en", "large")
    assert got[0] == pytest.approx(table["the"], rel=1e-12)
    assert got[1] == pytest.approx(table["cat"] + table["cats"], rel=1e-9)
    assert got[3] == pytest.approx(table["cats"], rel=1e-9)
    # Punctuation is not in a word list: it gets its rate per word of prose.
    assert got[2] == pytest.approx(weights.PUNCTUATION_PER_WORD[","])


def test_design_is_the_mean_operator(rng):
    lists = [[0, 2, 2], [1], [3, 0, 1, 2]]
    table = rng.standard_normal((4, 5)).astype(np.float32)
    got = np.asarray(fit.design(lists, 4) @ table)
    expected = np.stack([table[ids].mean(axis=0) for ids in lists])
    np.testing.assert_allclose(got, expected, rtol=1e-6)


def test_cosine_gradient_matches_finite_differences(rng):
    lists = [[0, 1], [1, 2, 2], [3], [0, 3, 2]]
    matrix = fit.design(lists, 4)
    table = rng.standard_normal((4, 3)).astype(np.float64)
    targets = metrics.unit(rng.standard_normal((4, 3))).astype(np.float64)

    def loss(t):
        y = np.asarray(matrix @ t)
        y = y / np.linalg.norm(y, axis=1, keepdims=True)
        return float(np.mean(1 - (y * targets).sum(axis=1)))

    grad, _ = fit.cosine_gradient(matrix, table.astype(np.float32), targets.astype(np.float32))
    numeric = np.zeros_like(table)
    h = 1e-6
    for i in np.ndindex(table.shape):
        up, down = table.copy(), table.copy()
        up[i] += h
        down[i] -= h
        numeric[i] = (loss(up) - loss(down)) / (2 * h)
    # float32 gradient against a float64 central difference.
    np.testing.assert_allclose(grad, numeric, rtol=2e-3, atol=1e-5)


def test_fit_brings_texts_towards_their_targets(rng):
    vocab, width = 30, 8
    truth = rng.standard_normal((vocab, width)).astype(np.float32)
    lists = [rng.integers(0, vocab, size=rng.integers(2, 8)).tolist() for _ in range(400)]
    targets = metrics.unit(np.stack([truth[ids].mean(axis=0) for ids in lists]))
    start = rng.standard_normal((vocab, width)).astype(np.float32)
    table, report = fit.fit_table(start, lists, targets, fit.FitSettings(epochs=20, learning_rate=0.05, batch_size=64), seed=1)
    assert table.shape == start.shape and table.dtype == np.float32
    assert report.holdout_cosine_before < 0.5 < 0.95 < report.holdout_cosine
    assert report.holdout_texts == 20 and report.texts == 400


def test_fit_leaves_rows_of_unseen_tokens_alone(rng):
    start = rng.standard_normal((6, 4)).astype(np.float32)
    lists = [[0, 1], [1, 2]] * 20
    targets = metrics.unit(rng.standard_normal((40, 4)))
    table, _ = fit.fit_table(start, lists, targets, fit.FitSettings(epochs=2, batch_size=8))
    np.testing.assert_array_equal(table[3:], start[3:])


def test_rows_no_text_holds_change_no_other_rows_fit(rng):
    # The same texts over a table with a copy of each row put after it (the
    # step size, relative to the table's mean square, stays the same) and
    # never used: every used row comes out bit for bit the same.
    start = rng.standard_normal((40, 6)).astype(np.float32)
    lists = [rng.integers(0, 40, size=rng.integers(1, 9)).tolist() for _ in range(300)]
    targets = rng.standard_normal((300, 6)).astype(np.float32)
    wider = np.repeat(start, 2, axis=0)
    settings = fit.FitSettings(epochs=3, batch_size=32, l2=1e-3)
    table, report = fit.fit_table(start, lists, targets, settings, seed=4)
    wide, wide_report = fit.fit_table(wider, [[2 * t for t in ids] for ids in lists], targets, settings, seed=4)
    assert wide[0::2].tobytes() == table.tobytes() and report == wide_report
    np.testing.assert_array_equal(wide[1::2], start)


def test_rotate_keeps_dot_products_and_orders_columns_by_variance(rng):
    table = (rng.standard_normal((200, 6)) * [5, 1, 3, 0.5, 2, 0.1]).astype(np.float32)
    full, share = reduce.rotate(table)
    np.testing.assert_allclose(full @ full.T, table @ table.T, rtol=1e-4, atol=1e-3)
    assert np.all(np.diff(share) <= 0) and share.sum() == pytest.approx(1)
    column_power = (full.astype(np.float64) ** 2).sum(axis=0)
    assert np.all(np.diff(column_power) <= 1e-6 * column_power[0])


def test_rotate_cut_is_the_best_low_rank_table(rng):
    table = rng.standard_normal((100, 5)).astype(np.float32) @ rng.standard_normal((5, 5)).astype(np.float32)
    cut, _ = reduce.rotate(table, dim=2)
    # The truncated SVD: the same rank-2 Gram matrix.
    u, s, _ = np.linalg.svd(table.astype(np.float64), full_matrices=False)
    best = (u[:, :2] * s[:2]) @ (u[:, :2] * s[:2]).T
    np.testing.assert_allclose(cut.astype(np.float64) @ cut.T, best, rtol=1e-4, atol=1e-3)


@pytest.mark.parametrize("dim", [0, 6, -1])
def test_rotate_refuses_a_width_it_cannot_give(dim, rng):
    with pytest.raises(ValueError, match=rf"dim must lie in \[1, 5\] \(the teacher's width\), not {dim}"):
        reduce.rotate(rng.standard_normal((10, 5)), dim=dim)


def test_centre_subtracts_the_mean_row(rng):
    table = rng.standard_normal((50, 4)).astype(np.float32) + 3
    np.testing.assert_allclose(reduce.centre(table).mean(axis=0), 0, atol=1e-5)
    w = rng.random(50)
    np.testing.assert_allclose((reduce.centre(table, weights=w) * w[:, None]).sum(axis=0), 0, atol=1e-4)


def test_nearest_matches_a_full_sort(rng):
    v = rng.standard_normal((60, 5)).astype(np.float32)
    got = metrics.nearest(v, 4)
    u = metrics.unit(v)
    sims = u @ u.T
    np.fill_diagonal(sims, -np.inf)
    np.testing.assert_array_equal(got, np.argsort(-sims, axis=1, kind="stable")[:, :4])


def test_spearman_matches_scipy(rng):
    from scipy.stats import spearmanr

    a = rng.standard_normal(300)
    b = a + rng.standard_normal(300)
    b[:30] = b[0]  # ties
    assert metrics.spearman(a, b) == pytest.approx(spearmanr(a, b).statistic, abs=1e-12)


def test_mean_reciprocal_rank_by_hand():
    queries = np.float32([[1, 0], [0, 1], [1, 1]])
    docs = np.float32([[1, 0.1], [1, 0], [1, 1.05]])
    # query 0: doc 1 ranks above doc 0; query 1: doc 1 is last of three; query 2: first.
    assert metrics.mean_reciprocal_rank(queries, docs) == pytest.approx((1 / 2 + 1 / 3 + 1) / 3)


def test_recall_is_one_against_itself_and_low_for_noise(rng):
    v = rng.standard_normal((80, 6)).astype(np.float32)
    assert metrics.recall_at(v, v, 10) == 1.0
    assert metrics.recall_at(rng.standard_normal((80, 6)), v, 10) < 0.4


def test_chunk_store_resumes_and_recomputes_damaged_chunks(tmp_path):
    root = cache.open_cache(tmp_path / "c")
    calls = []

    def compute(a, b):
        calls.append((a, b))
        return np.arange(a * 2, b * 2, dtype=np.float32).reshape(b - a, 2)

    store = cache.ChunkStore(root, {"kind": "t"}, rows=7, width=2, chunk_rows=3)
    first = store.fill(compute)
    assert calls == [(0, 3), (3, 6), (6, 7)]
    calls.clear()
    (store.folder / "chunk-000001.npy").write_bytes(b"\x93NUMPY truncated")
    again = cache.ChunkStore(root, {"kind": "t"}, rows=7, width=2, chunk_rows=3).fill(compute)
    assert calls == [(3, 6)]
    np.testing.assert_array_equal(first, again)
    other = cache.ChunkStore(root, {"kind": "t", "teacher": "other"}, rows=7, width=2, chunk_rows=3)
    assert other.folder != store.folder and other.done() == 0


def test_a_cache_folder_this_program_did_not_make_is_refused(tmp_path):
    (tmp_path / "mine").mkdir()
    (tmp_path / "mine" / "notes.txt").write_text("keep")
    with pytest.raises(FileExistsError, match="mine: exists and is not a cache this command made"):
        cache.open_cache(tmp_path / "mine")
    assert (tmp_path / "mine" / "notes.txt").read_text() == "keep"
