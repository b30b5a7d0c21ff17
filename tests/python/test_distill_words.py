"""Whole words as rows of their own, and corvanet evaluate's retrieval on
pairs, on a tiny random teacher: the tokenizer the model folder holds gives
each added word its one ID, the word cache agrees with that tokenizer, and
the pairs file's faults are named."""

import json
import random
import subprocess
import sys
import os

import numpy as np
import pytest

pytest.importorskip("scipy")
pytest.importorskip("wordfreq")

import corvanet  # noqa: E402
from corvanet.distillation import metrics, words  # noqa: E402
from corvanet.distillation.teacher import Teacher  # noqa: E402
from tiny_bert import WORDS, write_tiny_bert  # noqa: E402

pytestmark = pytest.mark.not_emulated

FAST = {"progress": False, "run_evaluation": False}
# Words the tiny vocabulary splits into a word and a suffix.
SPLIT = ["cats", "dogs", "sleeping", "slowly", "texts", "greener", "worlds", "mats"]


@pytest.fixture(scope="module")
def teacher_dir(tmp_path_factory):
    return write_tiny_bert(tmp_path_factory.mktemp("teacher") / "tiny")


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    rng = random.Random(5)
    plain = [w for w in WORDS if w.isalpha() and len(w) > 1]
    # "cats" most often, then the others; "mats" once (below the corpus's minimum count).
    lines = [" ".join(rng.choice(plain) for _ in range(4)) + " cats" for _ in range(300)]
    lines += [" ".join(SPLIT[1 + i % 6] for i in range(k, k + 3)) for k in range(200)] + ["the mats"]
    path = tmp_path_factory.mktemp("corpus") / "corpus.txt"
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return path


def _plain_ids(model_dir, texts):
    from tokenizers import Tokenizer

    tokenizer = Tokenizer.from_file(str(model_dir / "tokenizer.json"))
    if hasattr(tokenizer, "compile"):
        return [e.ids for e in tokenizer.compile().encode_batch(texts, add_special_tokens=False)]
    return [e.ids for e in tokenizer.encode_batch(texts, add_special_tokens=False)]


def test_corpus_words_get_rows_and_the_tokenizer_gives_their_ids(tmp_path, teacher_dir, corpus):
    summary = corvanet.distill(teacher_dir, tmp_path / "m", corpus=corpus, vocabulary_size=3, **FAST)
    config = summary.config
    assert config["recipe"]["whole_words"]["rows"] == 3 and config["recipe"]["whole_words"]["from"] == "corpus"
    vocab = json.loads((summary.out_dir / "tokenizer.json").read_text())["model"]["vocab"]
    teacher_size = Teacher.open(teacher_dir).vocab_size
    added = {w: i for w, i in vocab.items() if i >= teacher_size}
    assert added["cats"] == teacher_size and len(added) == 3 and "mats" not in added  # most frequent first
    assert config["table"]["rows"] == teacher_size + 3
    model = corvanet.TextModel(summary.out_dir)
    ids, offsets = model.tokenize(["cats", "the cats sat", "catsing"])
    assert ids[offsets[0]:offsets[1]].tolist() == [teacher_size]
    # Longest match first: a longer word starting with an added one takes its ID and a suffix.
    assert ids[offsets[2]:offsets[3]].tolist() == [teacher_size, vocab["##ing"]]
    # The fit learned rows for the added words too: "cats" alone is no longer the mean of cat and ##s.
    cat_s = model.encode(["cat s"])[0]
    assert not np.allclose(model.encode(["cats"])[0], cat_s, atol=1e-3)


@pytest.mark.parametrize("share, words_from, p_from", [
    (0, "corpus", "corpus"),
    (0.25, "corpus, then wordfreq en/large", "corpus (0.75) + wordfreq en/large (0.25)"),
])
def test_the_word_list_tops_up_the_corpus_words(tmp_path, teacher_dir, corpus, share, words_from, p_from):
    summary = corvanet.distill(teacher_dir, tmp_path / "m", corpus=corpus, vocabulary_size=12,
                               wordlist_share=share, **FAST)
    recipe = summary.config["recipe"]
    assert recipe["whole_words"]["from"] == words_from and recipe["weights"]["p"] == p_from
    vocab = json.loads((summary.out_dir / "tokenizer.json").read_text())["model"]["vocab"]
    teacher_size = Teacher.open(teacher_dir).vocab_size
    added = sorted((i, w) for w, i in vocab.items() if i >= teacher_size)
    # The corpus's words (seen twice at least) first, most frequent first; "mats" only from the list.
    corpus_words = {w for w in SPLIT if w != "mats"}
    assert added[0] == (teacher_size, "cats") and {w for _, w in added[:len(corpus_words)]} == corpus_words
    assert (len(added) > len(corpus_words)) == bool(share) and len(added) <= 12


