"""The distillation teacher: a BERT sentence encoder run in numpy, checked
against an independent torch forward (tests/python/torch_bert_oracle.py under
the system Python), and its refusals of folders it cannot run faithfully."""

from __future__ import annotations

import hashlib
import json
import math
import struct
import sys
import time
import types
from pathlib import Path

import numpy as np
import pytest
from safetensors.numpy import load_file, save_file

import torch_bert_oracle as oracle
from hub_models import need_minilm
from tiny_bert import write_tiny_bert

pytest.importorskip("tokenizers", reason="the test set installs tokenizers")
from corvanet.distillation import bert  # noqa: E402
from corvanet.distillation.teacher import Teacher  # noqa: E402

pytestmark = pytest.mark.not_emulated

TEXTS = ["hello world", "the cats sat on the mat", "", "red blue green one two three is was and or not the cat dog",
         "zzzz qqq é 中 !", "A", "slow slowly fast faster, the dog sleeping on the red mat."]
# Per-vector cosine to the torch forward, far tighter than the 0.99999 the
# teacher must reach: float32 rounding in another summation order leaves
# 1 - cosine near 1e-13 here (1e-12 on MiniLM), while a tanh GELU or a
# LayerNorm epsilon of 1e-3 instead of 1e-12 already costs 2e-8.
COSINE = 1 - 1e-10
VARIANTS = {
    "mean+normalize": dict(pooling="mean", normalize=True),
    "cls": dict(pooling="cls", normalize=False),
    "plain": dict(plain=True),
    "bert-prefix+cls+normalize": dict(pooling="cls", normalize=True, prefix="bert.", seed=5),
}


