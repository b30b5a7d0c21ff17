"""Texts to vectors: corvanet.TextModel.encode against the best use of the
tokenizers library (compile() and encode_batch on 1.x, encode_batch on 0.x)
followed by corvanet_batch's embed_flat, side by side on the same corpus in
one run, and the word cache's threads and memory. Prints one table.

    python bench/bench_text.py MODEL_DIR [--docs N] [--multilingual N] [--tokenizers0-python PATH]

MODEL_DIR is a static model with the BERT-family tokenizer.json (the one
examples/make_static_model.py writes). The tokenizers 0.x side runs in a
child process under --tokenizers0-python (default: the test command's
.venv/pyX.Y-test-tokenizers0 environment, when it exists). Rates are documents
per CPU-second of the whole process (every thread counted), except the
thread scaling, which is documents per second of wall-clock time.
"""

from __future__ import annotations

import argparse
import itertools
import json
import os
import random
import subprocess
import sys
import sysconfig
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import make_corpus  # noqa: E402

import corvanet  # noqa: E402
import corvanet_batch  # noqa: E402

STEP = 10_000


# ---- corpora ------------------------------------------------------------------


def help_texts(count: int, seed: int = 0) -> list[str]:
    """One to three sentences of CPython's help topics per document, as make_corpus writes them."""
    pool = make_corpus.sentences()
    rng = random.Random(seed)
    return [" ".join(rng.choices(pool, k=rng.randint(1, 3))) for _ in range(count)]


def source_code(count: int) -> list[str]:
    """Blocks of eight lines of the standard library's Python source: low repetition."""
    lines: list[str] = []
    for path in sorted(Path(sysconfig.get_paths()["stdlib"]).glob("*.py")):
        try:
            lines += path.read_text(encoding="utf-8").splitlines()
        except (UnicodeDecodeError, OSError):
            continue
    blocks = ["\n".join(lines[i:i + 8]) for i in range(0, len(lines), 8)]
    return list(itertools.islice(itertools.cycle(blocks), count))


def new_words(count: int, seed: int = 1) -> list[str]:
    """Documents of made-up words, nearly every one new: the cache's worst case."""
    rng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz"
    return [" ".join("".join(rng.choices(letters, k=rng.randint(3, 12))) for _ in range(rng.randint(5, 40)))
            for _ in range(count)]


# ---- the two pipelines ---------------------------------------------------------


def baseline_encoder(tokenizer_json: str):
    """The best the tokenizers library offers on its own: one batch per step,
    its own threads, IDs flattened with numpy."""
    from tokenizers import Tokenizer

    tokenizer = Tokenizer.from_file(tokenizer_json)
    if hasattr(tokenizer, "compile"):
        compiled = tokenizer.compile()

        def encode_batch(texts):
            return compiled.encode_batch(texts, add_special_tokens=False, padding=None, truncation=None)
    else:
        tokenizer.no_padding()
        tokenizer.no_truncation()

        def encode_batch(texts):
            return tokenizer.encode_batch(texts, add_special_tokens=False)
    return encode_batch


def run_baseline(model_dir: str, texts: list[str]) -> float:
    """Documents per CPU-second of tokenizing and embedding texts."""
    encode_batch = baseline_encoder(str(Path(model_dir) / "tokenizer.json"))
    model = corvanet_batch.BatchEmbedding(model_dir)
    out = np.empty((len(texts), model.width), np.float32)
    encode_batch(texts[:100])
    start = time.process_time()
    for first in range(0, len(texts), STEP):
        lists = [e.ids for e in encode_batch(texts[first:first + STEP])]
        offsets = np.zeros(len(lists) + 1, np.int64)
        np.cumsum(np.fromiter(map(len, lists), np.int64, len(lists)), out=offsets[1:])
        ids = np.fromiter(itertools.chain.from_iterable(lists), np.uint32, int(offsets[-1]))
        model.embed_flat(ids, offsets, out=out[first:first + len(lists)])
    return len(texts) / (time.process_time() - start)


def run_ours(model: corvanet.TextModel, texts: list[str]) -> float:
    out = np.empty((len(texts), model.width), np.float32)
    start = time.process_time()
    model.encode(texts, out=out)
    return len(texts) / (time.process_time() - start)


def child_baseline(python: str, model_dir: str, corpus: Path) -> dict:
    """The baseline in a child process under another interpreter (another tokenizers)."""
    code = (
        "import json, sys; sys.path.insert(0, sys.argv[1]); import bench_text as b, tokenizers\n"
        "texts = open(sys.argv[3], encoding='utf-8').read().split('\\x1e')\n"
        "print(json.dumps({'version': tokenizers.__version__, 'rate': b.run_baseline(sys.argv[2], texts)}))\n"
    )
    done = subprocess.run([python, "-c", code, str(Path(__file__).parent), model_dir, str(corpus)],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout.splitlines()[-1])


# ---- threads and memory ----------------------------------------------------------


