"""corvanet.TextModel's surface beyond lists: every form texts come in (a
generator streamed a step at a time), fewer dimensions (dim=,
truncate_dim=), precisions and their ranges, and the model's facts."""

from __future__ import annotations

import collections
import json
import pickle
from pathlib import Path
from typing import Any

import numpy as np
import pytest

tokenizers = pytest.importorskip("tokenizers", reason="the test sets install tokenizers")

import corvanet  # noqa: E402
from safetensors.numpy import save_file  # noqa: E402
from tiny_tokenizer import write_model_dir  # noqa: E402

TEXTS = ["hello world", "", "a second text", "cats sleeping", "x y", "the cat", "é中", "hello", "world!"]
WIDTH = 70  # a 64-column block, an 8-column block's worth and a tail


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory: pytest.TempPathFactory) -> Path:
    directory = write_model_dir(tmp_path_factory.mktemp("surface") / "model")
    table = np.random.default_rng(5).standard_normal((24, WIDTH)).astype(np.float16)
    save_file({"embeddings": table}, str(directory / "model.safetensors"))
    return directory


@pytest.fixture(scope="module")
def model(model_dir: Path) -> corvanet.TextModel:
    return corvanet.TextModel(model_dir)


def assert_bits(got: np.ndarray, want: np.ndarray) -> None:
    assert got.dtype == want.dtype and got.shape == want.shape
    assert got.tobytes() == want.tobytes()


def unit(v: np.ndarray) -> np.ndarray:
    """v / max(sqrt(sum of squares), 1e-12), the sum in index order in
    float32 as the engine adds: the bits normalisation after a cut must give."""
    total = np.float32(0)
    for x in v.astype(np.float32):
        total = np.float32(total + np.float32(x * x))
    norm = max(np.sqrt(total), np.float32(1e-12))
    return (v / norm).astype(np.float32) if v.any() else v


# ---- every form of texts -----------------------------------------------


def forms() -> list[Any]:
    cases: list[Any] = [
        pytest.param(lambda t: list(t), id="list"),
        pytest.param(lambda t: tuple(t), id="tuple"),
        pytest.param(lambda t: (x for x in t), id="generator"),
        pytest.param(lambda t: map(str, t), id="map"),
        pytest.param(lambda t: iter(t), id="iterator"),
        pytest.param(lambda t: collections.deque(t), id="deque"),
        pytest.param(lambda t: dict.fromkeys(t).keys() if len(set(t)) == len(t) else list(t), id="dict-keys"),
        pytest.param(lambda t: np.array(t), id="numpy-str"),
        pytest.param(lambda t: np.array(t, dtype=object), id="numpy-object"),
        pytest.param(lambda t: np.array([x for x in t for _ in range(2)])[::2], id="numpy-strided"),
        pytest.param(lambda t: np.array(t, dtype=object)[::-1][::-1], id="numpy-object-view"),
    ]
    try:
        import pyarrow as pa

        cases += [
            pytest.param(lambda t: pa.array(t), id="pyarrow"),
            pytest.param(lambda t: pa.array(t, pa.large_string()), id="pyarrow-large"),
            pytest.param(lambda t: pa.chunked_array([t[:3], t[3:]]), id="pyarrow-chunked"),
        ]
    except ImportError:
        cases.append(pytest.param(None, id="pyarrow", marks=pytest.mark.skip(reason="pyarrow is not installed")))
    try:
        import pandas as pd

        cases.append(pytest.param(lambda t: pd.Series(t, index=range(10, 10 + len(t))), id="pandas"))
    except ImportError:
        cases.append(pytest.param(None, id="pandas", marks=pytest.mark.skip(reason="pandas is not installed")))
    return cases


@pytest.mark.parametrize("form", forms())
@pytest.mark.parametrize("batch_size", [1, 4, None])
def test_every_form_gives_the_rows_of_a_list(model: corvanet.TextModel, form: Any, batch_size: int | None) -> None:
    want = model.encode(list(TEXTS))
    assert_bits(model.encode(form(TEXTS), batch_size=batch_size), want)
    ids, offsets = model.tokenize(form(TEXTS))
    want_ids, want_offsets = model.tokenize(list(TEXTS))
    assert ids.tolist() == want_ids.tolist() and offsets.tolist() == want_offsets.tolist()