def cosines(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    a64, b64 = a.astype(np.float64), b.astype(np.float64)
    return (a64 * b64).sum(1) / np.linalg.norm(a64, axis=1) / np.linalg.norm(b64, axis=1)


@pytest.fixture(scope="module")
def torch_oracle():
    missing = oracle.torch_missing()
    if missing:
        pytest.skip(f"no torch oracle: {missing}")
    return oracle.run


@pytest.fixture
def tiny(tmp_path: Path) -> Path:
    return write_tiny_bert(tmp_path / "tiny")


# ---- against the torch forward ---------------------------------------------


@pytest.mark.parametrize("variant", VARIANTS)
def test_agrees_with_torch(variant, tmp_path, torch_oracle):
    folder = write_tiny_bert(tmp_path / variant, **VARIANTS[variant])
    teacher = Teacher.open(folder)
    text_ids = teacher.tokenize(TEXTS)
    triples = [[teacher.cls_id, t, teacher.sep_id] for t in range(teacher.vocab_size)]
    # One request: the texts in one padded batch, each vocabulary triple.
    reference = torch_oracle(folder, text_ids + triples, states=True)
    # Batches of a few rows each, so that sorting and padding are exercised.
    sentences = teacher.encode(TEXTS, batch_tokens=20)
    assert sentences.dtype == np.float32 and sentences.shape == (len(TEXTS), teacher.hidden)
    assert cosines(sentences, reference["sentences"][: len(TEXTS)]).min() >= COSINE
    tokens = teacher.token_vectors(np.arange(teacher.vocab_size), batch_tokens=30)
    states = reference["states"][sum(map(len, text_ids)):].reshape(-1, 3, teacher.hidden)[:, 1]
    assert cosines(tokens, states).min() >= COSINE
    # The forward's states on a padded batch, compared where the mask is on.
    longest = max(map(len, text_ids))
    ids = np.zeros((len(text_ids), longest), dtype=np.int64)
    mask = np.zeros_like(ids)
    for r, row in enumerate(text_ids):
        ids[r, : len(row)], mask[r, : len(row)] = row, 1
    hidden = teacher.forward(ids, mask)
    assert hidden.dtype == np.float32 and hidden.shape == (len(text_ids), longest, teacher.hidden)
    ours = np.concatenate([hidden[r, : len(row)] for r, row in enumerate(text_ids)])
    assert cosines(ours, reference["states"][: len(ours)]).min() >= COSINE


def test_minilm_agrees_with_torch(torch_oracle):
    folder = need_minilm()
    teacher = Teacher.open(folder)
    assert (teacher.hidden, teacher.max_length, teacher.pooling, teacher.normalize) == (384, 256, "mean", True)
    texts = TEXTS + ["The quick brown fox jumps over the lazy dog. " * 40]
    ids = teacher.tokenize(texts)
    assert len(ids[-1]) == 256 and ids[-1][-1] == teacher.sep_id
    # Each text a batch of its own: no padding for torch to spend time on.
    reference = torch_oracle(folder, ids, bounds=np.arange(len(ids) + 1))
    assert cosines(teacher.encode(texts), reference["sentences"]).min() >= COSINE


def test_erf_is_within_float32_rounding():
    x = np.linspace(-7, 7, 100_001, dtype=np.float32)
    exact = np.array([math.erf(float(v)) for v in x])
    assert np.abs(bert.erf(x).astype(np.float64) - exact).max() < 6e-7


# ---- what the folder says ---------------------------------------------------


@pytest.mark.parametrize("variant, pooling, normalize, max_length", [
    ("mean+normalize", "mean", True, 24), ("cls", "cls", False, 24), ("plain", "mean", False, 40)])
def test_attributes(variant, pooling, normalize, max_length, tmp_path):
    folder = write_tiny_bert(tmp_path / "enc", **VARIANTS[variant])
    teacher = Teacher.open(folder)
    assert teacher.path == folder.absolute() and teacher.name == "enc"
    assert teacher.weights_sha256 == hashlib.sha256((folder / "model.safetensors").read_bytes()).hexdigest()
    assert (teacher.hidden, teacher.vocab_size) == (32, 66)
    assert (teacher.pooling, teacher.normalize, teacher.max_length) == (pooling, normalize, max_length)
    assert (teacher.cls_id, teacher.sep_id, teacher.pad_id) == (2, 3, 0)
    vectors = teacher.encode(TEXTS)
    assert np.allclose(np.linalg.norm(vectors, axis=1), 1, atol=1e-6) == normalize


def test_layer_norm_gamma_and_beta_names(tiny):
    expected = Teacher.open(tiny).encode(TEXTS)
    edit_tensors(tiny, lambda t: t.update({
        k.replace("LayerNorm.weight", "LayerNorm.gamma").replace("LayerNorm.bias", "LayerNorm.beta"): t.pop(k)
        for k in [k for k in t if ".LayerNorm." in k]}))
    assert "embeddings.LayerNorm.gamma" in header_of(tiny)
    assert np.array_equal(Teacher.open(tiny).encode(TEXTS), expected)


def test_weights_are_frozen(tiny):
    weights = Teacher.open(tiny)._checkpoint.weights
    assert isinstance(weights, types.MappingProxyType)
    array = weights["embeddings.word_embeddings.weight"]
    assert array.dtype == np.float32 and not array.flags.writeable


def test_tokenizer_truncates_to_max_length_without_padding(tiny):
    teacher = Teacher.open(tiny)
    # The file itself says truncate at 7 and pad to 16; the teacher uses max_length and no padding.
    long_ids, short_ids = teacher.tokenize(["the cat " * 30, "hello"])
    assert len(long_ids) == teacher.max_length == 24
    assert long_ids[0] == teacher.cls_id and long_ids[-1] == teacher.sep_id
    assert short_ids == [2, 12, 3]


def test_order_and_batching_do_not_change_vectors(tiny, monkeypatch):
    from corvanet.distillation import teacher as teacher_module

    teacher = Teacher.open(tiny)
    texts = TEXTS * 3
    one_by_one = np.concatenate([teacher.encode([t]) for t in texts])
    for batch_tokens in (1, 20, 16384):
        assert np.allclose(teacher.encode(texts, batch_tokens=batch_tokens), one_by_one, atol=2e-6)
    monkeypatch.setattr(teacher_module, "TEXT_WINDOW", 4)  # texts tokenized and sorted four at a time
    assert np.allclose(teacher.encode(texts, batch_tokens=20), one_by_one, atol=2e-6)
    reverse = teacher.encode(texts[::-1])
    assert np.allclose(reverse[::-1], one_by_one, atol=2e-6)
    ids = teacher.tokenize(texts)
    assert np.allclose(teacher.encode_ids(ids), one_by_one, atol=2e-6)


def test_threads_split_rows_without_changing_vectors(tiny):
    from corvanet.distillation import threads

    before = threads.blas_threads()
    texts = [" ".join(TEXTS[i % len(TEXTS)] for i in range(k % 5 + 1)) for k in range(400)]
    single = Teacher.open(tiny, threads=1).encode(texts)
    teacher = Teacher.open(tiny, threads=3)
    assert np.allclose(teacher.encode(texts), single, atol=2e-6)
    assert threads.blas_threads() == before
    # Callers on several threads at once: each gets its vectors, and the
    # BLAS thread count from before comes back when the last one ends.
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda k: teacher.encode(texts[k:] + texts[:k]), range(8)))
    for k, result in enumerate(results):
        assert np.allclose(result, np.roll(single, -k, axis=0), atol=2e-6)
    assert threads.blas_threads() == before


