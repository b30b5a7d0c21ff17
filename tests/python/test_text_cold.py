"""A fresh TextModel's first calls: the word cache seeded once from the
vocabulary (and what it takes from it), and the choice of way made on
evidence from many texts, not on a first call of a few words."""

from __future__ import annotations

import threading
from pathlib import Path

import pytest

tokenizers = pytest.importorskip("tokenizers", reason="the test sets install tokenizers")

import corvanet  # noqa: E402
from corvanet._seed import Seed, seed_pairs  # noqa: E402
from corvanet._words import isolated_characters  # noqa: E402
from corvanet.text_model import _Route  # noqa: E402
from tiny_tokenizer import bert_config, reference_encoder, write_model_dir  # noqa: E402


def pairs_of(config: dict) -> dict[str, int]:
    return seed_pairs(config, isolated_characters(config))


def test_the_seed_is_the_vocabularys_plain_words() -> None:
    config = bert_config()
    vocab = config["model"]["vocab"]
    # Plain lowercase words and lone punctuation, each its one ID; their capitalised and upper-case
    # forms where the pipeline lowercases; no subword pieces, special tokens or non-ASCII words.
    plain = ["hello", "world", "a", "text", "second", "the", "cat", "sleep", "e", "ab", "x", "y"]
    want = {}
    for w in plain:
        want.update({w: vocab[w], w.capitalize(): vocab[w], w.upper(): vocab[w]})
    want.update({c: vocab[c] for c in ",.!"})
    assert pairs_of(config) == want
    cased = {**config, "normalizer": {"type": "NFD"}}
    assert pairs_of(cased) == {**{w: vocab[w] for w in plain}, **{c: vocab[c] for c in ",.!"}}


@pytest.mark.parametrize(("change", "left_out"), [
    ({"model": {"type": "WordPiece", "vocab": {"ok": 0}, "something_new": 1}}, {"ok"}),  # an unknown model key
    ({"model": {"type": "WordPiece", "vocab": {"ok": 0, "okay": 1}, "max_input_chars_per_word": 3}}, {"okay"}),
    ({"model": {"type": "WordLevel", "vocab": {"ok": 0, "a.b": 1, "é": 2, "Ok": 3, "x1": 4}}}, {"a.b", "é", "Ok"}),
    ({"model": {"type": "WordPiece", "vocab": {"ok": 0, "bok": 1}}, "added_tokens": [
        {"id": 2, "content": "OK", "normalized": False}]}, {"ok", "bok"}),  # holds an added token's text
])
def test_what_the_seed_leaves_out(change: dict, left_out: set[str]) -> None:
    config = {**bert_config(), "added_tokens": [], **change}
    got = pairs_of(config)
    assert not left_out & {w.lower() for w in got}
    assert set(change["model"]["vocab"]) - left_out - set("Ok") <= set(got)


