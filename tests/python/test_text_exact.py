"""The word cache against the tokenizer itself: all-MiniLM-L6-v2's own
tokenizer.json on hostile strings, on a fixed corpus and on generated texts
(hypothesis), with a roomy and a tiny cache; which pipelines the cache
serves; and, for pipelines it must not serve, that TextModel still gives the
tokenizer's IDs. Every expected ID list comes from encoding one text at a
time with the tokenizer, no TextModel code involved."""

from __future__ import annotations

import json
import shutil
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

tokenizers = pytest.importorskip("tokenizers", reason="the test sets install tokenizers")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402
from safetensors.numpy import save_file  # noqa: E402

import corvanet  # noqa: E402
import corvanet_text  # noqa: E402
import corvanet_py  # noqa: E402
from corvanet._words import (ASCII_PUNCTUATION, WHITE_SPACE, isolated_characters, word_piece_rules,  # noqa: E402
                             word_separators)
from tiny_tokenizer import bert_config, reference_encoder, write_model_dir  # noqa: E402

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))
import make_corpus  # noqa: E402
from hub_models import need_minilm  # noqa: E402

HOSTILE = [
    # accents and combining marks, composed and not, a mark with nothing before it
    "café naïve résumé", "cafe\u0301 nai\u0308ve", "\u0301abc \u0301", "Ω\u0301 A\u030a\u0323", "Ångström ﬁnance",
    # CJK and other scripts
    "中文字符测试", "日本語のテキスト", "한국어 텍스트", "abc中def", "Привет мир", "مرحبا بالعالم", "नमस्ते",
    # emoji and other characters beyond the BMP
    "😀 👍🏽 🇫🇷 👨‍👩‍👧", "𝔘𝔫𝔦𝔠𝔬𝔡𝔢 𝟙𝟚𝟛", "\U00010000\U0010ffff",
    # Greek capital sigma at the ends of words
    "ΟΔΟΣ ΟΔΟΣ. ΣΑΣ Σ ΑΣ\u00a0ΒΣ", "ὈΔΥΣΣΕΎΣ ΣΣ", "ΑΣ\u3000ΑΣ",
    # tabs, CR/LF, and every other Unicode space
    "a\tb\r\nc\n\nd\re", "one\u00a0two\u1680three\u2000four\u2001five\u2002six\u2003seven",
    "x\u2004y\u2005z\u2006w\u2007v\u2008u\u2009t\u200as\u2028r\u2029q\u202fp\u205fo\u3000n",
    # control and format characters, some White_Space, some removed
    "\x00a\x01b\x1fc\x7fd\x85e\x0bf\x0cg", "h\u200bi\u200dj\ufeffk\u2060l\u00adm", "\x1c\x1d\x1e\x1f",
    # lone replacement characters
    "\ufffd", "a\ufffdb", "\ufffd \ufffd\ufffd",
    # words about the model's per-word limit (100 characters) and the cache's key limit
    "a" * 99, "a" * 100, "a" * 101, "ab" * 60, "x" * 300, "é" * 130, "word " + "y" * 256 + " word",
    # the special tokens' own text inside words
    "x[CLS]y", "[SEP][SEP]", "[UNK]word", "a[MASK] [PAD]", "[cls] [CLS [SEP", "CLS] ]", "[CLS]" * 3,
    # runs of spaces, leading and trailing spaces, nothing at all
    " " * 50 + "a" + " " * 50, "  hello  ", "\t\nhello\r\n", "", " ", "\u3000", "\x00", "\u200b",
    # punctuation and numbers
    "hello,world!...", "don't U.S.A. e.g.", "3.14159 1,000,000 -5", "<html><body>x</body></html>",
    # punctuation that stands alone next to marks, composing characters, specials and long words
    "<\u0338 =\u0338> a>\u0338", "x.\u0301y ,\u0327", "é.É", "a_b__c", "$1,000.00", "https://x.org/a?b=c&d#e",
    "[SEP]. .[CLS] ,[UNK],", "f(x)[0]{y}", "'quoted' \"both\" `tick`", "(" * 30 + ")" * 30,
    "a" * 99 + "." + "b" * 101, "\u00bf\u00a1\u2019s \uff0c\uff01 \u3002",
]


