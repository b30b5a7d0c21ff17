"""The word cache on a byte-level BPE pipeline (RoBERTa's): separators kept,
each run of White_Space leading the word after it; which such pipelines it
serves, and the IDs it gives against the tokenizer's own, one text at a time."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

tokenizers = pytest.importorskip("tokenizers", reason="the test sets install tokenizers")

import corvanet  # noqa: E402
import corvanet_text  # noqa: E402
from corvanet._words import WHITE_SPACE, separators_kept, word_separators  # noqa: E402
from tiny_tokenizer import (  # noqa: E402
    byte_level_config, ids_of, reference_encoder, served_exactly, write_model_dir)


@pytest.fixture(scope="module")
def byte_level_dir(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return write_model_dir(tmp_path_factory.mktemp("byte_level"), byte_level_config())


TEXTS = [
    # the first word, with and without White_Space before it; White_Space alone, at the end
    "hello world", "hello", " hello", "  hello", "\nhello", "", " ", "   ", "\n", "a ", "a  ", "a \n", " \t ",
    # runs of White_Space: all but the last space are tokens of their own
    "a  b", "a   b", "a\n\nb", "a \nb", "a\n b", "a\t\tb", "a \u00a0b", "a\u00a0 b", "a\r\n\r\nb",
    # contractions, punctuation, digits: pieces within a word
    "it's  'll", "'s 's", "hello,world!  ...", "3.14  1,000", "a'", "'", "x'sx",
    # added tokens, the mask taking the White_Space before it
    "<mask>", "a <mask>", "a  <mask>", "a\n<mask>b", " <mask> ", "<mask>  b", "<s> </s>", "x<s>y", "<mask><mask>",
    # letters of other scripts, marks, emoji
    "caf\u00e9  na\u0131ve", "a \u0301b", "\u4e2d\u6587 \u4e2d", "\U0001f600 \U0001f600\U0001f600",
] + ["a" + s + "b" for s in WHITE_SPACE] + ["a" + s + s + "b" + s for s in WHITE_SPACE] + [
    s + "hello" for s in WHITE_SPACE]


def test_served_by_the_cache_with_the_tokenizers_ids(byte_level_dir: Path) -> None:
    model, reference, want = served_exactly(byte_level_dir, TEXTS)
    # One text at a time, in a cache emptied often.
    model._cache = corvanet_text.WordCache(WHITE_SPACE, 4 << 10, keep_separators=True)
    for text, expected in zip(TEXTS, want):
        assert ids_of(model, [text]) == [expected], text
    # Dropped, as for other pipelines, the separators would lose their IDs.
    model._cache = corvanet_text.WordCache(WHITE_SPACE)
    assert ids_of(model, ["a  b"]) != [reference("a  b")]


def with_(**changes) -> dict:
    config = byte_level_config()
    for key, value in changes.items():
        part, _, inner = key.partition("__")
        if inner:
            config[part] = {**config[part], inner: value}
        else:
            config[part] = value
    return config


def with_added(**flags) -> dict:
    config = byte_level_config()
    config["added_tokens"].append({"id": 999, "content": "<x>", "single_word": False, "lstrip": False,
                                   "rstrip": False, "normalized": True, "special": True, **flags})
    return config


PIPELINES = [
    # (name, config, served)
    ("roberta's", byte_level_config(), True),
    ("no use_regex key", {**byte_level_config(), "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False}},
     True),
    # a space put before the text: a piece that starts with a newline would get one too
    ("add_prefix_space", with_(pre_tokenizer__add_prefix_space=True), False),
    ("no add_prefix_space key", {**byte_level_config(), "pre_tokenizer": {"type": "ByteLevel"}}, False),
    ("no pattern", with_(pre_tokenizer__use_regex=False), False),
    ("dropout", with_(model__dropout=0.1), False),
    ("a normalizer", with_(normalizer={"type": "NFC"}), False),
    ("another split pattern", with_(pre_tokenizer={"type": "Split", "pattern": {"Regex": {
        "pattern": r"\s+|\S+", "syntax": "fancy_regex"}}}), False),
    ("rstrip added token", with_added(rstrip=True), False),
    ("single-word added token", with_added(single_word=True), False),
    ("added token with a space", {**with_added(), "added_tokens": [
        *byte_level_config()["added_tokens"], {"id": 999, "content": "a b", "normalized": False}]}, False),
    ("lstrip added token", with_added(lstrip=True), True),
    ("wordpiece model", with_(model={"type": "WordPiece", "vocab": {"[UNK]": 0}, "unk_token": "[UNK]"}), False),
]


@pytest.mark.parametrize(("name", "config", "served"), PIPELINES, ids=[p[0] for p in PIPELINES])
def test_which_byte_level_pipelines_the_cache_serves(name: str, config: dict, served: bool) -> None:
    assert separators_kept(config) == served
    assert (word_separators(config) == WHITE_SPACE) if served else word_separators(config) is None


def test_the_form_tokenizers_1x_writes_is_served(byte_level_dir: Path) -> None:
    written = json.loads(tokenizers.Tokenizer.from_file(str(byte_level_dir / "tokenizer.json")).to_str())
    assert separators_kept(written)
    if written["pre_tokenizer"].get("type") == "Split":  # tokenizers 1.x
        other = json.loads(json.dumps(written))
        other["model"]["byte_level"] = False
        assert not separators_kept(other)
