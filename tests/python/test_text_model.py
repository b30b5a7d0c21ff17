"""corvanet.TextModel on a small BERT-style tokenizer: every vector against
the tokenizer itself and corvanet_py, the argument checks and their texts,
out=, batch_size, threads, pickling and the missing-extra error."""

from __future__ import annotations

import collections.abc
import importlib.metadata
import json
import pickle
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

tokenizers = pytest.importorskip("tokenizers", reason="the test sets install tokenizers")

import corvanet  # noqa: E402
import corvanet_py  # noqa: E402
from tiny_tokenizer import bert_config, write_model_dir  # noqa: E402

TEXTS = [
    "Hello world", "", "   ", "\x00\u200b", "A second text, hello!", "cats sleeping",
    "x[CLS]y [SEP]", "[UNK]", "Été é e\u0301", "中x中", "abcabcabcabcabc", "abcabcabcabc", "HELLO\tWORLD\r\n",
    " \u00a0 hello\u3000world  ", "unknownword",
]


def reference_ids(tokenizer_json: Path, text: str) -> list[int]:
    """The tokenizer's own IDs for one text, padding, truncation and special tokens off."""
    tokenizer = tokenizers.Tokenizer.from_file(str(tokenizer_json))
    if hasattr(tokenizer, "compile"):
        return list(tokenizer.compile().encode(text, add_special_tokens=False, padding=None, truncation=None).ids)
    tokenizer.no_padding()
    tokenizer.no_truncation()
    return list(tokenizer.encode(text, add_special_tokens=False).ids)


def reference_vector(model_dir: Path, ids: list[int], normalize: bool) -> np.ndarray:
    if not ids:
        return np.zeros(6, dtype=np.float32)
    return np.array(corvanet_py.StaticEmbedding(str(model_dir), normalize).embed_tokens(ids), dtype=np.float32)


@pytest.fixture
def model_dir(tmp_path: Path) -> Path:
    return write_model_dir(tmp_path / "model")


def assert_bits(got: np.ndarray, want: np.ndarray) -> None:
    assert got.dtype == np.float32 and got.shape == want.shape
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32))


# ---- the results ------------------------------------------------------------


@pytest.mark.parametrize("normalize", [True, False])
def test_encode_and_tokenize_match_the_tokenizer_and_corvanet_py(model_dir: Path, normalize: bool) -> None:
    model = corvanet.TextModel(model_dir, normalize=normalize)
    want_ids = [reference_ids(model_dir / "tokenizer.json", t) for t in TEXTS]
    assert [] in want_ids and any(len(ids) > 3 for ids in want_ids)  # padding and truncation were off

    ids, offsets = model.tokenize(TEXTS)
    assert ids.dtype == np.uint32 and offsets.dtype == np.int64 and offsets.shape == (len(TEXTS) + 1,)
    assert [ids[offsets[i]:offsets[i + 1]].tolist() for i in range(len(TEXTS))] == want_ids

    vectors = model.encode(TEXTS)
    want = np.stack([reference_vector(model_dir, i, normalize) for i in want_ids])
    assert_bits(vectors, want)
    # No tokens: zeros, not the NaNs of an empty mean.
    assert not np.isnan(vectors).any()
    # One str: one vector, as sentence encoders give.
    assert_bits(model.encode(TEXTS[0]), want[0])


def test_facts_follow_the_table(model_dir: Path) -> None:
    model = corvanet.TextModel(str(model_dir), normalize=False)
    assert (model.width, model.rows, model.dtype, model.normalize) == (6, 24, "F32", False)
    assert model.encode([]).shape == (0, 6)
    assert repr(model) == f"corvanet.TextModel({str(model_dir)!r}, normalize=False) <rows=24, width=6, dtype=F32>"
    assert corvanet.__version__ == importlib.metadata.version("corvanet_py")
    assert corvanet.__all__ == ["CorvanetError", "Quantizer", "TextModel", "__version__", "distill", "evaluate",
                                "quantize_embeddings", "search", "similarity"]


class Texts(collections.abc.Sequence):
    def __init__(self, items: list[str]) -> None:
        self.items = items

    def __len__(self) -> int:
        return len(self.items)

    def __getitem__(self, i):  # type: ignore[no-untyped-def]
        return self.items[i]


class Str(str):
    pass


