"""The long differential run of corvanet.TextModel against the tokenizer:
a million documents or more (help texts, source code, made-up words and
hostile strings), each
step's IDs from TextModel.tokenize compared with the tokenizer's own
encoding of the same texts, and the vectors of some steps with embed_flat
over those IDs; then the real documents of bench/real_corpus.py on a fresh
model and on the same model warm, on 1 and on 8 threads (with
--multilingual N, also N texts in other languages, bench/multilingual_corpus.py).
Prints the documents, the time and every difference found (none is the
expected finding); exit status 1 on any.

    python bench/text_differential.py MODEL_DIR [--docs N] [--real-docs N] [--multilingual N]

MODEL_DIR may also be made from any teacher's tokenizer (SentencePiece
Unigram, byte-level BPE...) with bench/tokenizer_model.py.
"""

from __future__ import annotations

import argparse
import random
import sys
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
import bench_text  # noqa: E402
import multilingual_corpus  # noqa: E402
import real_corpus  # noqa: E402
from test_text_exact import HOSTILE  # noqa: E402

import corvanet  # noqa: E402
import corvanet_batch  # noqa: E402

STEP = 10_000


def cache_state(model: corvanet.TextModel) -> str:
    if model._cache is None:
        return "no word cache for this tokenizer's pipeline: the tokenizer's own encoding"
    return (f"cache {model._cache.entries:,} words, {model._cache.memory_bytes / 2**20:.1f} MiB, "
            f"{model._cache.resets} resets")


def hostile_docs(count: int, seed: int = 3) -> list[str]:
    rng = random.Random(seed)
    joins = [" ", "", "\t", "\u00a0", "\x0b", "\u200b", "\x85", "\r\n", "  "]
    return ["".join(rng.choice(HOSTILE) + rng.choice(joins) for _ in range(rng.randint(1, 6))) for _ in range(count)]


def threaded_differences(model: corvanet.TextModel, texts: list[str], want: list[list[int]], threads: int) -> int:
    """Steps of texts shared out among threads on one model; the texts whose IDs differ from want."""
    steps = list(range(0, len(texts), STEP))
    found = [0] * threads

    def work(k: int) -> None:
        for first in steps[k::threads]:
            ids, offsets = model.tokenize(texts[first:first + STEP])
            for i, expected in enumerate(want[first:first + STEP]):
                if ids[offsets[i]:offsets[i + 1]].tolist() != expected:
                    found[k] += 1
                    if found[k] <= 3:
                        print(f"DIFFERENT (thread {k}): {texts[first + i]!r}")

    workers = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return sum(found)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("model_dir")
    parser.add_argument("--docs", type=int, default=1_000_000)
    parser.add_argument("--real-docs", type=int, default=600_000,
                        help="real documents, a quarter of each kind (default 600,000)")
    parser.add_argument("--threads", type=int, default=8, help="threads of the threaded run (default 8)")
    parser.add_argument("--multilingual", type=int, default=0,
                        help="real texts in other languages added to those (default 0)")
    args = parser.parse_args(argv)
    import tokenizers

    n = args.docs
    corpora = [("help texts", bench_text.help_texts(n * 6 // 10, seed=21)),
               ("source code", bench_text.source_code(n * 15 // 100)),
               ("made-up words", bench_text.new_words(n * 15 // 100, seed=22)),
               ("hostile strings", hostile_docs(n - n * 6 // 10 - 2 * (n * 15 // 100)))]
    encode_batch = bench_text.baseline_encoder(str(Path(args.model_dir) / "tokenizer.json"))
    model = corvanet.TextModel(args.model_dir)
    batch = corvanet_batch.BatchEmbedding(args.model_dir)
    start = time.perf_counter()
    total = differences = 0
    for name, texts in corpora:
        # Interleaved steps, so the cache meets each kind after the others.
        for first in range(0, len(texts), STEP):
            chunk = texts[first:first + STEP]
            ids, offsets = model.tokenize(chunk)
            want = [e.ids for e in encode_batch(chunk)]
            for i, expected in enumerate(want):
                got = ids[offsets[i]:offsets[i + 1]]
                if len(got) != len(expected) or not np.array_equal(got, np.asarray(expected, np.uint32)):
                    differences += 1
                    if differences <= 10:
                        print(f"DIFFERENT ({name}): {chunk[i]!r}: {got.tolist()} != {expected}")
            if (first // STEP) % 10 == 0:
                vectors = model.encode(chunk)
                flat = np.concatenate([np.asarray(e, np.uint32) for e in want])
                lengths = np.array([len(e) for e in want])
                bounds = np.concatenate(([0], np.cumsum(lengths)))
                reference = np.asarray(batch.embed_flat(flat, bounds))
                reference[lengths == 0] = 0
                if not np.array_equal(vectors.view(np.uint32), reference.view(np.uint32)):
                    differences += 1
                    print(f"DIFFERENT vectors ({name}, step at {first})")
            total += len(chunk)
        print(f"{name}: {len(texts):,} documents compared; {cache_state(model)}", flush=True)
    real = [doc for kind in real_corpus.KINDS for doc in real_corpus.documents(kind, args.real_docs // 4)]
    if args.multilingual:
        real += multilingual_corpus.lines(args.multilingual)
    want_real = [e.ids for first in range(0, len(real), STEP) for e in encode_batch(real[first:first + STEP])]
    for threads in (1, args.threads):
        model = corvanet.TextModel(args.model_dir)
        for state in ("fresh", "warm"):
            found = threaded_differences(model, real, want_real, threads)
            differences += found
            total += len(real)
            print(f"real documents, {state} model, {threads} thread{'s' * (threads > 1)}: {len(real):,} compared, "
                  f"{found} differences; {cache_state(model)}", flush=True)
    elapsed = time.perf_counter() - start
    print(f"{total:,} documents, tokenizers {tokenizers.__version__}, {elapsed:.0f} s: "
          f"{differences} differences")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
