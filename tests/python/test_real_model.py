"""corvanet_py on real files: the all-MiniLM-L6-v2 checkpoint as its upstream
tools wrote it, and the static models that examples/make_static_model.py makes
from it. Results are checked bit for bit against numpy, over tables loaded by
the safetensors library itself."""

from __future__ import annotations

import json
import struct
import sys
from pathlib import Path

import ml_dtypes  # noqa: F401  (lets the safetensors numpy loader read BF16)
import numpy as np
import pytest
from safetensors import safe_open

import corvanet_py
from helpers import bits
from hub_models import need_minilm
from reference import embed as reference

pytest.importorskip("tokenizers", reason="the test set installs tokenizers")

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import embed_text  # noqa: E402
import make_static_model  # noqa: E402
import text_tokens  # noqa: E402

DTYPES = {"F64", "F32", "F16", "BF16", "I64", "I32", "I16", "I8", "U8", "BOOL"}
ELEMENT_WIDTH = {"F64": 8, "F32": 4, "F16": 2, "BF16": 2, "I64": 8, "I32": 4, "I16": 2, "I8": 1, "U8": 1, "BOOL": 1}
SENTENCE = "The quick brown fox jumps over the lazy dog, twice!"


@pytest.fixture(scope="module")
def checkpoint() -> Path:
    return need_minilm()