def test_a_bad_wordlist_share_is_refused(tmp_path, teacher_dir, corpus):
    with pytest.raises(ValueError, match=r"^wordlist_share must lie in \[0, 1\], not -0.5$"):
        corvanet.distill(teacher_dir, tmp_path / "m", corpus=corpus, wordlist_share=-0.5, **FAST)
    assert not (tmp_path / "m").exists()


def test_word_cache_agrees_with_the_extended_tokenizer(tmp_path, teacher_dir):
    out = corvanet.distill(teacher_dir, tmp_path / "m", vocabulary_size=200, **FAST).out_dir
    rng = random.Random(1)
    pool = SPLIT + [w for w in WORDS if not w.startswith("##")] + ["Cats", "CATS", "sleepinged", "dogsly", "x"]
    texts = ["".join(rng.choice(pool) + rng.choice([" ", "", ", ", "  "]) for _ in range(rng.randint(1, 12)))
             for _ in range(3000)]
    model = corvanet.TextModel(out)
    want = _plain_ids(out, texts)
    for _ in range(2):  # cold, then warm
        ids, offsets = model.tokenize(texts)
        got = [ids[offsets[i]:offsets[i + 1]].tolist() for i in range(len(texts))]
        assert got == want


@pytest.mark.parametrize("size, rows", [(0, 66), (5, 71)])
def test_vocabulary_size_bounds_the_rows_added_from_the_word_list(tmp_path, teacher_dir, size, rows):
    summary = corvanet.distill(teacher_dir, tmp_path / "m", vocabulary_size=size, **FAST)
    assert summary.config["table"]["rows"] == rows
    assert summary.config["recipe"]["whole_words"]["from"] == (None if size == 0 else "wordfreq en/large")


def test_a_bad_vocabulary_size_is_refused(tmp_path, teacher_dir):
    with pytest.raises(ValueError, match="vocabulary_size must be a whole number of words, 0 or more, not -1"):
        corvanet.distill(teacher_dir, tmp_path / "m", vocabulary_size=-1, **FAST)
    assert not (tmp_path / "m").exists()