def texts_with_pairs() -> list[str]:
    joins = [" ", "", "\t", "\u00a0", "\x0b", "\u200b", "\x85"]
    found = list(HOSTILE)
    for i, a in enumerate(HOSTILE):
        b = HOSTILE[(i * 7 + 3) % len(HOSTILE)]
        found.append(a + joins[i % len(joins)] + b)
    return found


@pytest.fixture(scope="module")
def minilm_dir(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """all-MiniLM-L6-v2's tokenizer.json beside a random table of one row per token."""
    checkpoint = need_minilm()
    directory = tmp_path_factory.mktemp("minilm")
    shutil.copy(checkpoint / "tokenizer.json", directory / "tokenizer.json")
    table = np.random.default_rng(11).standard_normal((30522, 3)).astype(np.float32)
    save_file({"embeddings": table}, str(directory / "model.safetensors"))
    return directory


@pytest.fixture(scope="module")
def minilm_reference(minilm_dir: Path):
    return reference_encoder(minilm_dir / "tokenizer.json")


def assert_same_ids(model: corvanet.TextModel, texts: list[str], reference) -> None:
    ids, offsets = model.tokenize(texts)
    bad = []
    for i, text in enumerate(texts):
        got = ids[offsets[i]:offsets[i + 1]].tolist()
        want = reference(text)
        if got != want:
            bad.append((text, got, want))
    assert not bad, f"{len(bad)} texts differ, first: {bad[0]!r}"


def small_cache(model: corvanet.TextModel, max_bytes: int) -> None:
    """Swaps in a cache of another cap, for tests that must see it emptied."""
    config = json.loads((Path(model._model_dir) / "tokenizer.json").read_text())
    separators = word_separators(config)
    assert separators is not None
    model._cache = corvanet_text.WordCache(separators, max_bytes, isolated=isolated_characters(config),
                                           word_pieces=word_piece_rules(config))
    model._route = type(model._route)()  # and a first step that takes the cache


# ---- all-MiniLM-L6-v2 -------------------------------------------------------


def test_minilm_is_served_by_the_cache(minilm_dir: Path) -> None:
    model = corvanet.TextModel(minilm_dir)
    assert model._cache is not None
    # clean_text deletes these three White_Space characters instead of splitting there.
    assert set(word_separators(json.loads((minilm_dir / "tokenizer.json").read_text())) or "") == \
        set(WHITE_SPACE) - set("\x0b\x0c\x85")


@pytest.mark.parametrize("max_bytes", [None, 6 << 10])
def test_hostile_strings_match_the_tokenizer(minilm_dir: Path, minilm_reference, max_bytes: int | None) -> None:
    model = corvanet.TextModel(minilm_dir)
    if max_bytes is not None:
        small_cache(model, max_bytes)
    texts = texts_with_pairs()
    # Twice: first from the tokenizer (misses), then from the table (hits).
    assert_same_ids(model, texts, minilm_reference)
    assert_same_ids(model, texts, minilm_reference)
    assert model._cache.memory_bytes <= model._cache.max_bytes
    if max_bytes is not None:
        assert model._cache.resets > 0


def test_vectors_are_the_bits_of_corvanet_py(minilm_dir: Path, minilm_reference) -> None:
    texts = texts_with_pairs()
    for normalize in (True, False):
        vectors = corvanet.TextModel(minilm_dir, normalize=normalize).encode(texts, batch_size=17)
        single = corvanet_py.StaticEmbedding(str(minilm_dir), normalize)
        for text, row in zip(texts, vectors):
            ids = minilm_reference(text)
            want = np.array(single.embed_tokens(ids), np.float32) if ids else np.zeros(3, np.float32)
            assert np.array_equal(row.view(np.uint32), want.view(np.uint32)), text


def test_a_fixed_corpus_matches_the_tokenizer(minilm_dir: Path, minilm_reference, tmp_path: Path) -> None:
    corpus = make_corpus.write_corpus(tmp_path / "corpus.txt", 3000, seed=5)
    texts = corpus.read_text(encoding="utf-8").splitlines()
    model = corvanet.TextModel(minilm_dir)
    assert_same_ids(model, texts, minilm_reference)
    small_cache(model, 32 << 10)
    assert_same_ids(model, texts, minilm_reference)
    assert model._cache.resets > 0


@pytest.mark.parametrize("threads", [1, 8])
def test_threads_learning_on_a_fresh_model_match_the_tokenizer(minilm_dir: Path, minilm_reference, tmp_path: Path,
                                                               threads: int) -> None:
    """Threads seed and learn one fresh model at once (each its own new
    words, and the same ones), then read it warm: every ID the tokenizer's,
    and every word learnt once and kept (a warm pass asks for none)."""
    corpus = make_corpus.write_corpus(tmp_path / "corpus.txt", 1500, seed=9)
    texts = corpus.read_text(encoding="utf-8").splitlines() + texts_with_pairs()
    parts = [texts[i::threads] + texts[:50] for i in range(threads)]
    model = corvanet.TextModel(minilm_dir)
    barrier = threading.Barrier(threads)
    failures: list[BaseException] = []

    def run(part: list[str]) -> None:
        barrier.wait()
        try:
            for _ in range(2):  # fresh, then warm
                assert_same_ids(model, part, minilm_reference)
        except BaseException as e:
            failures.append(e)

    workers = [threading.Thread(target=run, args=(p,)) for p in parts]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert not failures, failures[0]
    # Words too long to store are asked each time: as many as one thread asks warm.
    alone = corvanet.TextModel(minilm_dir)
    alone.tokenize(texts)
    before = alone._words.asked
    alone.tokenize(texts)
    asked = model._words.asked
    assert_same_ids(model, texts, minilm_reference)
    assert model._words.asked - asked == alone._words.asked - before
    assert model._cache.entries == alone._cache.entries and model._cache.resets == 0


# Words the vocabulary knows, hostile characters, and every kind of space.
PARTS = st.one_of(
    st.sampled_from(["the", "hello", "world", "##s", "un", "##able", "[CLS]", "[SEP]", "[UNK]", "[MASK]", "[PAD]",
                     "Σ", "ΑΣ", "é", "e\u0301", "中", "😀", "\ufffd", "don't", "...", "a" * 101]),
    st.sampled_from(list(WHITE_SPACE) + ["\x00", "\x1f", "\u200b", "\u00ad", "\ufeff", "\u0301", "\x7f"]),
    st.text(min_size=1, max_size=6),
)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(st.lists(PARTS, max_size=12).map("".join), min_size=1, max_size=8))
def test_generated_texts_match_the_tokenizer(minilm_dir: Path, minilm_reference, texts: list[str]) -> None:
    texts = [t for t in texts if not any(0xD800 <= ord(c) <= 0xDFFF for c in t)]
    model = _shared_model(minilm_dir)
    assert_same_ids(model, texts, minilm_reference)