@pytest.fixture(scope="module")
def static_models(checkpoint: Path, tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    root = tmp_path_factory.mktemp("static")
    return {d: make_static_model.make_static_model(checkpoint, root / d, d) for d in make_static_model.DTYPES}


# ---- an independent reading of the header and of the pooling --------------


def header_members(path: Path) -> list[tuple[str, object]]:
    """The header's top-level members in text order. Built with dict, every
    object keeps a repeated key at its first place with its last value."""
    with open(path, "rb") as f:
        (n,) = struct.unpack("<Q", f.read(8))
        text = f.read(n)
    return list(json.loads(text, object_pairs_hook=dict).items())


def _is_pair_of_u64(value: object) -> bool:
    return isinstance(value, list) and len(value) == 2 and all(type(v) is int and 0 <= v < 2**64 for v in value)


def _dtype(value: object) -> str | None:
    if isinstance(value, str):
        return value if value in DTYPES else None
    if isinstance(value, dict) and len(value) == 1:
        ((name, inner),) = value.items()
        return name if name in DTYPES and inner is None else None
    return None


def tensor_entry(value: object) -> tuple[str, list[int], list[int]] | None:
    if isinstance(value, dict):
        if not {"dtype", "shape", "data_offsets"} <= value.keys():
            return None
        parts = (value["dtype"], value["shape"], value["data_offsets"])
    elif isinstance(value, list) and len(value) == 3:
        parts = tuple(value)
    else:
        return None
    dtype = _dtype(parts[0])
    if dtype is None or not _is_pair_of_u64(parts[1]) or not _is_pair_of_u64(parts[2]):
        return None
    return dtype, parts[1], parts[2]


def embedding_tensor(path: Path) -> tuple[str, str, list[int], list[int]]:
    """(name, dtype, shape, data_offsets) of the first usable tensor entry."""
    for name, value in header_members(path):
        if name == "__metadata__":
            continue
        entry = tensor_entry(value)
        if entry is not None:
            return (name, *entry)
    raise AssertionError(f"{path} has no usable tensor entry")


def load_table(path: Path, name: str) -> np.ndarray:
    with safe_open(path, framework="np") as f:
        return f.get_tensor(name).astype(np.float32)


def assert_same_bits(got: list[float] | np.ndarray, want: np.ndarray) -> None:
    got_bits, want_bits = bits(got), bits(want)
    assert len(got_bits) == len(want_bits)
    bad = [i for i, (g, w) in enumerate(zip(got_bits, want_bits)) if g != w]
    assert not bad, f"{len(bad)} elements differ, first at {bad[0]}: {got_bits[bad[0]]:#x} != {want_bits[bad[0]]:#x}"


def assert_internal_failure(call, message: str) -> None:
    with pytest.raises(BaseException) as caught:
        call()
    assert not isinstance(caught.value, Exception)
    assert (type(caught.value).__module__, type(caught.value).__name__) == ("native_runtime", "InternalFailure")
    assert str(caught.value) == message


# ---- the checkpoint as written upstream -------------------------------------


def test_checkpoint_pools_the_first_usable_tensor_in_header_order(checkpoint: Path) -> None:
    weights = checkpoint / "model.safetensors"
    name, dtype, (rows, width), (begin, end) = embedding_tensor(weights)
    # The file holds over a hundred tensors; the choice is by header order, not by
    # name, so it need not be the word embeddings.
    names = [n for n, _ in header_members(weights)]
    assert names.index(name) < names.index("embeddings.word_embeddings.weight")
    table = load_table(weights, name)
    assert table.shape == (rows, width)

    model_dir = checkpoint  # the package's own folder, file name and all
    for normalize in (True, False):
        model = corvanet_py.StaticEmbedding(str(model_dir), normalize=normalize)
        ids = [rows - 1, 0, rows - 1]
        assert_same_bits(model.embed_tokens(ids), reference(table, ids, normalize))

    # Rows past the tensor's bytes are refused, and the instance stays usable.
    row_bytes = width * ELEMENT_WIDTH[dtype]
    length = end - begin
    model = corvanet_py.StaticEmbedding(str(model_dir))
    first_outside = length // row_bytes
    assert_internal_failure(
        lambda: model.embed_tokens([0, first_outside]),
        f"range end index {(first_outside + 1) * row_bytes} out of range for slice of length {length}",
    )
    assert_same_bits(model.embed_tokens([0]), reference(table, [0], True))


# ---- static models made by the example --------------------------------------


@pytest.mark.parametrize("dtype", sorted(make_static_model.DTYPES))
def test_static_model_holds_the_word_embeddings(
    dtype: str, checkpoint: Path, static_models: dict[str, Path]
) -> None:
    weights = static_models[dtype] / "model.safetensors"
    name, stored, shape, _ = embedding_tensor(weights)
    assert (name, stored, shape) == ("embeddings", dtype, [30522, 384])
    original = load_table(checkpoint / "model.safetensors", "embeddings.word_embeddings.weight")
    narrowed = {"F32": np.float32, "F16": np.float16, "BF16": ml_dtypes.bfloat16}[dtype]
    # Whole tables: compared as arrays, far too large for lists of patterns.
    narrowed_back = original.astype(narrowed).astype(np.float32)
    assert np.array_equal(load_table(weights, name).view(np.uint32), narrowed_back.view(np.uint32))
    assert (static_models[dtype] / "tokenizer.json").read_bytes() == (checkpoint / "tokenizer.json").read_bytes()


@pytest.mark.parametrize("dtype", sorted(make_static_model.DTYPES))
def test_static_model_embeds_text_like_numpy(dtype: str, static_models: dict[str, Path]) -> None:
    model_dir = static_models[dtype]
    table = load_table(model_dir / "model.safetensors", "embeddings")
    encode = text_tokens.load_encoder(model_dir / "tokenizer.json")
    sentence = encode(SENTENCE)
    # No padding and no [CLS]/[SEP] rows: only the words' own tokens.
    assert 0 < len(sentence) < 20 and not {0, 101, 102} & set(sentence)

    last = table.shape[0] - 1
    cases = [sentence, sentence + sentence[:3], [last], [last, 0, last, 0]]
    for normalize in (True, False):
        model = corvanet_py.StaticEmbedding(str(model_dir), normalize=normalize)
        for ids in cases:
            got = model.embed_tokens(ids)
            assert isinstance(got, list)
            assert_same_bits(got, reference(table, ids, normalize))

    row_bytes = 384 * ELEMENT_WIDTH[dtype]
    length = table.shape[0] * row_bytes
    assert_internal_failure(
        lambda: model.embed_tokens([last + 2]),
        f"range start index {(last + 2) * row_bytes} out of range for slice of length {length}",
    )


def test_embed_text_example_ranks_related_pairs_higher(
    static_models: dict[str, Path], capsys: pytest.CaptureFixture[str]
) -> None:
    assert embed_text.main([str(static_models["F32"])]) == 0
    scores: dict[str, list[float]] = {"related": [], "unrelated": []}
    for line in capsys.readouterr().out.splitlines():
        label, _, rest = line.partition(" ")
        if label in scores:
            scores[label].append(float(rest.split()[0]))
    assert scores["related"] and scores["unrelated"]
    assert min(scores["related"]) > max(scores["unrelated"])