def test_word_vectors_from_the_pieces_states_or_the_sentence_vector(teacher_dir):
    teacher = Teacher.open(teacher_dir)
    pieces = [[5, 6], [7, 8, 9], [10, 11]]
    got = words.word_vectors(teacher, pieces, batch_tokens=8, input="pieces")  # batches of one and two words
    sentences = words.word_vectors(teacher, pieces, batch_tokens=8, input="sentence")
    for row, sentence, ids in zip(got, sentences, pieces):
        full = np.array([[teacher.cls_id, *ids, teacher.sep_id]])
        states = teacher.forward(full, np.ones_like(full))[0]
        np.testing.assert_allclose(row, states[1:-1].mean(axis=0), rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(sentence, teacher.encode_ids([full[0].tolist()])[0], rtol=1e-5, atol=1e-6)
    with pytest.raises(ValueError, match="input must be one of pieces, sentence, not 'cls'"):
        words.word_vectors(teacher, pieces, input="cls")


def test_truncation_counts_a_words_pieces():
    pieces = words.piece_counts([("cats", [1, 2]), ("sleeping", [3, 4, 5])], vocab_size=10)
    assert words.truncate([[1, 10, 2], [11, 11], [1, 2, 3, 4]], pieces, budget=4) == [[1, 10, 2], [11], [1, 2, 3, 4]]


@pytest.mark.parametrize("queries, right, k, mrr, recall", [
    ([[0.5, 1, 0], [0, 1, 0], [0.2, 0.3, 1]], [0, 1, 2], 1, (0.5 + 1 + 1) / 3, 2 / 3),
    ([[0.5, 1, 0], [0, 1, 0], [0.2, 0.3, 1]], [0, 1, 2], 10, (0.5 + 1 + 1) / 3, 1.0),
    ([[1, 1, 0], [0, 0.1, 1]], [0, 1], 1, (1 + 0.5) / 2, 0.5),  # a tie with the right document counts for it
    ([[0, 1, 0], [0, 1, 0]], [1, 1], 1, 1.0, 1.0),  # two queries, one document
])
def test_retrieval_scores(queries, right, k, mrr, recall):
    got = metrics.retrieval_scores(np.array(queries, np.float32), np.eye(3, dtype=np.float32), np.array(right), k=k)
    assert got == pytest.approx((mrr, recall))


def test_evaluate_on_pairs(tmp_path, teacher_dir, corpus):
    out = corvanet.distill(teacher_dir, tmp_path / "m", **FAST).out_dir
    lines = corpus.read_text().splitlines()
    pairs = tmp_path / "pairs.tsv"
    pairs.write_text("".join(f"{lines[i]}\t{lines[i + 1]} {lines[i + 2]}\n" for i in range(0, 90, 3)), encoding="utf-8")
    found = corvanet.evaluate(out, teacher=teacher_dir, pairs=pairs, speed=False)
    r = found.retrieval
    assert r.pairs == 30 and r.documents == 30 and found.texts == 60
    assert 0 < r.static_mrr <= 1 and 0 < r.teacher_mrr <= 1 and r.mrr_ratio == r.static_mrr / r.teacher_mrr
    assert found.as_dict()["retrieval"]["recall_ratio"] == r.recall_ratio
    table = found.table()
    for label in ("mrr ratio", "teacher recall@10", "spearman_random", "spearman_near", "spearman_pooled"):
        assert label in table


@pytest.mark.parametrize("text, message", [
    ("a query without a tab\n", "non-blank line 1 is not a query, a TAB and a document"),
    ("q\td\n\n\t only a document\n", "non-blank line 2 is not a query, a TAB and a document"),
    ("q\td\n", "the pairs are 1: ranking a document needs two pairs at least"),
])
def test_a_bad_pairs_file_is_refused(tmp_path, teacher_dir, text, message):
    out = corvanet.distill(teacher_dir, tmp_path / "m", vocabulary_size=0, **FAST).out_dir
    path = tmp_path / "pairs.tsv"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(ValueError, match=message):
        corvanet.evaluate(out, teacher=teacher_dir, pairs=path, speed=False)


def test_evaluate_command_needs_texts_or_pairs(tmp_path, teacher_dir):
    out = corvanet.distill(teacher_dir, tmp_path / "m", vocabulary_size=0, **FAST).out_dir
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    done = subprocess.run([sys.executable, "-m", "corvanet", "evaluate", str(out), "--teacher", str(teacher_dir)],
                          capture_output=True, text=True, env=env)
    assert done.returncode == 1 and "give --texts FILE, --pairs FILE or both" in done.stderr


def test_short_units_are_words_and_phrases_of_the_lines():
    from corvanet.distillation import units

    lines = [f"the {w} sat on a mat, said {w}." for w in ("cat", "dog", "owl", "hen")] * 5
    drawn = units.short_units(lines, 10, seed=0)
    assert drawn == units.short_units(lines, 10, seed=0)
    singles = [u for u in drawn if " " not in u]
    phrases = [u for u in drawn if " " in u]
    assert len(singles) == 5 and len(set(drawn)) == len(drawn)
    assert all(2 <= len(p.split()) <= 4 and p[0].isalpha() and p[-1].isalpha() for p in phrases)
    assert all(p in " ".join(lines) for p in phrases)
    w = units.text_weights(30, 10, share=0.25)
    assert w[:30].sum() == pytest.approx(0.75) and w[30:].sum() == pytest.approx(0.25)
    assert units.short_units([], 10, seed=0) == [] and units.short_units(lines, 0, seed=0) == []


def test_a_text_of_weight_zero_adds_nothing_to_the_gradient():
    from corvanet.distillation import fit

    rng = np.random.default_rng(0)
    table = rng.standard_normal((6, 4)).astype(np.float32)
    targets = metrics.unit(rng.standard_normal((2, 4)))
    matrix = fit.design([[0, 1, 2], [3, 4]], 6)
    weighted, _ = fit.cosine_gradient(matrix, table, targets, np.array([1.0, 0.0]))
    alone, _ = fit.cosine_gradient(matrix[:1], table, targets[:1])
    np.testing.assert_allclose(weighted, alone, rtol=1e-6, atol=1e-7)


def test_unfitted_share_one_gives_back_the_table_without_a_fit(tmp_path, teacher_dir, corpus):
    texts = ["the cats sat", "dogs and cats", "a slow green world", "hello text", "sleeping on the mat"]
    plain = corvanet.distill(teacher_dir, tmp_path / "plain", corpus=corpus, fit_corpus=False, **FAST)
    back = corvanet.distill(teacher_dir, tmp_path / "back", corpus=corpus, unfitted_share=1.0, **FAST)
    fitted = corvanet.distill(teacher_dir, tmp_path / "fitted", corpus=corpus, **FAST)
    assert back.config["recipe"]["fit"]["unfitted_share"] == 1.0

    def cosines(summary):
        v = corvanet.TextModel(summary.out_dir).encode(texts)
        return v @ v.T

    np.testing.assert_allclose(cosines(back), cosines(plain), atol=1e-5)
    assert not np.allclose(cosines(fitted), cosines(plain), atol=1e-3)
    with pytest.raises(ValueError, match=r"unfitted_share must lie in \[0, 1\], not 1.5"):
        corvanet.distill(teacher_dir, tmp_path / "bad", corpus=corpus, unfitted_share=1.5, **FAST)