_models: dict[Path, corvanet.TextModel] = {}


def _shared_model(directory: Path) -> corvanet.TextModel:
    # One model (and cache) across examples, so later examples hit what
    # earlier ones stored; a tiny cap, so it is also emptied on the way.
    if directory not in _models:
        _models[directory] = corvanet.TextModel(directory)
        small_cache(_models[directory], 8 << 10)
    return _models[directory]


# ---- which pipelines the cache serves ---------------------------------------


def with_(config: dict, **changes) -> dict:
    config = json.loads(json.dumps(config))
    for path, value in changes.items():
        node = config
        *parents, last = path.split("__")
        for p in parents:
            node = node[int(p)] if isinstance(node, list) else node[p]
        if isinstance(node, list):
            node[int(last)] = value
        else:
            node[last] = value
    return config


BERT = bert_config()
def added(content: str, **flags) -> dict:
    token = {"id": len(BERT["model"]["vocab"]), "content": content, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True}
    return {**token, **flags}


NOT_BERT_SPACES = set(WHITE_SPACE) - set("\x0b\x0c\x85")
WORD_LEVEL = {"type": "WordLevel", "vocab": BERT["model"]["vocab"], "unk_token": "[UNK]"}
SEQUENCE_NORMALIZER = {"type": "Sequence", "normalizers": [{"type": "NFKC"}, {"type": "Lowercase"},
                                                            {"type": "StripAccents"}]}
METASPACE = {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True}
BYTE_LEVEL = {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True}
SPLIT = {"type": "Split", "pattern": {"String": " "}, "behavior": "Removed", "invert": False}