def test_a_str_is_one_vector(model: corvanet.TextModel) -> None:
    vector = model.encode("hello world")
    assert vector.shape == (WIDTH,)
    assert_bits(vector, model.encode(["hello world"])[0])
    assert model.encode("hello world", precision="ubinary").shape == ((WIDTH + 7) // 8,)
    out = np.zeros(WIDTH, np.float32)
    assert model.encode("hello world", out=out) is out
    assert_bits(out, vector)


class CountingBatch:
    """The model's BatchEmbedding, noting how many texts the generator had
    given each time a step is pooled."""

    def __init__(self, batch: Any, pulled: list[int]) -> None:
        self._batch, self._pulled, self.seen = batch, pulled, []

    def __getattr__(self, name: str) -> Any:
        return getattr(self._batch, name)

    def embed_flat(self, ids: Any, offsets: Any, **kwargs: Any) -> Any:
        self.seen.append((self._pulled[0], len(offsets) - 1))
        return self._batch.embed_flat(ids, offsets, **kwargs)


def test_a_generator_is_read_one_step_at_a_time(model_dir: Path) -> None:
    model = corvanet.TextModel(model_dir)
    pulled = [0]

    def texts():
        for i in range(23):
            pulled[0] += 1
            yield TEXTS[i % len(TEXTS)]

    counting = CountingBatch(model._batch, pulled)
    model._batch = counting
    vectors = model.encode(texts(), batch_size=5)
    done = 0
    for pulled_then, count in counting.seen:
        done += count
        # The step being pooled, and nothing beyond it, has been read.
        assert pulled_then == done
    assert done == 23 and [c for _, c in counting.seen] == [5, 5, 5, 5, 3]
    assert_bits(vectors, model.encode([TEXTS[i % len(TEXTS)] for i in range(23)]))


def form_errors() -> list[Any]:
    cases = [
        (lambda: iter(["a", "b", "c", 4]), {"batch_size": 2}, TypeError, "texts[3] must be str, not int"),
        (lambda: (t for t in ["a", "b", "c", "x\udfffy"]), {"batch_size": 3}, ValueError,
         "texts[3] holds a lone surrogate (U+DFFF at position 1), which has no UTF-8 form: the tokenizer cannot "
         "read it"),
        (lambda: np.array(["a", "b", "x\ud800"]), {}, ValueError,
         "texts[2] holds a lone surrogate (U+D800 at position 1), which has no UTF-8 form: the tokenizer cannot "
         "read it"),
        (lambda: np.array([["a"], ["b"]]), {}, ValueError, "texts must be one-dimensional, not an array of shape (2, 1)"),
        (lambda: np.array([1, 2]), {}, TypeError, "texts must be str items, not a numpy array of int64"),
        (lambda: np.array([b"a"]), {}, TypeError, "texts must be str items, not a numpy array of |S1"),
        (lambda: np.array(["a", 3], dtype=object), {}, TypeError, "texts[1] must be str, not int"),
        (lambda: (t for t in ["a"]), {"out": np.zeros((1, WIDTH), np.float32)}, TypeError,
         "out= needs texts of known length (a list, tuple or array), not generator"),
        (lambda: ["a"], {"out": np.zeros((1, WIDTH), np.float16), "precision": "float32"}, TypeError,
         "out must be a buffer of float32, not of format 'e'"),
        (lambda: ["a"], {"out": np.zeros((1, WIDTH), np.float32), "precision": "int8"}, TypeError,
         "out must be a buffer of int8, not of format 'f'"),
        (lambda: ["a"], {"out": np.zeros((1, WIDTH), np.uint8), "precision": "ubinary"}, ValueError,
         f"out must have shape (1, {(WIDTH + 7) // 8}) or ({(WIDTH + 7) // 8},), not (1, {WIDTH})"),
        (lambda: ["a"], {"out": np.zeros((1, WIDTH), ">f4")}, TypeError, "out must be a buffer of float32, not of format '>f'"),
        (lambda: ["a"], {"out": np.zeros(1, [("a", np.float32)] * 1)}, TypeError,
         "out must be a buffer of float32, not of format 'T{f:a:}'"),
        (lambda: ["a"], {"precision": "int4"}, ValueError,
         "precision must be one of float32, float16, int8, uint8, binary, ubinary, not 'int4'"),
        (lambda: ["a"], {"precision": None}, TypeError,
         "precision must be a str, one of float32, float16, int8, uint8, binary, ubinary; not NoneType"),
        (lambda: ["a"], {"truncate_dim": 0}, ValueError, f"truncate_dim must be from 1 to the model's width, {WIDTH}, not 0"),
        (lambda: ["a"], {"truncate_dim": WIDTH + 1}, ValueError,
         f"truncate_dim must be from 1 to the model's width, {WIDTH}, not {WIDTH + 1}"),
        (lambda: ["a"], {"truncate_dim": 2.0}, TypeError, "truncate_dim must be an int or None, not float"),
        (lambda: ["a"], {"precision": "int8", "ranges": np.zeros((2, WIDTH))}, TypeError,
         "ranges must be a corvanet.Quantizer, not ndarray"),
        (lambda: ["a"], {"precision": "int8", "ranges": corvanet.Quantizer(np.zeros((2, 3)))}, ValueError,
         f"ranges have width 3, the vectors {WIDTH}"),
    ]
    try:
        import pyarrow as pa

        cases += [
            (lambda: pa.array(["a", None, "b"]), {}, TypeError, "texts[1] must be str, not null"),
            (lambda: pa.array([1, 2]), {}, TypeError, "texts must be strings, not a pyarrow array of int64"),
        ]
    except ImportError:
        pass
    return cases


def test_errors_of_the_forms(model: corvanet.TextModel) -> None:
    for make, kwargs, error, message in form_errors():
        out = kwargs.get("out")
        before = None if out is None else out.copy()
        with pytest.raises(error) as caught:
            model.encode(make(), **kwargs)
        assert str(caught.value) == message, kwargs
        if out is not None:
            assert (out == before).all()


# ---- fewer dimensions -------------------------------------------------


@pytest.mark.parametrize("k", [1, 7, 8, 64, 65, WIDTH])
def test_dim_keeps_the_first_columns_then_normalises(model_dir: Path, k: int) -> None:
    raw = corvanet.TextModel(model_dir, normalize=False).encode(TEXTS)
    cut = corvanet.TextModel(model_dir, normalize=False, dim=k)
    assert cut.width == k
    # Without normalisation the cut is the first columns, bit for bit.
    assert_bits(cut.encode(TEXTS), np.ascontiguousarray(raw[:, :k]))
    want = np.stack([unit(row[:k]) for row in raw])
    assert_bits(corvanet.TextModel(model_dir, dim=k).encode(TEXTS), want)
    assert_bits(corvanet.TextModel(model_dir).encode(TEXTS, truncate_dim=k), want)


def test_dim_is_checked_and_kept(model_dir: Path) -> None:
    for dim, error, message in [
        (0, ValueError, f"dim must be from 1 to the model's width, {WIDTH}, not 0"),
        (WIDTH + 1, ValueError, f"dim must be from 1 to the model's width, {WIDTH}, not {WIDTH + 1}"),
        (True, TypeError, "dim must be an int or None, not bool"),
        ("8", TypeError, "dim must be an int or None, not str"),
    ]:
        with pytest.raises(error) as caught:
            corvanet.TextModel(model_dir, dim=dim)
        assert str(caught.value) == message
    model = corvanet.TextModel(model_dir, dim=8)
    with pytest.raises(ValueError, match="^truncate_dim must be from 1 to the model's width, 8, not 9$"):
        model.encode(["a"], truncate_dim=9)
    again = pickle.loads(pickle.dumps(model))
    assert again.width == 8
    assert_bits(again.encode(TEXTS), model.encode(TEXTS))
    assert repr(model) == f"corvanet.TextModel({str(model_dir)!r}, normalize=True, dim=8) <rows=24, width=8, dtype=F16>"


# ---- precisions -------------------------------------------------------


@pytest.mark.parametrize("precision", ["float32", "float16", "int8", "uint8", "binary", "ubinary"])
@pytest.mark.parametrize("truncate_dim", [None, 9])
def test_precision_is_the_quantised_float_vectors(model: corvanet.TextModel, precision: str,
                                                  truncate_dim: int | None) -> None:
    floats = model.encode(TEXTS, truncate_dim=truncate_dim)
    ranges = model.int8_ranges(truncate_dim)
    want = corvanet.quantize_embeddings(floats, precision, ranges=ranges)
    got = model.encode(TEXTS, precision=precision, truncate_dim=truncate_dim, batch_size=4)
    assert_bits(got, want)
    assert_bits(model.encode(iter(TEXTS), precision=precision, truncate_dim=truncate_dim, batch_size=4), want)
    out = np.zeros_like(want)
    assert model.encode(TEXTS, precision=precision, truncate_dim=truncate_dim, out=out) is out
    assert_bits(out, want)


def test_quantisation_conventions() -> None:
    x = np.array([[0.5, -1.0, 0.0, 2.0, -0.0, 1e-30, -3.0, 4.0, 1.0], [np.nan, 1, 1, 1, 1, 1, 1, 1, -1]],
                 np.float32)
    bits = np.array([[1, 0, 0, 1, 0, 1, 0, 1, 1], [0, 1, 1, 1, 1, 1, 1, 1, 0]], np.uint8)
    packed = np.array([[0b10010101, 0b10000000], [0b01111111, 0]], np.uint8)
    assert (np.packbits(bits, axis=1) == packed).all()
    assert_bits(corvanet.quantize_embeddings(x, "ubinary"), packed)
    assert_bits(corvanet.quantize_embeddings(x, "binary"), (packed.astype(np.int16) - 128).astype(np.int8))
    assert np.isnan(corvanet.quantize_embeddings(x, "float16")[1, 0])
    # 256 buckets over each dimension's range: [0, 255] makes bucket = floor(v).
    ranges = np.array([[0.0, -1.0], [255.0, 1.0]], np.float32)
    values = np.array([[0.0, -1.0], [0.99, 0.0], [1.0, 1.0], [254.99, -2.0], [255.0, 5.0], [300.0, -0.999]],
                      np.float32)
    assert corvanet.quantize_embeddings(values, "uint8", ranges=ranges).tolist() == [
        [0, 0], [0, 127], [1, 255], [254, 0], [255, 255], [255, 0]]
    assert corvanet.quantize_embeddings(values, "int8", ranges=ranges).tolist() == [
        [-128, -128], [-128, -1], [-127, 127], [126, -128], [127, 127], [127, -128]]
    # Without ranges: those of the vectors themselves, or of the calibration given.
    assert corvanet.quantize_embeddings(values[:3], "uint8").tolist() == [[0, 0], [252, 127], [255, 255]]
    assert_bits(corvanet.quantize_embeddings(values, "int8", calibration_embeddings=ranges),
                corvanet.quantize_embeddings(values, "int8", ranges=ranges))


def test_quantisation_errors(tmp_path: Path) -> None:
    nan = np.array([[1.0, 2.0], [np.nan, 0.0]], np.float32)
    for call, error, message in [
        (lambda: corvanet.quantize_embeddings(nan, "int8", ranges=np.ones((2, 2))), ValueError,
         "vectors row 1 holds NaN, which has no bucket"),
        (lambda: corvanet.quantize_embeddings(nan, "uint8"), ValueError, "calibration_embeddings row 1 holds NaN"),
        (lambda: corvanet.quantize_embeddings(np.ones((1, 2), np.int8), "binary"), TypeError,
         "embeddings must be floating-point vectors, not of dtype int8"),
        (lambda: corvanet.quantize_embeddings(np.ones((1, 3)), "int8", ranges=np.ones((2, 2))), ValueError,
         "vectors have width 3, the ranges 2"),
        (lambda: corvanet.Quantizer(np.ones((3, 2))), ValueError, "ranges must have shape (2, width), not (3, 2)"),
        (lambda: corvanet.Quantizer([[0, np.inf]] * 2), ValueError, "ranges must be finite"),
        (lambda: corvanet.Quantizer([[0, 2], [1, 1]]), ValueError,
         "ranges[1] must not be below ranges[0]: dimension 1 has 2.0 > 1.0"),
        (lambda: corvanet.quantize_embeddings(np.ones((1, 2)), "int8", ranges=np.ones((2, 2)),
                                              calibration_embeddings=np.ones((1, 2))), ValueError,
         "give ranges or calibration_embeddings, not both"),
    ]:
        with pytest.raises(error) as caught:
            call()
        assert str(caught.value) == message


def test_ranges_are_the_models_own_rows_and_travel(model_dir: Path, tmp_path: Path) -> None:
    model = corvanet.TextModel(model_dir)
    ranges = model.int8_ranges()
    # Every row as a one-token text, cut and normalised as the model does.
    table = corvanet.TextModel(model_dir, normalize=True)._batch
    rows = np.asarray(table.embed_batch([[i] for i in range(24)], columns=9))
    assert_bits(model.int8_ranges(9).ranges, np.stack([rows.min(axis=0), rows.max(axis=0)]))
    # Another instance gives the same ranges: queries and documents match.
    assert corvanet.TextModel(model_dir).int8_ranges() == ranges
    path = tmp_path / "ranges.npy"
    ranges.save(path)
    assert corvanet.Quantizer.load(path) == ranges
    with pytest.raises(FileExistsError, match="exists: a Quantizer is saved to a new file only$"):
        ranges.save(path)
    assert corvanet.Quantizer.load(path) == ranges
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ranges.npy"]


# ---- facts --------------------------------------------------------------


def test_tokenizer_is_the_tokenizers_object(model: corvanet.TextModel) -> None:
    assert isinstance(model.tokenizer, tokenizers.Tokenizer)
    assert json.loads(model.tokenizer.to_str())["model"]["vocab"]["hello"] == 4
