"""bench/bench_vocabulary.py: the vocabulary pass of distillation (every
token of a teacher as [CLS] t [SEP], Teacher.token_vectors) on hub teachers,
and with --whole the whole `corvanet distill` of each.

    python bench/bench_vocabulary.py [--threads 4] [--teachers NAME,NAME] [--check 2000] [--whole]

Run it pinned to the cores it may use (taskset -c 4-7 ... --threads 4): the
targets are for four cores. Prints, for each teacher (by default
paraphrase-multilingual-MiniLM-L12-v2, 250,037 tokens, and all-MiniLM-L6-v2):
- the pass's seconds, tokens per second, and the matrix-product work it
  does per second (GFLOPS, counted from the layer shapes), beside what one
  core's float32 matrix product reaches here times the threads: the pass
  cannot beat that bound, whatever runs between the products;
- with --check N, N tokens spread over the vocabulary against torch in
  float64 (Debian's python3-torch in a child process): 1 - cosine of the
  pass and of the teacher's full forward (Teacher.forward) on the same
  triples (target <= 1e-10 for each);
- with --whole, `corvanet distill TEACHER OUT` (no corpus) in a child
  under /usr/bin/time: its wall time, its vocabulary step (config.json)
  and the peak resident memory of its largest process (target for the
  multilingual teacher: pass <= 90 s, peak <= 2 GiB).
"""

from __future__ import annotations

import argparse
import functools
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))
print = functools.partial(print, flush=True)  # noqa: A001  (figures show as they come)

DEFAULT_TEACHERS = "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2,sentence-transformers/all-MiniLM-L6-v2"


def parse() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--teachers", default=DEFAULT_TEACHERS, help="comma-separated hub names")
    parser.add_argument("--check", type=int, default=2000, help="tokens compared with torch (0: none)")
    parser.add_argument("--whole", action="store_true", help="also time the whole corvanet distill")
    return parser.parse_args()


def folder_of(name: str) -> Path:
    import hub_models

    try:
        return hub_models.download(name)
    except hub_models.HubUnavailable as e:
        raise SystemExit(str(e)) from None


def flops_per_token(config) -> float:
    """Multiply-adds x 2 of the matrix products of one [CLS] t [SEP] as the
    pass runs it: every layer on three rows, the last one's query, output
    projection and feed-forward block on t's row alone."""
    h, i = config.hidden, config.intermediate
    row = 2 * (3 * h * h + h * h + 2 * h * i)
    last = 2 * (2 * h * h) * 3 + 2 * (h * h + h * h + 2 * h * i)
    return (config.layers - 1) * 3 * row + last


def core_gflops() -> float:
    """One core's float32 matrix product at the pass's shapes (the best of a few)."""
    import numpy as np

    from corvanet.distillation import threads as blas

    rng = np.random.default_rng(0)
    x = rng.standard_normal((768, 384), dtype=np.float32)
    w = rng.standard_normal((1536, 384), dtype=np.float32)
    best = 0.0
    with blas.limit_blas_threads(1):
        x @ w.T
        for _ in range(5):
            t0 = time.perf_counter()
            for _ in range(10):
                x @ w.T
            best = max(best, 10 * 2 * x.shape[0] * x.shape[1] * w.shape[0] / (time.perf_counter() - t0) / 1e9)
    return best


def cosines(a, b):
    import numpy as np

    a64, b64 = a.astype(np.float64), b.astype(np.float64)
    return (a64 * b64).sum(1) / np.linalg.norm(a64, axis=1) / np.linalg.norm(b64, axis=1)


def check(teacher, folder: Path, count: int) -> None:
    import numpy as np
    import torch_bert_oracle as oracle

    missing = oracle.torch_missing()
    if missing:
        print(f"  torch check: not run ({missing})")
        return
    tokens = np.unique(np.linspace(0, teacher.vocab_size - 1, count).astype(np.int64))
    triples = np.stack([np.full_like(tokens, teacher.cls_id), tokens, np.full_like(tokens, teacher.sep_id)], axis=1)
    reference = oracle.run(folder, list(triples), states=True, float64=True, threads=2, timeout=3600)
    exact = reference["states"].reshape(-1, 3, teacher.hidden)[:, 1]
    ours = teacher.token_vectors(tokens)
    full = teacher.forward(triples, np.ones_like(triples))[:, 1]
    print(f"  vs torch float64 on {len(tokens):,} tokens: 1 - cosine max {1 - cosines(ours, exact).min():.1e} "
          f"(the full forward: {1 - cosines(full, exact).min():.1e}; target <= 1e-10 each)")


def whole(name: str, threads: int) -> None:
    import hub_models

    with tempfile.TemporaryDirectory(prefix="corvanet-bench-vocabulary-") as scratch:
        out = Path(scratch) / "model"
        command = ["/usr/bin/time", "-v", sys.executable, "-m", "corvanet", "distill", "--no-progress",
                   "--threads", str(threads), name, str(out)]
        t0 = time.perf_counter()
        done = subprocess.run(command, capture_output=True, text=True, env=hub_models.hub_env())
        wall = time.perf_counter() - t0
        if done.returncode:
            print(f"  corvanet distill failed ({done.returncode}): {done.stderr[-2000:]}")
            return
        peak = re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr)
        seconds = json.loads((out / "config.json").read_text())["seconds"]
        peak_gib = int(peak.group(1)) / 2**20 if peak else float("nan")
        print(f"  corvanet distill (no corpus): {wall:.0f} s wall, vocabulary step {seconds['vocabulary']:.0f} s, "
              f"peak {peak_gib:.2f} GiB (targets: pass <= 90 s, peak <= 2 GiB for the 250k-token teacher)")


def main() -> None:
    args = parse()
    import numpy as np

    from corvanet.distillation.teacher import Teacher

    bound = core_gflops()
    print(f"one core's float32 matrix product: {bound:.0f} GFLOPS; threads {args.threads} "
          f"(cores this process may use: {len(os.sched_getaffinity(0))})")
    for name in args.teachers.split(","):
        folder = folder_of(name)
        teacher = Teacher.open(folder, threads=args.threads)
        config = teacher._checkpoint.config
        print(f"{name}: {teacher.vocab_size:,} tokens, {config.layers} layers, hidden {teacher.hidden}")
        teacher.token_vectors(np.arange(min(2048, teacher.vocab_size)))  # warm-up
        t0 = time.perf_counter()
        vectors = teacher.token_vectors(np.arange(teacher.vocab_size))
        spent = time.perf_counter() - t0
        work = flops_per_token(config) * teacher.vocab_size
        floor = work / (bound * 1e9 * args.threads)
        print(f"  vocabulary pass: {spent:.1f} s, {teacher.vocab_size / spent:,.0f} tokens/s, "
              f"{work / spent / 1e9:.0f} GFLOPS of matrix products ({work / 1e12:.1f} TFLOP; at {args.threads} x "
              f"one core's rate they alone take {floor:.0f} s); {vectors.shape}")
        del vectors
        if args.check:
            check(teacher, folder, args.check)
        if args.whole:
            whole(name, args.threads)


if __name__ == "__main__":
    main()
