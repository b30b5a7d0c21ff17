"""bench/bench_families.py: the distillation teacher (corvanet.distillation, numpy)
on hub sentence encoders of each family it runs (BERT, XLM-RoBERTa's
tokenizer on BERT, MPNet, RoBERTa), against torch on the same texts.

    python bench/bench_families.py [--models NAME,...] [--texts 1000] [--threads 3]

Each model is downloaded from the Hugging Face hub into its usual cache
(huggingface_hub.snapshot_download, only the files the teacher reads). The
texts are real text of this machine: half English (man pages, package
documentation, Python's docstrings and help topics, bench/real_corpus.py),
half other languages (translated man pages and message catalogues,
bench/multilingual_corpus.py). Prints per model: the family, the texts
and their tokens, the largest and the median 1 - cosine between the numpy
and the torch sentence vector of a text (target <= 1e-10), and the seconds
of each forward. torch is the test suite's oracle
(tests/python/torch_bert_oracle.py, a forward of its own per family) in a
child process under /usr/bin/python3 with Debian's python3-torch, in float32
as the models run, or with --float64 in float64: on roberta-base, whose
hidden states carry a few very large components, torch's own float32
rounding leaves 1 - cosine near 1e-10 on some texts where the numpy
teacher is within 2e-13 of the float64 forward. Debian's
torch takes the system's libblas.so.3, the reference BLAS unless OpenBLAS is
installed, on which base-sized models take an hour: --torch-blas DIR puts a
folder holding OpenBLAS's libblas.so.3 first on the child's library path,
without installing it (apt-get download libopenblas0-pthread, then dpkg -x
the .deb into a folder: DIR is its usr/lib/x86_64-linux-gnu/openblas-pthread).
"""

from __future__ import annotations

import argparse
import functools
import os
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
print = functools.partial(print, flush=True)  # noqa: A001

MODELS = ("sentence-transformers/all-MiniLM-L6-v2", "sentence-transformers/all-MiniLM-L12-v2",
          "sentence-transformers/multi-qa-MiniLM-L6-cos-v1", "intfloat/e5-small-v2",
          "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2", "sentence-transformers/all-mpnet-base-v2",
          "FacebookAI/roberta-base")
FILES = ["*.json", "model.safetensors", "1_Pooling/*", "2_Normalize/*"]
TARGET = 1e-10
BATCH_TOKENS = 16384


def parse() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--models", default=",".join(MODELS), help="hub names, comma-separated")
    parser.add_argument("--texts", type=int, default=1000)
    parser.add_argument("--threads", type=int, default=3)
    parser.add_argument("--torch-blas", metavar="DIR", help="a folder with the libblas.so.3 torch is to load")
    parser.add_argument("--float64", action="store_true",
                        help="torch in float64: the reference itself then rounds far less than float32")
    return parser.parse_args()


ARGS = parse() if __name__ == "__main__" else None
if ARGS is not None:
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[name] = str(ARGS.threads)

import numpy as np  # noqa: E402

sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "python"))
import multilingual_corpus  # noqa: E402
import real_corpus  # noqa: E402
import torch_bert_oracle as oracle  # noqa: E402

from corvanet.distillation.teacher import Teacher  # noqa: E402


def folder_of(name: str) -> Path:
    import huggingface_hub

    return Path(huggingface_hub.snapshot_download(name, allow_patterns=FILES))


def texts(count: int) -> list[str]:
    english = real_corpus.mixed(count // 2)
    other = multilingual_corpus.lines(count - len(english))
    return [t for pair in zip(english, other) for t in pair] + english[len(other):] + other[len(english):]


def batches(lengths: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Longest first, cut where the padded batch would pass BATCH_TOKENS."""
    order = np.argsort(-lengths, kind="stable")
    bounds, start = [0], 0
    while start < len(order):
        rows = max(1, BATCH_TOKENS // int(lengths[order[start]]))
        start = min(len(order), start + rows)
        bounds.append(start)
    return order, np.array(bounds)


def one_minus_cosine(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    a64, b64 = a.astype(np.float64), b.astype(np.float64)
    return 1 - (a64 * b64).sum(1) / np.linalg.norm(a64, axis=1) / np.linalg.norm(b64, axis=1)


def main() -> int:
    assert ARGS is not None
    if ARGS.torch_blas:
        # Read by the child's dynamic loader only: this process has loaded its BLAS already.
        os.environ["LD_LIBRARY_PATH"] = os.pathsep.join(
            filter(None, [str(Path(ARGS.torch_blas).absolute()), os.environ.get("LD_LIBRARY_PATH")]))
    missing = oracle.torch_missing()
    if missing:
        raise SystemExit(f"no torch oracle: {missing}")
    sample = texts(ARGS.texts)
    print(f"{len(sample):,} texts of this machine, {ARGS.threads} threads each side, "
          f"torch in {'float64' if ARGS.float64 else 'float32'}")
    print(f"{'model':<62} {'family':<8} {'tokens':>8} {'max 1-cos':>10} {'median':>10} {'numpy s':>8} {'torch s':>8}  verdict")
    worst_all = 0.0
    for name in ARGS.models.split(","):
        folder = folder_of(name)
        teacher = Teacher.open(folder, threads=ARGS.threads)
        ids = teacher.tokenize(sample)
        lengths = np.array([len(x) for x in ids])
        began = time.perf_counter()
        ours = teacher.encode_ids(ids, batch_tokens=BATCH_TOKENS)
        numpy_seconds = time.perf_counter() - began
        order, bounds = batches(lengths)
        reference = oracle.run(folder, ids, order=order, bounds=bounds, threads=ARGS.threads, timeout=7200,
                               float64=ARGS.float64)
        gap = one_minus_cosine(ours, reference["sentences"])
        worst_all = max(worst_all, float(gap.max()))
        if name == ARGS.models.split(",")[0]:
            print(f"torch's BLAS: {reference['blas']}")
        print(f"{name:<62} {teacher.family:<8} {int(lengths.sum()):>8,} {gap.max():>10.2e} {np.median(gap):>10.2e} "
              f"{numpy_seconds:>8.1f} {float(reference['seconds']):>8.1f}  {'yes' if gap.max() <= TARGET else 'NO'}")
    print(f"largest 1 - cosine over all models: {worst_all:.2e} (target <= {TARGET:g})")
    return 0 if worst_all <= TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