def threaded_rate(model: corvanet.TextModel, texts: list[str], threads: int) -> float:
    """Documents per wall-clock second, texts split among threads on one model."""
    parts = [texts[i::threads] for i in range(threads)]
    barrier = threading.Barrier(threads + 1)

    def work(part: list[str]) -> None:
        barrier.wait()
        model.encode(part, batch_size=2_000)

    workers = [threading.Thread(target=work, args=(p,)) for p in parts]
    for w in workers:
        w.start()
    barrier.wait()
    start = time.perf_counter()
    for w in workers:
        w.join()
    return len(texts) / (time.perf_counter() - start)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("model_dir")
    parser.add_argument("--docs", type=int, default=100_000, help="documents per rate scenario (default 100,000)")
    parser.add_argument("--multilingual", type=int, default=0,
                        help="real lines in many languages (bench/multilingual_corpus.py): encode on every other one "
                             "after a pass over the rest, and again, vs the tokenizer pipeline (default 0: not run)")
    parser.add_argument("--memory-docs", type=int, default=1_000_000,
                        help="documents of the cache-memory scenario (default 1,000,000)")
    v = "%d.%d" % sys.version_info[:2]
    default0 = Path(__file__).resolve().parents[1] / ".venv" / f"py{v}-test-tokenizers0" / "bin" / "python"
    parser.add_argument("--tokenizers0-python", default=str(default0) if default0.exists() else None)
    args = parser.parse_args(argv)
    import tokenizers

    rows: list[tuple[str, str, str, str, str, str]] = []

    def judge(name: str, ours: float, theirs: float, against: str, target: float, unit: str = "docs/CPU-s") -> None:
        ratio = ours / theirs
        rows.append((name, f"{ours:,.0f} {unit}", f"{theirs:,.0f} ({against})", f"{ratio:.2f}x", f">= {target}x",
                     "yes" if ratio >= target else "NO"))

    helps = help_texts(args.docs)
    warm = help_texts(args.docs // 10, seed=99)
    model = corvanet.TextModel(args.model_dir)
    model.encode(warm)  # a corpus run warms the table within its first documents
    ours = run_ours(model, helps)
    theirs = run_baseline(args.model_dir, helps)
    judge("help texts vs tokenizers 1.x", ours, theirs, f"tokenizers {tokenizers.__version__}", 4)

    if args.tokenizers0_python:
        corpus = Path(os.environ.get("TMPDIR", "/tmp")) / f"bench_text_{os.getpid()}.txt"
        corpus.write_text("\x1e".join(helps), encoding="utf-8")
        try:
            child = child_baseline(args.tokenizers0_python, args.model_dir, corpus)
        finally:
            corpus.unlink()
        judge("help texts vs tokenizers 0.x", ours, child["rate"], f"tokenizers {child['version']}", 20)
    else:
        rows.append(("help texts vs tokenizers 0.x", "-", "no tokenizers 0.x environment", "-", ">= 20x", "not run"))

    if args.multilingual:
        import multilingual_corpus

        lines = multilingual_corpus.lines(2 * args.multilingual)
        measured, warming = lines[0::2], lines[1::2]
        multilingual = corvanet.TextModel(args.model_dir)
        multilingual.encode(warming)
        theirs = run_baseline(args.model_dir, measured)
        # Real lines hold many words seen once: after the other half, over half of these lines' distinct
        # words are still new, and each costs the tokenizer's own time; a second pass has them all.
        judge("multilingual lines, warmed on the others, vs 1.x", run_ours(multilingual, measured), theirs,
              f"tokenizers {tokenizers.__version__}", 4)
        judge("multilingual lines, a second pass, vs 1.x", run_ours(multilingual, measured), theirs,
              f"tokenizers {tokenizers.__version__}", 4)

    for name, texts in [("source code (cold cache)", source_code(args.docs // 2)),
                        ("made-up words (cold cache)", new_words(args.docs // 2))]:
        cold = corvanet.TextModel(args.model_dir)
        judge(name + " vs 1.x", run_ours(cold, texts), run_baseline(args.model_dir, texts),
              f"tokenizers {tokenizers.__version__}", 1.5)

    one = threaded_rate(model, helps, 1)
    eight = threaded_rate(model, helps, 8)
    judge("8 threads vs 1, one TextModel", eight, one, "1 thread", 5, unit="docs/s")

    fresh = corvanet.TextModel(args.model_dir)
    mixed = help_texts(50_000, seed=7) + source_code(50_000) + new_words(50_000, seed=8)
    start = time.perf_counter()
    done = 0
    while done < args.memory_docs:
        chunk = mixed[done % len(mixed):][:args.memory_docs - done]
        fresh.encode(chunk)
        done += len(chunk)
    cache = fresh._cache
    if cache is None:
        rows.append((f"cache after {done:,} docs", "no word cache for this tokenizer", "-", "-", "<= cap", "-"))
    else:
        rows.append((f"cache after {done:,} docs", f"{cache.memory_bytes / 2**20:.1f} MiB, {cache.entries:,} words",
                     f"cap {cache.max_bytes / 2**20:.0f} MiB", f"{cache.resets} resets", "<= cap",
                     "yes" if cache.memory_bytes <= cache.max_bytes else "NO"))
    elapsed = time.perf_counter() - start

    header = ("scenario", "ours", "against", "ratio", "target", "met")
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    for r in [header] + rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)))
    print(f"({args.docs:,} documents per rate scenario; the memory run took {elapsed:.0f} s; "
          f"{os.cpu_count()} CPUs)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
