"""The teacher on the families beside BERT (RoBERTa, XLM-RoBERTa, MPNet):
each tiny random encoder checked against its own torch forward
(tests/python/torch_bert_oracle.py under the system Python), MPNet's
relative position buckets against the reference formula in torch, and the
faults of these families' folders refused by name."""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import pytest
from safetensors.numpy import load_file, save_file

import torch_bert_oracle as oracle
from tiny_families import CLS, PAD, SEP, long_text, write_tiny_family

pytest.importorskip("tokenizers", reason="the test set installs tokenizers")
from corvanet.distillation import bert  # noqa: E402
from corvanet.distillation.teacher import Teacher  # noqa: E402

pytestmark = pytest.mark.not_emulated

TEXTS = ["hello world", "the cat sat on the mat", "", "Le chat est sur le tapis, der Katze! кот сидит.",
         "zzzz qqq é 中文 !", "A", "red blue, the dog  sat\ton the mat?"]
# As for BERT: float32 rounding in another order leaves 1 - cosine near
# 1e-13; a wrong position, bucket or epsilon costs far more than 1e-10.
COSINE = 1 - 1e-10
VARIANTS = {
    "roberta": dict(family="roberta"),
    "roberta-prefix+cls": dict(family="roberta", prefix="roberta.", pooling="cls", normalize=False, seed=3),
    "xlm-roberta": dict(family="xlm-roberta", seed=1),
    "xlm-roberta-plain": dict(family="xlm-roberta", plain=True, seed=2),
    # 150 tokens: relative distances past MPNet's 128, where its buckets stop growing.
    "mpnet": dict(family="mpnet", max_length=150, seed=4),
    "mpnet-prefix+cls+16-buckets": dict(family="mpnet", prefix="mpnet.", pooling="cls", buckets=16, seed=5,
                                        max_length=60),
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


def write(tmp_path: Path, variant: str) -> Path:
    settings = dict(VARIANTS[variant])
    return write_tiny_family(tmp_path / variant, settings.pop("family"), **settings)


@pytest.mark.parametrize("variant", VARIANTS)
def test_agrees_with_torch(variant, tmp_path, torch_oracle):
    folder = write(tmp_path, variant)
    teacher = Teacher.open(folder)
    assert (teacher.cls_id, teacher.sep_id, teacher.pad_id) == (CLS, SEP, PAD)
    texts = TEXTS + [long_text(teacher.max_length)]
    text_ids = teacher.tokenize(texts)
    assert len(text_ids[-1]) == teacher.max_length
    triples = [[teacher.cls_id, t, teacher.sep_id] for t in range(teacher.vocab_size)]
    reference = torch_oracle(folder, text_ids + triples, states=True)
    # Batches of a few rows, padded with the padding ID, whose positions
    # must not move those of the tokens before them.
    sentences = teacher.encode(texts, batch_tokens=40)
    assert cosines(sentences, reference["sentences"][: len(texts)]).min() >= COSINE
    tokens = teacher.token_vectors(np.arange(teacher.vocab_size), batch_tokens=30)
    states = reference["states"][sum(map(len, text_ids)):].reshape(-1, 3, teacher.hidden)[:, 1]
    assert cosines(tokens, states).min() >= COSINE
    # One padded batch of all texts, state by state where the mask is on.
    longest = max(map(len, text_ids))
    ids = np.full((len(text_ids), longest), teacher.pad_id, dtype=np.int64)
    mask = np.zeros_like(ids)
    for r, row in enumerate(text_ids):
        ids[r, : len(row)], mask[r, : len(row)] = row, 1
    hidden = teacher.forward(ids, mask)
    ours = np.concatenate([hidden[r, : len(row)] for r, row in enumerate(text_ids)])
    assert cosines(ours, reference["states"][: len(ours)]).min() >= COSINE


def test_positions_count_after_padding():
    ids = np.array([[0, 5, 1, 7, 2], [0, 6, 2, 1, 1]])
    assert bert.position_ids(ids, 1).tolist() == [[2, 3, 1, 4, 5], [2, 3, 4, 1, 1]]
    assert bert.position_ids(ids, None).tolist() == [0, 1, 2, 3, 4]


def test_relative_buckets_match_the_reference(torch_oracle):
    """Every (query, key) pair of 600 tokens, for MPNet's 32 buckets and
    others: the float32 logarithm puts the bucket edges (distances 16, 32,
    64 of 32 buckets among them) where torch puts them."""
    script = ("import sys, json, torch; sys.path.insert(0, sys.argv[1]); import torch_bert_oracle as o; "
              "o._import_torch(); torch = o.torch; r = torch.arange(600)[None, :] - torch.arange(600)[:, None]; "
              "print(json.dumps({b: o.relative_position_bucket(r, num_buckets=b).tolist() for b in (4, 16, 32, 64)}))")
    import subprocess

    done = subprocess.run([oracle.SYSTEM_PYTHON, "-c", script, str(Path(oracle.__file__).parent)],
                          capture_output=True, text=True, env=oracle.child_env(), check=True)
    for buckets, expected in json.loads(done.stdout).items():
        ours = bert.relative_buckets(600, int(buckets))
        assert ours.tolist() == expected, buckets
    assert bert.relative_buckets(3, 32).tolist() == [[0, 17, 18], [1, 0, 17], [2, 1, 0]]


def test_family_recorded_and_positions_bound_the_length(tmp_path):
    folder = write(tmp_path, "roberta")
    teacher = Teacher.open(folder)
    assert teacher.family == "roberta"
    # 26 position rows, the first two taken by the padding index and below.
    with pytest.raises(ValueError, match="25 tokens exceed the encoder's 24 positions"):
        teacher.forward(np.full((1, 25), 5), np.ones((1, 25)))


# ---- folders refused ---------------------------------------------------------


def edit_json(path: Path, **changes) -> None:
    data = json.loads(path.read_text())
    data.update(changes)
    path.write_text(json.dumps({k: v for k, v in data.items() if v is not ...}))


def edit_tensors(folder: Path, edit) -> None:
    tensors = load_file(str(folder / "model.safetensors"))
    edit(tensors)
    save_file(tensors, str(folder / "model.safetensors"))


# (name, the variant, how it is spoilt, the file named, the cause in the message)
BAD_FOLDERS = [
    ("deberta", "mpnet", lambda f: edit_json(f / "config.json", model_type="deberta-v2"), "config.json",
     "model_type 'deberta-v2': unsupported model family; the teacher runs BERT-family encoders"),
    ("no relative bias", "mpnet", lambda f: edit_tensors(f, lambda t: t.pop("encoder.relative_attention_bias.weight")),
     "model.safetensors", "tensor 'encoder.relative_attention_bias.weight' is missing"),
    ("MPNet's own names", "mpnet", lambda f: edit_tensors(f, lambda t: t.pop("encoder.layer.1.attention.attn.o.bias")),
     "model.safetensors", "tensor 'encoder.layer.1.attention.attn.o.bias' is missing"),
    ("bias buckets", "mpnet", lambda f: edit_json(f / "config.json", relative_attention_num_buckets=64),
     "model.safetensors", "tensor 'encoder.relative_attention_bias.weight' has shape [32, 4], config.json makes it [64, 4]"),
    ("odd buckets", "mpnet", lambda f: edit_json(f / "config.json", relative_attention_num_buckets=31),
     "config.json", "relative_attention_num_buckets must be even and at least 4, not 31"),
    ("prefix of another family", "roberta",
     lambda f: edit_tensors(f, lambda t: t.update({"bert." + k: t.pop(k) for k in list(t)})),
     "model.safetensors", "no tensor named embeddings.word_embeddings.weight (with a prefix from '', 'roberta.'): "
                          "not a roberta checkpoint"),
    ("pad beyond positions", "roberta", lambda f: edit_json(f / "config.json", pad_token_id=40), "config.json",
     "pad_token_id must be a token ID below vocab_size 319 and max_position_embeddings 26, not 40"),
    ("pad not a number", "xlm-roberta", lambda f: edit_json(f / "config.json", pad_token_id="1"), "config.json",
     "pad_token_id must be a token ID below"),
    ("no positions after padding", "xlm-roberta",
     lambda f: edit_json(f / "config.json", pad_token_id=24), "config.json",
     "max_position_embeddings 26 leaves fewer than 2 positions after the padding index 24"),
    ("max length vs positions after padding", "roberta",
     lambda f: edit_json(f / "sentence_bert_config.json", max_seq_length=25), "sentence_bert_config.json",
     "max_seq_length 25 exceeds the encoder's 24 positions (max_position_embeddings 26, counted after the "
     "padding index 1)"),
]


@pytest.mark.parametrize("variant, spoil, file, cause", [case[1:] for case in BAD_FOLDERS],
                         ids=[case[0] for case in BAD_FOLDERS])
def test_bad_folders(tmp_path, variant, spoil, file, cause):
    folder = write(tmp_path, variant)
    spoil(folder)
    with pytest.raises(ValueError) as caught:
        Teacher.open(folder)
    message = str(caught.value)
    assert str(folder / file) in message and cause in message, message