PIPELINES = [
    # (name, config, separators or None)
    ("bert", BERT, NOT_BERT_SPACES),
    ("bert, clean_text off", with_(BERT, normalizer__clean_text=False), set(WHITE_SPACE)),
    ("no normalizer", with_(BERT, normalizer=None), set(WHITE_SPACE)),
    ("normalizer sequence", with_(BERT, normalizer=SEQUENCE_NORMALIZER), set(WHITE_SPACE)),
    ("bert in a sequence", with_(BERT, normalizer={"type": "Sequence", "normalizers": [BERT["normalizer"]]}),
     NOT_BERT_SPACES),
    ("whitespace split, word level", with_(BERT, pre_tokenizer={"type": "WhitespaceSplit"}, model=WORD_LEVEL),
     NOT_BERT_SPACES),
    ("whitespace", with_(BERT, pre_tokenizer={"type": "Whitespace"}), NOT_BERT_SPACES),
    ("pre-tokenizer sequence", with_(BERT, pre_tokenizer={"type": "Sequence", "pretokenizers": [
        {"type": "WhitespaceSplit"}, {"type": "BertPreTokenizer"}]}), NOT_BERT_SPACES),
    ("normalized ascii added token", with_(BERT, added_tokens=BERT["added_tokens"] + [added("<x>", normalized=True)]),
     NOT_BERT_SPACES),
    ("nfd", with_(BERT, normalizer={"type": "NFD"}), set(WHITE_SPACE)),
    ("nfc", with_(BERT, normalizer={"type": "NFC"}), set(WHITE_SPACE)),
    ("whitespace then bert", with_(BERT, pre_tokenizer={"type": "Sequence", "pretokenizers": [
        {"type": "Whitespace"}, {"type": "BertPreTokenizer"}]}), NOT_BERT_SPACES),
    ("metaspace", with_(BERT, pre_tokenizer=METASPACE), None),
    ("byte level", with_(BERT, pre_tokenizer=BYTE_LEVEL, normalizer=None), None),
    ("split on a pattern", with_(BERT, pre_tokenizer=SPLIT), None),
    ("no pre-tokenizer", with_(BERT, pre_tokenizer=None), None),
    # each word marked alike after the split; only the first word marked
    ("sequence with metaspace", with_(BERT, pre_tokenizer={"type": "Sequence", "pretokenizers": [
        {"type": "WhitespaceSplit"}, METASPACE]}), NOT_BERT_SPACES),
    ("sequence with metaspace first", with_(BERT, pre_tokenizer={"type": "Sequence", "pretokenizers": [
        {"type": "WhitespaceSplit"}, {**METASPACE, "prepend_scheme": "first"}]}), None),
    ("replace normalizer", with_(BERT, normalizer={"type": "Replace", "pattern": {"String": "a"}, "content": " "}),
     None),
    ("prepend normalizer", with_(BERT, normalizer={"type": "Prepend", "prepend": "\u2581"}), None),
    ("added token with a space", with_(BERT, added_tokens=BERT["added_tokens"] + [added("new york")]), None),
    ("added token with a no-break space", with_(BERT, added_tokens=BERT["added_tokens"] + [added("a\u00a0b")]),
     None),
    # they take the spaces beside them, which would be dropped anyway
    ("lstrip added token", with_(BERT, added_tokens=BERT["added_tokens"] + [added("<m>", lstrip=True)]),
     NOT_BERT_SPACES),
    ("rstrip added token", with_(BERT, added_tokens=BERT["added_tokens"] + [added("<m>", rstrip=True)]),
     NOT_BERT_SPACES),
    ("lstrip, rstrip normalized added token", with_(BERT, added_tokens=BERT["added_tokens"] + [
        added("<m>", lstrip=True, rstrip=True, normalized=True)]), NOT_BERT_SPACES),
    ("single-word added token", with_(BERT, added_tokens=BERT["added_tokens"] + [added("<m>", single_word=True)]),
     None),
    ("normalized non-ascii added token",
     with_(BERT, added_tokens=BERT["added_tokens"] + [added("\u00b4x", normalized=True)]), None),
    ("bpe model", with_(BERT, model={"type": "BPE", "vocab": {"a": 0}, "merges": [], "unk_token": None}), None),
    ("unknown key", {**BERT, "something_new": {"type": "X"}}, None),
]


