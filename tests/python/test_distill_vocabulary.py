"""Multilingual distillation: token shares of several languages mixed, and
a table kept to the tokens of the corpus or of the languages' word lists,
with the tokenizer renumbered to match (WordPiece, Unigram, byte-level BPE)."""

from __future__ import annotations

import json
import random

import numpy as np
import pytest

pytest.importorskip("scipy")
pytest.importorskip("wordfreq")

import corvanet  # noqa: E402
from corvanet.distillation import tokens, weights  # noqa: E402
from tiny_bert import WORDS, tokenizer_json, write_tiny_bert, VOCAB  # noqa: E402
from tiny_families import TOKENIZERS, write_tiny_family  # noqa: E402

pytestmark = pytest.mark.not_emulated

FAST = {"progress": False, "run_evaluation": False}
TEXTS = ["the cat sat on the mat", "hello world, red and blue!", "le chat, der Katze, кот сидит", "zzz 中文 é"]
OTHER_TEXTS = ["dog slept fast", "qqq ü è", "green three was not"]


def plain(config: dict) -> str:
    return tokens.static_tokenizer_json(json.dumps(config))


TOKENIZER_JSONS = {"wordpiece": lambda: plain(tokenizer_json(VOCAB)),
                   **{kind: (lambda kind=kind: plain(TOKENIZERS[kind]()[0])) for kind in TOKENIZERS}}


@pytest.mark.parametrize("kind", TOKENIZER_JSONS)
def test_subset_splits_kept_words_as_before(kind):
    full_json = TOKENIZER_JSONS[kind]()
    full = tokens.PlainEncoder(full_json)
    before = full.encode_batch(TEXTS)
    keep = sorted({t for ids in before for t in ids})
    subset_json, old_ids = tokens.vocabulary_subset(full_json, keep)
    subset = tokens.PlainEncoder(subset_json)
    assert old_ids == sorted(old_ids) and set(keep) <= set(old_ids)
    assert len(old_ids) < len(json.loads(full_json)["model"]["vocab"])
    for ids, want in zip(subset.encode_batch(TEXTS), before):
        assert [old_ids[i] for i in ids] == want
    # The added tokens are kept, renumbered to where their old IDs went.
    config, full_config = json.loads(subset_json), json.loads(full_json)
    new_ids = {t["content"]: t["id"] for t in config["added_tokens"]}
    assert {c: old_ids[i] for c, i in new_ids.items()} == {t["content"]: t["id"] for t in full_config["added_tokens"]}
    # Other texts still encode, to IDs within the smaller vocabulary.
    for ids in subset.encode_batch(OTHER_TEXTS):
        assert all(0 <= i < len(old_ids) for i in ids)


def test_subset_refuses_another_model_type():
    config = json.loads(TOKENIZER_JSONS["wordpiece"]())
    config["model"] = {"type": "WordLevel", "vocab": {"a": 0}, "unk_token": "a"}
    config["added_tokens"] = []
    with pytest.raises(ValueError, match="a 'WordLevel' tokenizer model cannot keep part of its vocabulary"):
        tokens.vocabulary_subset(json.dumps(config), [0])


def test_languages_are_mixed_in_equal_parts():
    encode = tokens.PlainEncoder(TOKENIZER_JSONS["wordpiece"]()).encode_batch
    n = len(VOCAB)
    english = weights.probabilities(weights.wordlist_counts(encode, n))
    assert np.array_equal(weights.languages_probabilities(encode, n, ["en"]), english)
    french = weights.probabilities(weights.wordlist_counts(encode, n, language="fr"))
    mixed = weights.languages_probabilities(encode, n, ("en", "fr"))
    assert np.allclose(mixed, (english + french) / 2, rtol=1e-15) and np.isclose(mixed.sum(), 1)
    assert weights.languages_source(("en", "fr")) == "wordfreq en/large + wordfreq fr/large"