def test_the_first_call_stores_the_seed(tmp_path: Path) -> None:
    # A pipeline the WordPiece rules do not take (a Sequence of one
    # pre-tokenizer), so that new words go to the tokenizer.
    config = {**bert_config(), "pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "BertPreTokenizer"}]}}
    model_dir = write_model_dir(tmp_path / "model", config)
    model = corvanet.TextModel(model_dir)
    assert model._cache.entries == 0  # nothing is stored at construction
    asked = model._words.asked
    ids, offsets = model.tokenize(["The cat, sleeping."])
    assert ids.tolist() == reference_encoder(model_dir / "tokenizer.json")("The cat, sleeping.")
    # The sample checked with the tokenizer, then of the text only "sleeping" asked for.
    assert model._words.asked - asked == len(pairs_of(config)) + 1
    assert model._cache.entries == len(pairs_of(config)) + 1


def test_no_seed_where_the_cache_computes_new_words(tmp_path: Path) -> None:
    model_dir = write_model_dir(tmp_path / "model")
    model = corvanet.TextModel(model_dir)
    ids, offsets = model.tokenize(["The cat, sleeping."])
    assert ids.tolist() == reference_encoder(model_dir / "tokenizer.json")("The cat, sleeping.")
    # Its five words ("The", "cat", ",", "sleeping", ".") computed by the WordPiece rules, none
    # asked of the tokenizer.
    assert model._words.asked == 0
    assert model._cache.entries == 5


def test_a_seed_the_tokenizer_disagrees_with_is_not_stored(tmp_path: Path) -> None:
    config = bert_config()
    model = corvanet.TextModel(write_model_dir(tmp_path / "model", config))
    model._seed = Seed(lambda: {"cat": 99, "the": config["model"]["vocab"]["the"]})
    model.tokenize(["x"])
    assert model._cache.entries == 1  # only "x", asked for


def test_the_seed_is_encoded_once_however_many_threads_come_first() -> None:
    calls: list[dict[str, int]] = []
    barrier = threading.Barrier(8)
    seed = Seed(lambda: {"a": 1, "b": 2})

    def first(words: dict[str, int]) -> None:
        calls.append(words)
        if len(calls) == 1:
            raise KeyboardInterrupt  # the first try is cut short: the next caller tries again

    def run() -> None:
        barrier.wait()
        try:
            seed(first)
        except KeyboardInterrupt:
            pass

    threads = [threading.Thread(target=run) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert calls == [{"a": 1, "b": 2}] * 2
    seed(first)
    assert len(calls) == 2


def steps(route: _Route, *records: tuple[bool, float, float, int]) -> None:
    for cached, seconds, novelty, texts in records:
        route.record(cached, seconds, novelty, texts)


def test_a_first_call_of_two_new_words_does_not_choose_the_way() -> None:
    route = _Route()
    assert route.use_cache()
    steps(route, (True, 1e-3, 2.0, 1))  # one text, both its words new, slow
    assert route.use_cache()
    steps(route, (True, 5e-6, 0.01, 10_000))
    assert route.novelty.value is not None and route.novelty.value < 0.02  # the one text weighs 1 in 10,001
    assert all(route.use_cache() for _ in range(40))


def test_mostly_new_words_try_the_tokenizer_once_there_is_evidence() -> None:
    route = _Route()
    steps(route, (True, 30e-6, 8.0, route.EVIDENCE - 1))
    assert route.use_cache()  # one text short of the evidence
    steps(route, (True, 30e-6, 8.0, 1))
    assert not route.use_cache()  # the tokenizer's way, never measured, is tried
    steps(route, (False, 10e-6, 0.0, 10_000))
    ways = [route.use_cache() for _ in range(32)]
    assert ways.count(True) == 4  # the cheaper way, the cache tried every RETRY_CACHE-th step
    steps(route, (True, 1e-6, 8.0, 100_000))  # the cache got cheaper
    ways = [route.use_cache() for _ in range(32)]
    assert ways.count(False) == 2  # the tokenizer tried every RETRY_DIRECT-th step


def test_a_tiny_first_call_leaves_common_texts_on_the_cache(tmp_path: Path) -> None:
    model = corvanet.TextModel(write_model_dir(tmp_path / "model"))
    model.encode(["zqxv wvutq"])
    for _ in range(3):
        model.encode(["the cat, hello world.", "a second text!"] * 3000, batch_size=2000)
    assert model._route.direct.value is None  # the tokenizer's way never taken


def test_the_route_counts_only_its_own_new_words(tmp_path: Path) -> None:
    """Threads share the encoder's count: a step's novelty is its own words
    asked, not those other threads asked meanwhile."""
    model = corvanet.TextModel(write_model_dir(tmp_path / "model"))
    model.tokenize(["x"])  # the seed, and the first step
    words = model._words

    def busy(asked: list[str]):
        words.asked += 10_000  # another thread's words, counted meanwhile
        return words(asked)

    model._words = busy
    model._route = _Route()
    # Two words new, one text of them, both for the tokenizer (the WordPiece
    # rules take code points below U+0100 only).
    model.tokenize(["\u03c3\u03c0\u03af\u03c4\u03b9 \u03b3\u03ac\u03c4\u03b1", "cat"])
    assert model._route.novelty.value == 1.0