def test_token_vectors_do_not_depend_on_threads(tiny):
    # Blocks are cut from the token list alone, whichever thread takes
    # each, so vectors cached by runs with other thread counts match.
    tokens = np.arange(66)[::-1]
    single = Teacher.open(tiny, threads=1).token_vectors(tokens, batch_tokens=30)
    assert np.array_equal(Teacher.open(tiny, threads=3).token_vectors(tokens, batch_tokens=30), single)


@pytest.mark.parametrize("threads", [0, -1, 1.5, True])
def test_bad_thread_counts(tiny, threads):
    with pytest.raises(ValueError, match="threads must be a positive integer or None, not"):
        Teacher.open(tiny, threads=threads)


def test_empty_inputs(tiny):
    teacher = Teacher.open(tiny)
    assert teacher.encode([]).shape == (0, 32)
    assert teacher.encode_ids([]).shape == (0, 32)
    assert teacher.token_vectors([]).shape == (0, 32)


def test_progress_bar_with_stderr_gone(tiny, monkeypatch, capsys):
    teacher = Teacher.open(tiny)
    expected = teacher.encode(TEXTS)
    assert np.array_equal(teacher.encode(TEXTS, show_progress_bar=True), expected)
    assert "7/7" in capsys.readouterr().err
    monkeypatch.setattr(sys, "stderr", None)
    assert np.array_equal(teacher.encode(TEXTS, show_progress_bar=True), expected)
    teacher.token_vectors([5, 6], show_progress_bar=True)


def test_ctrl_c_passes_through_between_batches(tiny, monkeypatch):
    teacher = Teacher.open(tiny)
    calls = []
    forward = teacher.forward

    def interrupted(ids, mask):
        calls.append(len(ids))
        if len(calls) == 2:
            raise KeyboardInterrupt
        return forward(ids, mask)

    monkeypatch.setattr(teacher, "forward", interrupted)
    with pytest.raises(KeyboardInterrupt):
        teacher.encode(TEXTS, batch_tokens=8, show_progress_bar=True)
    assert len(calls) == 2


@pytest.mark.parametrize("threads", [1, 3])
def test_ctrl_c_passes_through_between_token_blocks(tiny, monkeypatch, threads):
    """Ctrl-C in a block ends the vocabulary pass: on one thread nothing
    after it runs, on several the blocks not yet started are dropped, and
    BLAS's thread count is restored."""
    from corvanet.distillation import threads as blas

    teacher = Teacher.open(tiny, threads=threads)
    calls = []
    token_states = bert.token_states

    def interrupted(ids, position, model):
        calls.append(len(ids))
        if len(calls) == 2:
            raise KeyboardInterrupt
        time.sleep(0.05)  # the other threads still at work when the interrupt arrives
        return token_states(ids, position, model)

    monkeypatch.setattr(bert, "token_states", interrupted)
    before = blas.blas_threads()
    with pytest.raises(KeyboardInterrupt):
        teacher.token_vectors(range(60), batch_tokens=3)
    # Each thread starts at most one block after the one interrupted.
    assert len(calls) == 2 if threads == 1 else len(calls) <= 2 + threads
    assert blas.blas_threads() == before


