"""Shared by the corpus command's tests: a small real model directory (a
WordPiece tokenizer.json written by the tokenizers library and a table
written by safetensors) and its fixture, corpora plain and awkward, and an
independent reading of a corpus by the line rules with its vectors."""

from __future__ import annotations

import string
from pathlib import Path

import numpy as np
import pytest

WORDS = ["the", "of", "a", "to", "is", "in", "and", "be", "for", "an", "that", "are", "with", "as", "it"]


def write_small_model(directory: Path, width: int = 8, seed: int = 0) -> Path:
    """A BERT-style WordPiece model: lower-cased, split at spaces and
    punctuation; every ASCII word has tokens, anything else is [UNK]."""
    from safetensors.numpy import save_file
    from tokenizers import Tokenizer, models, normalizers, pre_tokenizers

    vocab: dict[str, int] = {}
    for token in ["[PAD]", "[UNK]", "[CLS]", "[SEP]", *WORDS]:
        vocab[token] = len(vocab)
    for c in string.ascii_lowercase + string.digits + string.punctuation:
        vocab.setdefault(c, len(vocab))
        vocab.setdefault("##" + c, len(vocab))
    tokenizer = Tokenizer(models.WordPiece(vocab, unk_token="[UNK]", max_input_chars_per_word=100))
    tokenizer.normalizer = normalizers.BertNormalizer(lowercase=True)
    tokenizer.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    directory.mkdir(parents=True, exist_ok=True)
    tokenizer.save(str(directory / "tokenizer.json"))
    table = np.random.default_rng(seed).standard_normal((len(vocab), width)).astype(np.float32)
    save_file({"embeddings": table}, str(directory / "model.safetensors"))
    return directory


@pytest.fixture(scope="module")
def small_model(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """One small model for a test module (import this fixture to use it)."""
    return write_small_model(tmp_path_factory.mktemp("small") / "model")


def write_corpus(path: Path, lines: int, tail: str = "") -> Path:
    """`lines` documents of two words from WORDS, a number and `tail` each."""
    path.write_text("".join(f"{WORDS[i % 15]} {WORDS[i * 7 % 15]} document {i}{tail}\n" for i in range(lines)))
    return path


def reference(model_dir: Path, corpus: Path) -> np.ndarray:
    """The corpus's vectors in this process, from its lines read by the rules."""
    import corvanet

    return corvanet.TextModel(str(model_dir)).encode(lines_by_the_rules(corpus.read_bytes()))


def lines_by_the_rules(data: bytes) -> list[str]:
    """Each line read on its own: split at \\n, one \\r dropped, decoded with
    replacement, a BOM at the start of the file dropped from the first line."""
    pieces = data.split(b"\n")
    if pieces[-1] == b"":
        pieces.pop()  # the end of the last line, or an empty file
    if pieces and pieces[0].startswith(b"\xef\xbb\xbf"):
        pieces[0] = pieces[0][3:]
    return [(p[:-1] if p.endswith(b"\r") else p).decode("utf-8", errors="replace") for p in pieces]


# One awkward document per entry (the bytes of a line without its \n).
AWKWARD_LINES = [
    b"\xef\xbb\xbfa byte order mark opens the file",
    b"",
    b"   \t  ",
    b"windows line end\r",
    b"a lone\rcarriage return inside",
    b"two carriage returns\r\r",
    "a line separator\u2028inside".encode(),
    "next line\u0085inside".encode(),
    b"form\x0cfeed",
    b"nul\x00inside",
    b"invalid utf-8 \xff\xfe and a cut sequence \xe2\x82",
    b"\xef\xbb\xbf a byte order mark later is a character",
    b"",
    b"x" * (1 << 20),
    b"the last line has no line end",
]


def awkward_corpus() -> bytes:
    return b"\n".join(AWKWARD_LINES)


# ---- run on the workers of a test's cluster (this module is on their path) ----


def resident_bytes(kind: str = "VmRSS") -> int:
    """This process's resident memory now (VmRSS) or at its peak (VmHWM)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(kind + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {kind} in /proc/self/status")


def import_writers() -> None:
    """What a part's first write imports, so that a baseline includes it."""
    import pyarrow.parquet  # noqa: F401
    import tqdm  # noqa: F401

    import corvanet  # noqa: F401


def plugin_names(dask_worker=None) -> list[str]:
    return sorted(dask_worker.plugins)


def scheduler_plugin_names(dask_scheduler=None) -> list[str]:
    return sorted(dask_scheduler.worker_plugins)


def corvanet_tasks(dask_scheduler=None) -> list[str]:
    names = [k[0] if isinstance(k, tuple) else k for k in dask_scheduler.tasks]
    return sorted(str(n) for n in names if str(n).startswith("corvanet-"))


def pause(dask_worker=None) -> None:
    """Takes no new tasks (as under memory pressure), so a test can steer them elsewhere."""
    from distributed.core import Status

    dask_worker.memory_manager.memory_pause_fraction = False  # or its memory monitor resumes it
    dask_worker.status = Status.paused


def uses_preloaded_model(name: str, dask_worker=None) -> bool:
    """Whether the worker's model is the one it was forked with."""
    from corvanet.corpus import preload

    plugin = dask_worker.plugins[name]
    return preload._loaded is not None and plugin.model is preload._loaded[3]


def encode_on_worker(name: str, texts: list[str], dask_worker=None):
    return dask_worker.plugins[name].model.encode(texts)


def environment_variable(name: str) -> str | None:
    """The worker's own environment (os.environ.get itself would travel as the caller's)."""
    import os

    return os.environ.get(name)
