"""Words the cache computes itself by WordPiece's rules: the same IDs as the
tokenizer for every Unicode code point, alone and inside words, under each
setting of BertNormalizer and WordPiece that changes them; without asking
the tokenizer where the rules apply, and asking it where they do not."""

from __future__ import annotations

from pathlib import Path

import pytest

tokenizers = pytest.importorskip("tokenizers", reason="the test sets install tokenizers")

import corvanet  # noqa: E402
from corvanet._words import word_piece_rules  # noqa: E402
from test_text_exact import assert_same_ids  # noqa: E402
from tiny_tokenizer import bert_config, reference_encoder, write_model_dir  # noqa: E402

EVERY_CODE_POINT = [chr(c) for c in range(0x110000) if not 0xD800 <= c < 0xE000]
LATIN = [chr(c) for c in range(256)]

WORDS = [
    "Hello", "HÉLLO", "héllo", "sleeping", "cats", "Cats", "abc", "abcc", "Ab", "ABC", "é", "É", "ée", "Ée",
    "x¿y", "«text»", "a·b", "¡hola!", "x§y¶z", "soft\u00adhyphen", "a\x01b", "a\x7fb", "\x00", "a\x00b", "ß",
    "µ", "ÿ", "Ÿ", "½", "×÷", "ªº", "x" * 12, "x" * 13, "ab" * 6, "ab" * 7, "é" * 12, "é" * 13, "abx", "xab",
    "[UNK]", "x[UNK]y", "[unk]", "[CLS]x", "[", "]x", "text,world", "the...end", "a" * 300, "hello" * 40,
    "\u00c0\u00c1\u00c2\u00c3\u00c4\u00c5\u00c6\u00c7\u00c8", "\u00e0\u00e8\u00ec\u00f2\u00f9", "sleepé", "xy",
    "XY", "xyz", "axyb", "\u00d0\u00f0\u00de\u00fe",
]


def variant(change) -> dict:
    config = bert_config()
    change(config)
    return config


def cased(config: dict) -> None:
    config["normalizer"].update(lowercase=False, strip_accents=None)


def strip_only(config: dict) -> None:
    config["normalizer"].update(lowercase=False, strip_accents=True)


def lower_only(config: dict) -> None:
    config["normalizer"].update(lowercase=True, strip_accents=False)


def raw_text(config: dict) -> None:
    config["normalizer"].update(clean_text=False, handle_chinese_chars=False)


def no_normalizer(config: dict) -> None:
    config["normalizer"] = None


def short_words(config: dict) -> None:
    config["model"]["max_input_chars_per_word"] = 3


def other_prefix(config: dict) -> None:
    model = config["model"]
    model["continuing_subword_prefix"] = "%%"
    model["vocab"] = {k.replace("##", "%%"): v for k, v in model["vocab"].items()}


def normalized_added_token(config: dict) -> None:
    vocab = config["model"]["vocab"]
    config["added_tokens"].append({"id": len(vocab), "content": "xy", "single_word": False, "lstrip": False,
                                   "rstrip": False, "normalized": True, "special": False})
    vocab["xy-added"] = len(vocab)


def unmatched_unknown(config: dict) -> None:
    # The pieces that match nothing then give this ID, not [UNK]'s.
    config["model"]["unk_token"] = "x"


CONFIGS = {
    "lowercase": lambda config: None,
    "cased": cased,
    "strip only": strip_only,
    "lowercase only": lower_only,
    "no cleaning": raw_text,
    "no normalizer": no_normalizer,
    "3 characters a word": short_words,
    "another prefix": other_prefix,
    "normalized added token": normalized_added_token,
    "another unknown token": unmatched_unknown,
}


def contexts(characters: list[str]) -> list[str]:
    """Each character alone and in words: between letters, after a piece, repeated."""
    return [t for c in characters for t in (c, f"a{c}b", f"{c}c", f"x{c * 3}", f"Sleep{c}ing")]


@pytest.mark.parametrize("name", list(CONFIGS))
def test_latin_words_match_the_tokenizer_without_asking_it(tmp_path: Path, name: str) -> None:
    config = variant(CONFIGS[name])
    assert word_piece_rules(config) is not None
    directory = write_model_dir(tmp_path / "model", config, rows=len(config["model"]["vocab"]) + 1)
    model = corvanet.TextModel(directory)
    reference = reference_encoder(directory / "tokenizer.json")
    model.tokenize(["x"])  # the seed, checked with the tokenizer
    asked = model._words.asked
    texts = WORDS + contexts(LATIN) + [" ".join(WORDS)]
    assert_same_ids(model, texts, reference)
    # Only the words that hold an added token's text or a code point from
    # U+0100 up went to the tokenizer.
    rules = word_piece_rules(config)
    assert rules is not None
    forms = rules[4]

    def normalized(word: str) -> str:
        return "".join(forms[ord(c)] or "" for c in word if ord(c) < 256)

    added = rules[6]
    holding = {w for t in texts for w in t.split()
               if any(a in w or a in normalized(w) for a in added) or max(map(ord, w)) >= 256}
    assert model._words.asked - asked <= len(holding)
    assert_same_ids(model, texts, reference)  # and once more, stored


def test_every_code_point_matches_the_tokenizer(tmp_path: Path) -> None:
    directory = write_model_dir(tmp_path / "model")
    model = corvanet.TextModel(directory)
    reference = reference_encoder(directory / "tokenizer.json")
    for first in range(0, len(EVERY_CODE_POINT), 100_000):
        assert_same_ids(model, EVERY_CODE_POINT[first:first + 100_000], reference)
    assert_same_ids(model, contexts(EVERY_CODE_POINT[256:0x3000]), reference)


@pytest.mark.parametrize("change", [
    {"pre_tokenizer": {"type": "WhitespaceSplit"}},
    {"pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "BertPreTokenizer"}]}},
    {"normalizer": {"type": "Lowercase"}},
    {"model": {"type": "WordLevel", "vocab": {"a": 0, "[UNK]": 1}, "unk_token": "[UNK]"}},
    {"model": {"type": "WordPiece", "vocab": {"a": 0}, "unk_token": "[UNK]"}},  # no unknown token in it
])
def test_other_pipelines_keep_the_tokenizers_way(change: dict) -> None:
    assert word_piece_rules({**bert_config(), **change}) is None


def test_minilm_every_code_point(tmp_path: Path) -> None:
    from hub_models import need_minilm

    checkpoint = need_minilm()
    import json
    import shutil

    import numpy as np
    from safetensors.numpy import save_file

    shutil.copy(checkpoint / "tokenizer.json", tmp_path / "tokenizer.json")
    save_file({"embeddings": np.zeros((30522, 2), np.float32)}, str(tmp_path / "model.safetensors"))
    assert word_piece_rules(json.loads((tmp_path / "tokenizer.json").read_text())) is not None
    model = corvanet.TextModel(tmp_path)
    reference = reference_encoder(tmp_path / "tokenizer.json")
    for first in range(0, len(EVERY_CODE_POINT), 100_000):
        assert_same_ids(model, EVERY_CODE_POINT[first:first + 100_000], reference)
    assert_same_ids(model, contexts(LATIN) + WORDS, reference)