@pytest.mark.parametrize(
    "make",
    [list, tuple, Texts, lambda t: np.array(t, dtype=str), lambda t: [Str(x) for x in t]],
    ids=["list", "tuple", "Sequence", "numpy", "str-subclass"],
)
def test_any_sequence_of_str_is_taken(model_dir: Path, make) -> None:
    model = corvanet.TextModel(model_dir)
    texts = ["hello world", "a text", "the cat"]
    assert_bits(model.encode(make(texts)), model.encode(texts))


@pytest.mark.parametrize("batch_size", [1, 2, 7, None])
def test_batch_size_changes_no_bit(model_dir: Path, batch_size: int | None) -> None:
    model = corvanet.TextModel(model_dir)
    assert_bits(model.encode(TEXTS * 3, batch_size=batch_size), model.encode(TEXTS * 3, batch_size=10_000))


def test_out_receives_the_vectors_and_is_returned(model_dir: Path) -> None:
    model = corvanet.TextModel(model_dir)
    want = model.encode(TEXTS)
    for shape in [(len(TEXTS), 6), (len(TEXTS) * 6,)]:
        out = np.full(shape, 7.0, dtype=np.float32)
        assert model.encode(TEXTS, out=out, batch_size=4) is out
        assert_bits(out.reshape(len(TEXTS), 6), want)


def test_progress_bar_counts_the_texts(model_dir: Path, capsys: pytest.CaptureFixture[str]) -> None:
    pytest.importorskip("tqdm", reason="the test sets install tqdm")
    corvanet.TextModel(model_dir).encode(TEXTS * 2, batch_size=5, show_progress_bar=True)
    assert f"{len(TEXTS) * 2}/{len(TEXTS) * 2}" in capsys.readouterr().err