def test_languages_present_holds_the_cased_forms_of_listed_words():
    ids = {"haus": 1, "Haus": 2, "HAUS": 3, "hAUS": 4, ",": 5, "7": 6}
    present = weights.languages_present(lambda texts: [[ids[t]] if t in ids else [] for t in texts], 8, ["de"])
    assert present.tolist() == [False, True, True, True, False, True, True, False]


@pytest.mark.parametrize("languages, message", [
    (("en", "xx"), "language 'xx': wordfreq has no word frequencies for it; it has "),
    (("en", "en"), "languages name one language twice: en, en"),
    ((), "languages must be a non-empty sequence of language codes"),
    ("en", "languages must be a non-empty sequence of language codes, not 'en'"),
])
def test_bad_languages(languages, message):
    with pytest.raises(ValueError) as caught:
        weights.check_languages(languages)
    assert message in str(caught.value)


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    rng = random.Random(5)
    words = [w for w in WORDS[:12] if w.isalpha()]
    path = tmp_path_factory.mktemp("corpus") / "corpus.txt"
    path.write_text("\n".join(" ".join(rng.choice(words) for _ in range(rng.randint(2, 8)))
                              for _ in range(400)) + "\n", encoding="utf-8")
    return path


@pytest.mark.parametrize("family", ["bert", "xlm-roberta", "roberta"])
def test_vocabulary_from_the_corpus(tmp_path, corpus, family):
    teacher = (write_tiny_bert(tmp_path / "teacher") if family == "bert"
               else write_tiny_family(tmp_path / "teacher", family))
    full = corvanet.distill(teacher, tmp_path / "full", corpus=corpus, fit_corpus=False, **FAST)
    small = corvanet.distill(teacher, tmp_path / "small", corpus=corpus, fit_corpus=False,
                             vocabulary_from="corpus", **FAST)
    lines = corpus.read_text().split("\n")[:50]
    full_model, small_model = corvanet.TextModel(full.out_dir), corvanet.TextModel(small.out_dir)
    full_ids, full_offsets = full_model.tokenize(lines)
    small_ids, small_offsets = small_model.tokenize(lines)
    kept = small.config["recipe"]["tokens_kept"]
    assert small.config["recipe"]["vocabulary_from"] == "corpus" and small.config["table"]["rows"] == kept
    assert kept < full.config["table"]["rows"]
    subset_json, old_ids = tokens.vocabulary_subset((full.out_dir / "tokenizer.json").read_text(),
                                                    np.unique(full_ids))
    assert len(old_ids) == kept
    assert np.array_equal(np.asarray(old_ids)[small_ids], full_ids) and np.array_equal(small_offsets, full_offsets)
    # The fit on the smaller table works as well: its rows are the corpus's tokens.
    fitted = corvanet.distill(teacher, tmp_path / "fitted", corpus=corpus, vocabulary_from="corpus", **FAST)
    assert fitted.config["recipe"]["fit"] is not None and fitted.config["table"]["rows"] == kept


def test_vocabulary_from_languages_and_refusals(tmp_path):
    teacher = write_tiny_family(tmp_path / "teacher", "xlm-roberta")
    summary = corvanet.distill(teacher, tmp_path / "out", languages=("en", "fr"), vocabulary_from="languages", **FAST)
    recipe = summary.config["recipe"]
    assert recipe["weights"]["p"] == "wordfreq en/large + wordfreq fr/large"
    assert 4 < recipe["tokens_kept"] < 62
    assert corvanet.TextModel(summary.out_dir).encode(["le chat"]).shape == (1, summary.config["table"]["width"])
    for kwargs, message in [({"vocabulary_from": "corpus"}, 'vocabulary_from="corpus" needs a corpus'),
                            ({"vocabulary_from": "some"}, "vocabulary_from must be one of all, corpus, languages"),
                            ({"languages": ("en", "qq")}, "language 'qq': wordfreq has no word frequencies")]:
        with pytest.raises(ValueError) as caught:
            corvanet.distill(teacher, tmp_path / "refused", **kwargs, **FAST)
        assert message in str(caught.value)
        assert not (tmp_path / "refused").exists()