@pytest.mark.parametrize("call, message", [
    (lambda t: t.forward(np.array([[2, 66, 3]]), np.ones((1, 3))), "input_ids must lie in [0, 66), found 2 to 66"),
    (lambda t: t.forward(np.array([[2, -1, 3]]), np.ones((1, 3))), "input_ids must lie in [0, 66)"),
    (lambda t: t.forward(np.zeros((1, 41), dtype=np.int64), np.ones((1, 41))), "41 tokens exceed the encoder's 40"),
    (lambda t: t.forward(np.zeros((2, 3), dtype=np.int64), np.ones((2, 4))), "one (batch, tokens) shape"),
    (lambda t: t.forward(np.zeros((2, 3)), np.ones((2, 3))), "input_ids must hold integers"),
    (lambda t: t.encode_ids([[2, 3], []]), "id_lists[1] is empty"),
    (lambda t: t.encode_ids([[2, 3], [2, 5.5, 3]]), "id_lists[1] must be a sequence of integer token IDs"),
    (lambda t: t.encode_ids([[2, 3], [[2, 3]]]), "id_lists[1] must be a sequence of integer token IDs"),
    (lambda t: t.encode_ids([[2, 99, 3]]), "input_ids must lie in [0, 66), found 2 to 99"),
    (lambda t: t.encode_ids([[2] * 25]), "id_lists[0] holds 25 tokens, more than max_length 24"),
    (lambda t: t.encode(["a"], batch_tokens=0), "batch_tokens must be a positive integer, not 0"),
    (lambda t: t.token_vectors([1, 66]), "token_ids must lie in [0, 66), found 1 to 66"),
    (lambda t: t.token_vectors([[1, 2]]), "token_ids must be a flat sequence of integers"),
])
def test_bad_calls(tiny, call, message):
    with pytest.raises(ValueError) as caught:
        call(Teacher.open(tiny))
    assert message in str(caught.value)


@pytest.mark.parametrize("texts, error", [("one text", TypeError), (["a", 3], TypeError)])
def test_bad_texts(tiny, texts, error):
    with pytest.raises(error):
        Teacher.open(tiny).encode(texts)


# ---- folders refused ---------------------------------------------------------


def edit_json(path: Path, **changes) -> None:
    data = json.loads(path.read_text())
    data.update(changes)
    path.write_text(json.dumps(data))


def edit_tensors(folder: Path, edit) -> None:
    tensors = load_file(str(folder / "model.safetensors"))
    edit(tensors)
    save_file(tensors, str(folder / "model.safetensors"))


def set_header(folder: Path, header: bytes, data: bytes = b"") -> None:
    (folder / "model.safetensors").write_bytes(struct.pack("<Q", len(header)) + header + data)


def poison(value: float):
    def edit(tensors):
        tensors["encoder.layer.1.output.dense.weight"][3, 5] = value
    return edit


def header_of(folder: Path) -> dict:
    data = (folder / "model.safetensors").read_bytes()
    (n,) = struct.unpack("<Q", data[:8])
    return json.loads(data[8:8 + n])


def shift_offsets(folder: Path) -> None:
    data = (folder / "model.safetensors").read_bytes()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    entry = header["embeddings.LayerNorm.bias"]
    entry["data_offsets"] = [entry["data_offsets"][0], entry["data_offsets"][1] + 4]
    set_header(folder, json.dumps(header).encode(), data[8 + n:])


def remove(name: str):
    return lambda folder: (folder / name).unlink()