def test_threads_share_one_model(model_dir: Path) -> None:
    model = corvanet.TextModel(model_dir)
    texts = [f"{a} {b}" for a in TEXTS for b in TEXTS]
    want = model.encode(texts)
    results: list[np.ndarray] = []
    barrier = threading.Barrier(8)

    def run() -> None:
        barrier.wait()
        results.append(model.encode(texts, batch_size=13))

    threads = [threading.Thread(target=run) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 8
    for got in results:
        assert_bits(got, want)


def test_pickle_rebuilds_the_model(model_dir: Path) -> None:
    model = corvanet.TextModel(model_dir, normalize=False)
    again = pickle.loads(pickle.dumps(model))
    assert again.normalize is False
    assert_bits(again.encode(TEXTS), model.encode(TEXTS))


# ---- the tokenizer argument ------------------------------------------------


def test_tokenizer_from_elsewhere(tmp_path: Path) -> None:
    model_dir = write_model_dir(tmp_path / "model")
    moved = tmp_path / "elsewhere.json"
    (model_dir / "tokenizer.json").rename(moved)
    want = corvanet.TextModel(model_dir, tokenizer=moved).encode(TEXTS)
    assert_bits(corvanet.TextModel(model_dir, tokenizer=str(moved)).encode(TEXTS), want)

    given = tokenizers.Tokenizer.from_file(str(moved))
    assert_bits(corvanet.TextModel(model_dir, tokenizer=given).encode(TEXTS), want)
    # The caller's tokenizer keeps its own settings.
    assert given.padding is not None and given.truncation is not None


def test_errors_at_construction(tmp_path: Path) -> None:
    model_dir = write_model_dir(tmp_path / "model")
    (model_dir / "tokenizer.json").unlink()
    cases = [
        ({}, ValueError,
         f"{model_dir / 'tokenizer.json'} not found: TextModel needs the model's tokenizer. Pass it as "
         "TextModel(model_dir, tokenizer=...): a tokenizers.Tokenizer, or the path to a tokenizer.json elsewhere"),
        ({"tokenizer": tmp_path / "nope.json"}, ValueError, f"tokenizer file {tmp_path / 'nope.json'} not found"),
        ({"tokenizer": 5}, TypeError,
         "tokenizer must be a tokenizers.Tokenizer, the path to a tokenizer.json or None, not int"),
        ({"normalize": 1}, TypeError, "normalize must be a bool, not int"),
    ]
    for kwargs, error, message in cases:
        with pytest.raises(error) as caught:
            corvanet.TextModel(model_dir, **kwargs)
        assert str(caught.value) == message
    with pytest.raises(TypeError, match="^model_dir must be a str or a path, not int$"):
        corvanet.TextModel(5)  # type: ignore[arg-type]

    bad = tmp_path / "bad.json"
    bad.write_text("{")
    with pytest.raises(ValueError, match=f"^{bad} is not a tokenizer file the tokenizers library can read: "):
        corvanet.TextModel(model_dir, tokenizer=bad)


def test_a_table_smaller_than_the_vocabulary_is_refused(tmp_path: Path) -> None:
    model_dir = write_model_dir(tmp_path / "model", rows=12)
    with pytest.raises(ValueError) as caught:
        corvanet.TextModel(model_dir)
    assert str(caught.value) == (
        f"the table in {model_dir / 'model.safetensors'} has 12 rows, but the tokenizer's vocabulary has 24 "
        "token IDs: IDs from 12 up would have no row. This is likely a transformer checkpoint's folder, whose "
        "first 2-D tensor is a position or type table rather than the token embeddings; make a static model "
        "(one row per token) from it first")
    # One row more than needed is fine.
    corvanet.TextModel(write_model_dir(tmp_path / "bigger", rows=25))


# ---- the call's arguments --------------------------------------------------


def encode_errors() -> list:
    return [
        ({"texts": 5}, TypeError, "texts must be a str or an iterable of str, not int"),
        ({"texts": None}, TypeError, "texts must be a str or an iterable of str, not NoneType"),
        ({"texts": b"ab"}, TypeError, "texts must be a str or an iterable of str, not bytes"),
        ({"texts": {"a": 1}}, TypeError, "texts must be a str or an iterable of str, not dict"),
        ({"texts": {"a"}}, TypeError, "texts must be in an order: a set has none (pass a list, or sorted(texts))"),
        ({"texts": ["a", "b", 3]}, TypeError, "texts[2] must be str, not int"),
        ({"texts": ("a", b"b")}, TypeError, "texts[1] must be str, not bytes"),
        ({"texts": ["a", None]}, TypeError, "texts[1] must be str, not NoneType"),
        ({"texts": ["ok", "x\ud800y"]}, ValueError,
         "texts[1] holds a lone surrogate (U+D800 at position 1), which has no UTF-8 form: the tokenizer cannot "
         "read it"),
        ({"batch_size": 0}, ValueError, "batch_size must be at least 1, not 0"),
        ({"batch_size": 2.0}, TypeError, "batch_size must be a positive int or None, not float"),
        ({"batch_size": True}, TypeError, "batch_size must be a positive int or None, not bool"),
        ({"out": np.zeros((2, 5), np.float32)}, ValueError, "out must have shape (2, 6) or (12,), not (2, 5)"),
        ({"out": np.zeros(11, np.float32)}, ValueError, "out must have shape (2, 6) or (12,), not (11,)"),
        ({"out": np.zeros((2, 6), np.float64)}, TypeError, "out must be a buffer of float32, not of format 'd'"),
        ({"out": np.zeros((6, 2), np.float32).T}, ValueError, "out must be C-contiguous"),
        ({"out": "xx"}, TypeError, "out must be a writable float32 buffer, not str"),
    ]


def test_errors_of_encode(model_dir: Path) -> None:
    model = corvanet.TextModel(model_dir)
    for kwargs, error, message in encode_errors():
        call = {"texts": ["hello", "world"], **kwargs}
        with pytest.raises(error) as caught:
            model.encode(call.pop("texts"), **call)
        assert str(caught.value) == message, kwargs
    readonly = np.zeros((2, 6), np.float32)
    readonly.setflags(write=False)
    with pytest.raises(ValueError, match="^out must be writable$"):
        model.encode(["a", "b"], out=readonly)
    with pytest.raises(TypeError, match=r"^texts\[0\] must be str, not int$"):
        model.tokenize([1])


def test_a_refused_text_leaves_out_untouched(model_dir: Path) -> None:
    model = corvanet.TextModel(model_dir)
    out = np.full((4, 6), 7.0, np.float32)
    for texts in [["a", "b", "c", 4], ["a", "b", "c", "\udfff"]]:
        with pytest.raises((TypeError, ValueError)):
            model.encode(texts, out=out, batch_size=1)
        assert (out == 7.0).all()


def test_missing_extra_names_it(tmp_path: Path) -> None:
    script = (
        "import sys; sys.modules['tokenizers'] = None\n"
        "import corvanet\n"
        "try:\n"
        f"    corvanet.TextModel({str(tmp_path)!r})\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.stdout.strip() == (
        "corvanet.TextModel needs the 'tokenizers' package; install the \"text\" extra: "
        "pip install \"corvanet_py[text]\" (from a checkout: pip install \".[text]\")"), done.stderr