@pytest.mark.parametrize(("name", "config", "separators"), PIPELINES, ids=[p[0] for p in PIPELINES])
def test_which_pipelines_the_cache_serves(name: str, config: dict, separators: set[str] | None) -> None:
    got = word_separators(config)
    assert (None if got is None else set(got)) == separators


NOT_IN_SPECIALS = "".join(c for c in ASCII_PUNCTUATION if c not in "[]")
ISOLATED = {
    # name in PIPELINES -> the characters that stand alone
    "bert": NOT_IN_SPECIALS,
    "no normalizer": NOT_IN_SPECIALS,
    "nfd": NOT_IN_SPECIALS,
    "pre-tokenizer sequence": NOT_IN_SPECIALS,
    "whitespace then bert": NOT_IN_SPECIALS,
    # NFKC and NFC compose "<", "=" and ">" with a following U+0338
    "normalizer sequence": "",
    "nfc": "",
    # Whitespace keeps runs of punctuation together; WhitespaceSplit keeps it in words
    "whitespace": "",
    "whitespace split, word level": "",
    "normalized ascii added token": "".join(c for c in NOT_IN_SPECIALS if c not in "<>"),
}


@pytest.mark.parametrize(("name", "isolated"), ISOLATED.items())
def test_which_characters_stand_alone(name: str, isolated: str) -> None:
    config = next(p[1] for p in PIPELINES if p[0] == name)
    assert isolated_characters(config) == isolated


# (tokenizers 1.x loads a ByteLevel pre-tokenizer only with a BPE model, and
# no Metaspace that marks the first word only after a split.)
LOADABLE = [p for p in PIPELINES if p[0] not in ("unknown key", "bpe model", "byte level",
                                                 "sequence with metaspace first")]


@pytest.mark.parametrize(("name", "config", "separators"), LOADABLE, ids=[p[0] for p in LOADABLE])
def test_every_pipeline_gives_the_tokenizers_ids(tmp_path: Path, name: str, config: dict, separators) -> None:
    """Served by the cache or not, TextModel gives what the tokenizer gives."""
    config = json.loads(json.dumps(config))
    vocab = config["model"]["vocab"]
    for token in config["added_tokens"]:
        vocab.setdefault(token["content"], token["id"])
    for extra in ["\u2581hello", "\u2581world", "Ġhello", "<x>", "<m>"]:
        vocab.setdefault(extra, len(vocab))
    model_dir = write_model_dir(tmp_path / "model", config, rows=max(vocab.values()) + 1)
    model = corvanet.TextModel(model_dir)
    assert (model._cache is not None) == (separators is not None)
    texts = texts_with_pairs() + ["new york a\u00a0b <x> <m>x y<m> \u00b4x", " <m> ", "<m>", "a<m>b", "<m><m> <m>",
                                  "a\x0b <m> \x0bb", "a \x0b<m>\x0b b", "a\x85\u3000<m>\u2028\x0cb", "\t<m>\n",
                                  "\u4e2d<m>\u4e2d", "\u00b4<m>\u00b4", "a <m>\u0301b", "[SEP] <m> [CLS]"]
    assert_same_ids(model, texts, reference_encoder(model_dir / "tokenizer.json"))


def test_texts_of_new_words_match_whichever_way_they_go(minilm_dir: Path, minilm_reference) -> None:
    """Mostly new words send steps to the tokenizer on whole texts, and
    now and then back to the cache: the IDs are the same either way."""
    import random

    rng = random.Random(4)
    # Greek letters, which the WordPiece rules leave to the tokenizer: its
    # novelty is what turns the route.
    texts = [" ".join("".join(rng.choices("\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u03b7\u03b8\u03b9\u03ba",
                                          k=rng.randint(3, 9))) for _ in range(12)) + " the end"
             for _ in range(400)]
    model = corvanet.TextModel(minilm_dir)
    model._route.EVIDENCE = 100  # the default asks for more texts than this test has
    ways = []
    for first in range(0, len(texts), 20):
        ways.append(model._route.use_cache())
        model._route.steps -= 1  # the call below takes the same decision again
        assert_same_ids(model, texts[first:first + 20], minilm_reference)
    assert True in ways and False in ways
