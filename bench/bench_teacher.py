"""bench/bench_teacher.py: the distillation teacher (corvanet.distillation, numpy)
on the packaged all-MiniLM-L6-v2, against torch on the same batches.

    python bench/bench_teacher.py [--threads 4] [--texts 4000] [--batch-tokens 16384] [--lines 0]

Prints, for real texts (the sentences of Python's pydoc_data.topics) cut
into the same length-sorted batches of about --batch-tokens tokens:
- tokens per second of the numpy forward and of torch's (Debian's
  python3-torch under /usr/bin/python3, in a child process, torch set to
  the same thread count), and their ratio (target >= 0.6);
- the smallest cosine between the two sentence vectors of a text;
- the vocabulary pass: every token as [CLS] t [SEP] (target <= 3 min on 4 cores);
- with --lines N, the sentence vectors of N lines timed end to end
  (tokenizing included; target for 50,000 lines of 2.6 M tokens <= 20 min);
- the peak resident memory of this process (target <= 3 GiB).
BLAS threads are set through the environment before numpy loads, so this
process's numpy and the torch child use --threads each. Debian's torch
takes the system's libblas.so.3, which is the reference BLAS unless
OpenBLAS is installed (apt-get install libopenblas0-pthread): the torch line
names the BLAS it ran on.
"""

from __future__ import annotations

import argparse
import functools
import os
import resource
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
print = functools.partial(print, flush=True)  # noqa: A001  (figures show as they come)


def parse() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--texts", type=int, default=4000, help="texts compared with torch")
    parser.add_argument("--batch-tokens", type=int, default=16384)
    parser.add_argument("--lines", type=int, default=0, help="also time encode() on this many lines")
    parser.add_argument("--no-torch", action="store_true")
    return parser.parse_args()


ARGS = parse() if __name__ == "__main__" else None
if ARGS is not None:
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[name] = str(ARGS.threads)

import numpy as np  # noqa: E402

sys.path.insert(0, str(HERE.parent / "tests" / "python"))
import torch_bert_oracle as oracle  # noqa: E402

from corvanet.distillation import teacher as teacher_module  # noqa: E402
from corvanet.distillation.teacher import Teacher  # noqa: E402


def minilm_folder() -> Path:
    """sentence-transformers/all-MiniLM-L6-v2 from the Hugging Face hub, in the checkout's cache."""
    import hub_models

    try:
        return hub_models.download(hub_models.MINILM)
    except hub_models.HubUnavailable as e:
        raise SystemExit(str(e)) from None


def sentences(count: int) -> list[str]:
    """Real English text of varied length: the sentences of pydoc's topics."""
    from pydoc_data.topics import topics

    found: list[str] = []
    for key in sorted(topics):
        for paragraph in topics[key].split("\n\n"):
            text = " ".join(paragraph.split())
            for sentence in text.split(". "):
                if len(sentence) > 3:
                    found.append(sentence)
    while len(found) < count:
        found += found
    return found[:count]


def peak_rss_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main() -> None:
    args = ARGS
    assert args is not None
    folder = minilm_folder()
    began = time.perf_counter()
    teacher = Teacher.open(folder, threads=args.threads)
    print(f"teacher: {teacher!r}, opened in {time.perf_counter() - began:.2f} s; threads {args.threads}")
    texts = sentences(args.texts)
    ids = teacher.tokenize(texts)
    lengths = np.array([len(x) for x in ids])
    batches = list(teacher_module._batches(lengths, args.batch_tokens))
    padded = sum(len(b) * int(lengths[b].max()) for b in batches)
    tokens = int(lengths.sum())
    print(f"texts: {len(texts)}, {tokens} tokens (mean {lengths.mean():.1f}, max {lengths.max()}), "
          f"{len(batches)} batches, padding {100 * (padded - tokens) / padded:.1f}%")

    # numpy: the forward alone on each batch, as torch is timed below.
    ours = np.empty((len(ids), teacher.hidden), dtype=np.float32)
    teacher.encode_ids(ids[: min(64, len(ids))])  # warm-up
    spent = 0.0
    for rows in batches:
        batch_ids, mask = teacher._padded(ids, rows)
        t0 = time.perf_counter()
        hidden = teacher.forward(batch_ids, mask)
        spent += time.perf_counter() - t0
        ours[rows] = teacher._pool(hidden, mask)
    numpy_rate = tokens / spent
    print(f"numpy forward: {spent:.2f} s, {numpy_rate:,.0f} tokens/s")

    missing = None if not args.no_torch else "--no-torch"
    missing = missing or oracle.torch_missing()
    if missing:
        print(f"torch: not run ({missing})")
    else:
        order = np.concatenate(batches)
        bounds = np.concatenate([[0], np.cumsum([len(b) for b in batches])])
        result = oracle.run(folder, ids, order=order, bounds=bounds, threads=args.threads, timeout=3600)
        torch_rate = tokens / float(result["seconds"])
        a, b = ours.astype(np.float64), result["sentences"].astype(np.float64)
        cos = (a * b).sum(1) / np.linalg.norm(a, axis=1) / np.linalg.norm(b, axis=1)
        print(f"torch forward: {float(result['seconds']):.2f} s, {torch_rate:,.0f} tokens/s "
              f"({int(result['threads'])} threads; BLAS {result['blas']})")
        print(f"ratio numpy / torch: {numpy_rate / torch_rate:.2f}  (target >= 0.6)")
        print(f"cosine numpy vs torch over {len(texts)} texts: min {cos.min():.8f} (1 - min = {1 - cos.min():.1e}), "
              f"mean {cos.mean():.8f} "
              f"(target >= 0.99999)")

    t0 = time.perf_counter()
    vocab = teacher.token_vectors(np.arange(teacher.vocab_size))
    print(f"vocabulary pass: {teacher.vocab_size} tokens in {time.perf_counter() - t0:.1f} s (target <= 180 s); "
          f"{vocab.shape}")

    if args.lines:
        # Two sentences a line: about 50 tokens, as the lines of a corpus run.
        pairs = sentences(2 * args.lines)
        lines = [pairs[2 * i] + ". " + pairs[2 * i + 1] for i in range(args.lines)]
        t0 = time.perf_counter()
        count = sum(len(x) for x in teacher.tokenize(lines))
        vectors = teacher.encode(lines, batch_tokens=args.batch_tokens)
        spent = time.perf_counter() - t0
        print(f"encode: {len(lines)} lines, {count} tokens in {spent:.1f} s ({count / spent:,.0f} tokens/s); "
              f"2.6 M tokens at that rate: {2.6e6 / (count / spent) / 60:.1f} min (target <= 20); {vectors.shape}")
    print(f"peak RSS: {peak_rss_mib():.0f} MiB (target <= 3072)")


if __name__ == "__main__":
    main()