# (name, how the good folder is spoilt, the file named, the cause in the message)
BAD_FOLDERS = [
    ("distilbert", lambda f: edit_json(f / "config.json", model_type="distilbert"), "config.json",
     "model_type 'distilbert': unsupported model family; the teacher runs BERT-family encoders"),
    ("no model_type", lambda f: edit_json(f / "config.json", model_type=None), "config.json",
     "no model_type: unsupported model family"),
    ("relu", lambda f: edit_json(f / "config.json", hidden_act="relu"), "config.json",
     "hidden_act 'relu' is not supported"),
    ("relative positions", lambda f: edit_json(f / "config.json", position_embedding_type="relative_key"),
     "config.json", "position_embedding_type 'relative_key' is not supported"),
    ("heads", lambda f: edit_json(f / "config.json", num_attention_heads=5), "config.json",
     "hidden_size 32 is not a multiple of num_attention_heads 5"),
    ("width", lambda f: edit_json(f / "config.json", intermediate_size=80), "model.safetensors",
     "tensor 'encoder.layer.0.intermediate.dense.weight' has shape [64, 32], config.json makes it [80, 32]"),
    ("hidden", lambda f: (edit_json(f / "config.json", hidden_size=48),
                          edit_json(f / "1_Pooling" / "config.json", word_embedding_dimension=48)), "model.safetensors",
     "tensor 'embeddings.word_embeddings.weight' has shape [66, 32], config.json makes it [66, 48]"),
    ("hidden vs pooling", lambda f: edit_json(f / "config.json", hidden_size=48), "1_Pooling/config.json",
     "word_embedding_dimension 32 differs from the encoder's hidden_size 48"),
    ("vocab rows", lambda f: edit_json(f / "config.json", vocab_size=70), "model.safetensors",
     "tensor 'embeddings.word_embeddings.weight' has shape [66, 32], config.json makes it [70, 32]"),
    ("tokenizer vs rows", lambda f: edit_json(f / "config.json", vocab_size=60), "tokenizer.json",
     "has token IDs up to 65, but the encoder has vocab_size 60 embedding rows"),
    ("layers", lambda f: edit_json(f / "config.json", num_hidden_layers=1), "model.safetensors",
     "holds tensor 'encoder.layer.1.attention.output.LayerNorm.bias', but config.json says num_hidden_layers 1"),
    ("missing tensor", lambda f: edit_tensors(f, lambda t: t.pop("encoder.layer.1.output.LayerNorm.bias")),
     "model.safetensors", "tensor 'encoder.layer.1.output.LayerNorm.bias' is missing"),
    ("no embeddings", lambda f: edit_tensors(f, lambda t: t.pop("embeddings.word_embeddings.weight")),
     "model.safetensors", "no tensor named embeddings.word_embeddings.weight"),
    ("NaN", lambda f: edit_tensors(f, poison(float("nan"))), "model.safetensors",
     "tensor 'encoder.layer.1.output.dense.weight' holds 1 NaN or Inf values"),
    ("Inf", lambda f: edit_tensors(f, poison(float("-inf"))), "model.safetensors",
     "tensor 'encoder.layer.1.output.dense.weight' holds 1 NaN or Inf values"),
    ("I64", lambda f: set_header(f, json.dumps({"embeddings.word_embeddings.weight": {
        "dtype": "I64", "shape": [66, 32], "data_offsets": [0, 66 * 32 * 8]}}).encode(), bytes(66 * 256)),
     "model.safetensors", "tensor 'embeddings.word_embeddings.weight' is I64; the teacher reads F32, F16, F64, BF16"),
    ("truncated", lambda f: (f / "model.safetensors").write_bytes((f / "model.safetensors").read_bytes()[:5000]),
     "model.safetensors", "lie outside the"),
    ("short", lambda f: (f / "model.safetensors").write_bytes(b"\x01\x02"), "model.safetensors",
     "2 bytes, too short for a safetensors file"),
    ("huge header length", lambda f: (f / "model.safetensors").write_bytes(struct.pack("<Q", 2**62) + b"{}"),
     "model.safetensors", "header length 4611686018427387904 exceeds the file"),
    ("header not JSON", lambda f: set_header(f, b"{not json"), "model.safetensors",
     "the safetensors header is not valid JSON"),
    ("header a list", lambda f: set_header(f, b"[]"), "model.safetensors", "header is not a JSON object"),
    ("huge shape", lambda f: set_header(f, json.dumps({"embeddings.word_embeddings.weight": {
        "dtype": "F32", "shape": [2**40, 2**40], "data_offsets": [0, 8]}}).encode(), bytes(8)),
     "model.safetensors", "shape [1099511627776, 1099511627776] of F32 needs"),
    ("offsets vs shape", shift_offsets, "model.safetensors", "offsets span 132"),
    ("unknown dtype", lambda f: set_header(f, json.dumps({"x": {"dtype": "Q7", "shape": [1],
                                                                "data_offsets": [0, 1]}}).encode(), b"\0"),
     "model.safetensors", "tensor 'x': unknown dtype 'Q7'"),
    ("no weights", remove("model.safetensors"), "model.safetensors", "missing; the teacher reads the weights"),
    ("pickle only", lambda f: ((f / "model.safetensors").rename(f / "pytorch_model.bin")), "pytorch_model.bin",
     "a pickle, which runs code when loaded"),
    ("no config", remove("config.json"), "config.json", "cannot be read"),
    ("config not JSON", lambda f: (f / "config.json").write_text("{"), "config.json", "not valid JSON"),
    ("no tokenizer", remove("tokenizer.json"), "tokenizer.json", "missing; the teacher tokenizes"),
    ("tokenizer garbage", lambda f: (f / "tokenizer.json").write_text('{"model": 3}'), "tokenizer.json",
     "not a tokenizer file the tokenizers library can read"),
    ("dense module", lambda f: (f / "modules.json").write_text(json.dumps(json.loads(
        (f / "modules.json").read_text()) + [{"path": "3_Dense", "type": "sentence_transformers.models.Dense"}])),
     "modules.json", "lists the modules Transformer, Pooling, Normalize, Dense; the teacher runs"),
    ("module path escapes", lambda f: (f / "modules.json").write_text(json.dumps([
        {"path": "../elsewhere", "type": "sentence_transformers.models.Transformer"},
        {"path": "1_Pooling", "type": "sentence_transformers.models.Pooling"}])),
     "modules.json", "module path '../elsewhere' leaves the model folder"),
    ("max pooling", lambda f: edit_json(f / "1_Pooling" / "config.json", pooling_mode_mean_tokens=False,
                                        pooling_mode_max_tokens=True), "1_Pooling/config.json",
     "pooling mode 'max' is not supported, only mean or cls"),
    ("two poolings", lambda f: edit_json(f / "1_Pooling" / "config.json", pooling_mode_cls_token=True),
     "1_Pooling/config.json", "sets 2 pooling modes (cls, mean)"),
    ("max length", lambda f: edit_json(f / "sentence_bert_config.json", max_seq_length=41),
     "sentence_bert_config.json", "max_seq_length 41 exceeds the encoder's max_position_embeddings 40"),
    ("not a folder", lambda f: None, "model.safetensors", "not a folder"),
]


