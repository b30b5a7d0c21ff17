"""The word cache on a SentencePiece-style pipeline (a Precompiled
normalizer's char map, WhitespaceSplit then Metaspace, Unigram), as the
multilingual models bring it: which such pipelines it serves, and the IDs
it gives against the tokenizer's own, one text at a time."""

from __future__ import annotations

import base64
import json
from pathlib import Path

import pytest

tokenizers = pytest.importorskip("tokenizers", reason="the test sets install tokenizers")

import corvanet  # noqa: E402
import corvanet_text  # noqa: E402
from corvanet._words import WHITE_SPACE, clusters, isolated_characters, word_separators  # noqa: E402
from tiny_tokenizer import (  # noqa: E402
    CHAR_MAP, char_map, ids_of, reference_encoder, served_exactly, unigram_config, write_model_dir)

NOT_VT = set(WHITE_SPACE) - {"\x0b"}  # the char map deletes U+000B


def model_config() -> dict:
    config = unigram_config()
    config["model"]["vocab"].append(["<mask>", 0.0])
    return config


@pytest.fixture(scope="module")
def unigram_dir(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return write_model_dir(tmp_path_factory.mktemp("unigram"), model_config())


TEXTS = [
    # the first word, and words after separators at the start
    "hello world", "a", " a", "\u3000a b", "\n\ta", "", " ", "\u00a0",
    # the mark in the text itself: inside, before and after a word, alone
    "a\u2581b", "\u2581a", "a\u2581", "\u2581", "\u2581 \u2581\u2581", "x \u2581\u2581x",
    # a mark after a separator: the char map replaces the cluster "\u00a0\u0301" by a space alone
    "a\u00a0\u0301b", "\u00a0\u0301", "a \u0301b", "a\u2000\u0301\u0301b", "a\u3000\u0301", "a\t\u0301b",
    "x\u00a0\u200db", "a\u00a0\u0e33", "x\u00a0\U0001f3fbx", "a\u00a0\u093f\u0301b",
    # a prepended character before a separator
    "a\u0600 b", "a\u0600\u00a0b", "a\u00ad\u00a0b", "\u0600 ",
    # deleted (U+000B, a soft hyphen) or mapped to a space (U+00B4) inside a word, a ligature, full width
    "a\x0bb", "a \x0b b", "\x0b", "a\u00adb", "a\u00b4b", "\u00b4\u00b4 \u00b4", "\ufb01 \uff21\u00b4", "a\u00b4 b",
    # added tokens, the mask taking the spaces before it
    "<mask>", "a <mask>b", " <mask>", "a<mask>", "a\u00a0\u0301<mask>", "a\x0b <mask>", "<s>x</s>",
    "<mask> <mask>\u3000<mask>", "\u2581<mask>", "<mask>\u2581",
    "\u4e2d\u4e2d \u4e2d", "hello\u00a0world\u2028hello\u2029world\x85a\x0cb\rc",
] + ["a" + s + "b" for s in WHITE_SPACE] + ["a" + s + s + "b" + s for s in WHITE_SPACE] + [
    s + "\u0301a" for s in WHITE_SPACE]


def test_served_by_the_cache_with_the_tokenizers_ids(unigram_dir: Path) -> None:
    model, reference, want = served_exactly(unigram_dir, TEXTS)
    # A cache that fills with the pieces of one text at a time, and is emptied often.
    config = model._tokenizer.config
    model._cache = corvanet_text.WordCache(word_separators(config), 4 << 10, clusters=clusters(config))
    for text, expected in zip(TEXTS, want):
        assert ids_of(model, [text]) == [expected], text


def test_held_separators_are_what_keeps_it_exact(unigram_dir: Path) -> None:
    """Cut at the separator before a mark, the word would miss the mark that the cluster's replacement drops."""
    reference = reference_encoder(unigram_dir / "tokenizer.json")
    model = corvanet.TextModel(unigram_dir)
    model._cache = corvanet_text.WordCache(word_separators(model._tokenizer.config))
    text = "a\u00a0\u0301b"
    assert ids_of(model, [text]) != [reference(text)]


def with_normalizer(replacements: dict[str, str]) -> dict:
    config = unigram_config()
    config["normalizer"]["precompiled_charsmap"] = char_map(replacements)
    return config


def with_pre(metaspace: dict) -> dict:
    config = unigram_config()
    config["pre_tokenizer"]["pretokenizers"][1] = metaspace
    return config


def charsmap_blob(blob: bytes) -> dict:
    config = unigram_config()
    config["normalizer"]["precompiled_charsmap"] = base64.b64encode(blob).decode()
    return config


METASPACE = unigram_config()["pre_tokenizer"]["pretokenizers"][1]
PIPELINES = [
    # (name, config, separators or None)
    ("sentencepiece", unigram_config(), NOT_VT),
    ("prepend never", with_pre({**METASPACE, "prepend_scheme": "never"}), NOT_VT),
    ("older add_prefix_space", with_pre({"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True}),
     NOT_VT),
    ("no char map key for U+000B", with_normalizer({"\u00a0": " "}), set(WHITE_SPACE)),
    ("U+3000 deleted, U+2000 made a letter", with_normalizer({"\u3000": "", "\u2000": "x", "\u2001": " \u2581"}),
     set(WHITE_SPACE) - {"\u3000", "\u2000", "\u2001"}),
    # a mark only on the first word, or runs of spaces given marks
    ("prepend first", with_pre({**METASPACE, "prepend_scheme": "first"}), None),
    ("metaspace alone", {**unigram_config(), "pre_tokenizer": METASPACE}, None),
    ("metaspace before the split", {**unigram_config(), "pre_tokenizer": {
        "type": "Sequence", "pretokenizers": [METASPACE, {"type": "WhitespaceSplit"}]}}, None),
    ("a mark of two characters", with_pre({**METASPACE, "replacement": "\u2581\u2581"}), None),
    # a key that starts with a separator and goes on: a cluster may match it
    ("key from a separator on", with_normalizer({**CHAR_MAP, "\u00a0\u0301": " "}), None),
    ("key from a space on", with_normalizer({" x": "y"}), None),
    ("char map with another normalizer", {**unigram_config(), "normalizer": {"type": "Sequence", "normalizers": [
        unigram_config()["normalizer"], {"type": "Lowercase"}]}}, None),
    # a normalized added token whose characters the map changes, and one it leaves alone
    ("normalized token the map changes", {**with_normalizer({**CHAR_MAP, "X": "x"}), "added_tokens": [
        {"id": 30, "content": "<X>", "normalized": True}]}, None),
    ("normalized token the map leaves", {**with_normalizer({**CHAR_MAP, "X": "x"}), "added_tokens": [
        {"id": 30, "content": "<x>", "normalized": True}]}, NOT_VT),
    ("unnormalized token the map would change", {**with_normalizer({**CHAR_MAP, "X": "x"}), "added_tokens": [
        {"id": 30, "content": "<X>", "normalized": False}]}, NOT_VT),
    # maps that cannot be read
    ("empty char map", charsmap_blob(b""), None),
    ("trie size beyond the map", charsmap_blob(b"\x00\x01\x00\x00" + b"\x00" * 40), None),
    ("trie size not whole units", charsmap_blob(b"\x06\x00\x00\x00" + b"\x00" * 40), None),
    ("not base64", {**unigram_config(), "normalizer": {"type": "Precompiled", "precompiled_charsmap": "%%"}}, None),
    ("replacement beyond the map", charsmap_blob(base64.b64decode(char_map(CHAR_MAP))[:-40]), None),
]


@pytest.mark.parametrize(("name", "config", "separators"), PIPELINES, ids=[p[0] for p in PIPELINES])
def test_which_sentencepiece_pipelines_the_cache_serves(name: str, config: dict, separators: set[str] | None) -> None:
    got = word_separators(config)
    assert (None if got is None else set(got)) == separators
    if got is not None:
        assert isolated_characters(config) == ""
        assert clusters(config) is not None


def test_random_char_maps_are_read_or_refused() -> None:
    import random

    rng = random.Random(5)
    for _ in range(300):
        blob = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 64)))
        if len(blob) >= 4 and rng.random() < 0.7:
            blob = (len(blob) - 4 & ~3).to_bytes(4, "little") + blob[4:]
        got = word_separators(charsmap_blob(blob))
        assert got is None or set(got) <= set(WHITE_SPACE)


def test_the_form_tokenizers_1x_writes_is_served(unigram_dir: Path) -> None:
    written = json.loads(tokenizers.Tokenizer.from_file(str(unigram_dir / "tokenizer.json")).to_str())
    assert set(word_separators(written) or "") == NOT_VT
    if written.get("piece_normalizer") is not None:  # tokenizers 1.x
        only_space = json.loads(json.dumps(written))
        only_space["piece_normalizer"]["whitespace_match"] = "only_space"
        assert word_separators(only_space) is None
        first = json.loads(json.dumps(written))
        first["piece_normalizer"]["prepend"] = "first"
        assert word_separators(first) is None