@pytest.mark.parametrize("spoil, file, cause", [case[1:] for case in BAD_FOLDERS],
                         ids=[case[0] for case in BAD_FOLDERS])
def test_bad_folders(tiny, spoil, file, cause):
    spoil(tiny)
    target = tiny / "model.safetensors" if cause == "not a folder" else tiny
    with pytest.raises(ValueError) as caught:
        Teacher.open(target)
    message = str(caught.value)
    assert str(tiny / file) in message and cause in message, message


def test_pickle_refusal_gives_the_conversion(tiny):
    (tiny / "model.safetensors").rename(tiny / "pytorch_model.bin")
    with pytest.raises(ValueError, match=r"safetensors.torch as s; s.save_file\(.*torch.load\('pytorch_model.bin'"):
        Teacher.open(tiny)


def bfloat16_file(folder: Path) -> None:
    """model.safetensors rewritten with every float tensor as BF16 (the top
    16 bits of each float32, truncated), written by hand: numpy has no
    bfloat16 type for the safetensors library to take."""
    tensors = load_file(str(folder / "model.safetensors"))
    header, blobs, offset = {}, [], 0
    for name, array in sorted(tensors.items()):
        if array.dtype == np.float32:
            blob, dtype = (array.view(np.uint32) >> 16).astype("<u2").tobytes(), "BF16"
        else:
            blob, dtype = array.astype("<i8").tobytes(), "I64"
        header[name] = {"dtype": dtype, "shape": list(array.shape), "data_offsets": [offset, offset + len(blob)]}
        blobs.append(blob)
        offset += len(blob)
    set_header(folder, json.dumps(header).encode(), b"".join(blobs))


@pytest.mark.parametrize("rewrite", [
    lambda f: edit_tensors(f, lambda t: t.update({k: v.astype(np.float16) for k, v in t.items()
                                                   if v.dtype == np.float32})),
    bfloat16_file,
], ids=["F16", "BF16"])
def test_half_precision_weights_are_read(tiny, rewrite):
    rounded = load_file(str(tiny / "model.safetensors"))
    expected_teacher = Teacher.open(tiny)
    rewrite(tiny)
    teacher = Teacher.open(tiny)
    for name, array in teacher._checkpoint.weights.items():
        original = rounded[name]
        # Each weight is the float32 one to the format's precision.
        assert np.allclose(array, original, rtol=2**-7, atol=1e-30), name
    assert cosines(teacher.encode(TEXTS), expected_teacher.encode(TEXTS)).min() > 0.99
