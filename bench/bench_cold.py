"""TextModel.encode on real documents (bench/real_corpus.py), fresh and warm,
on 1 and N threads, against the best pipeline of the tokenizers library
(compile() and encode_batch on 1.x) followed by embed_flat. Prints one table
of ratios, every figure measured in this run, and draws docs/s against
threads, fresh and warm, into a PNG.

    python bench/bench_cold.py MODEL_DIR [--docs N] [--repeats R] [--plot PATH]

MODEL_DIR is a static model with a BERT-family tokenizer.json (the one
examples/make_static_model.py writes). Rates per CPU-second count every
thread of the process; thread rates are documents per wall-clock second.
Each ratio is the median over R interleaved repetitions: ours, theirs,
ours, theirs, ... so that a change in the machine's load hits both sides.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import threading
import time
from pathlib import Path
from typing import Callable

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench_text  # noqa: E402
import real_corpus  # noqa: E402

import corvanet  # noqa: E402
import corvanet_batch  # noqa: E402

KINDS = ["help", "docstrings", "man", "paragraphs"]
THREADS = [1, 2, 4, 8]


def cpu_seconds(work: Callable[[], object]) -> float:
    start = time.process_time()
    work()
    return time.process_time() - start


def wall_seconds(work: Callable[[], object]) -> float:
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def baseline_run(model_dir: str, batch: corvanet_batch.BatchEmbedding) -> Callable[[list[str]], None]:
    encode_batch = bench_text.baseline_encoder(str(Path(model_dir) / "tokenizer.json"))

    def run(texts: list[str]) -> None:
        out = np.empty((len(texts), batch.width), np.float32)
        for first in range(0, len(texts), bench_text.STEP):
            ids, offsets = bench_text_flat([e.ids for e in encode_batch(texts[first:first + bench_text.STEP])])
            batch.embed_flat(ids, offsets, out=out[first:first + len(offsets) - 1])
    return run


def bench_text_flat(lists: list[list[int]]) -> tuple[np.ndarray, np.ndarray]:
    offsets = np.zeros(len(lists) + 1, np.int64)
    np.cumsum(np.fromiter(map(len, lists), np.int64, len(lists)), out=offsets[1:])
    ids = np.fromiter((i for ids in lists for i in ids), np.uint32, int(offsets[-1]))
    return ids, offsets


def on_threads(count: int, parts: list[Callable[[], object]]) -> float:
    """Wall-clock seconds of running parts, count at a time from a barrier."""
    barrier = threading.Barrier(count + 1)
    assert len(parts) == count

    def work(part: Callable[[], object]) -> None:
        barrier.wait()
        part()

    workers = [threading.Thread(target=work, args=(p,)) for p in parts]
    for w in workers:
        w.start()
    barrier.wait()
    start = time.perf_counter()
    for w in workers:
        w.join()
    return time.perf_counter() - start


def encode_on_threads(model: corvanet.TextModel, texts: list[str], count: int) -> float:
    """Documents per wall-clock second of texts split among count threads."""
    parts = [texts[i::count] for i in range(count)]
    return len(texts) / on_threads(count, [lambda p=p: model.encode(p, batch_size=2_000) for p in parts])


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("model_dir")
    parser.add_argument("--docs", type=int, default=100_000, help="documents per corpus (default 100,000)")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--plot", default=str(Path(__file__).resolve().parents[1] / "docs" / "images" / "throughput.png"),
                        help="where the PNG goes (default docs/images/throughput.png); '' for none")
    args = parser.parse_args(argv)
    import tokenizers

    md, n, reps = args.model_dir, args.docs, args.repeats
    load_before = os.getloadavg()
    batch = corvanet_batch.BatchEmbedding(md)
    theirs_run = baseline_run(md, batch)
    theirs_run(["warm up the library"] * 100)
    rows: list[tuple[str, str, str, str, str]] = []

    def row(name: str, ours: str, against: str, ratio: float, target: str, ok: bool) -> None:
        rows.append((name, ours, against, f"{ratio:.2f}x", target + (" yes" if ok else " NO")))

    corpora = {kind: real_corpus.documents(kind, n) for kind in KINDS}
    corpora["mixed"] = real_corpus.mixed(n)
    t0 = time.perf_counter()
    build_seconds = []
    for kind, texts in corpora.items():
        warm_ratios, fresh_ratios, cpu_ratios, seconds = [], [], [], []
        warm_model = corvanet.TextModel(md)
        warm_model.encode(texts)
        for _ in range(reps):
            build = time.process_time()
            fresh_model = corvanet.TextModel(md)
            build_seconds.append(time.process_time() - build)
            fresh = cpu_seconds(lambda: fresh_model.encode(texts))
            theirs = cpu_seconds(lambda: theirs_run(texts))
            warm = cpu_seconds(lambda: warm_model.encode(texts))
            warm_ratios.append(theirs / warm)
            fresh_ratios.append(theirs / fresh)
            cpu_ratios.append(fresh / warm)
            seconds.append((fresh, theirs, warm))
        w, f, c = (statistics.median(x) for x in (warm_ratios, fresh_ratios, cpu_ratios))
        fresh, theirs, warm = (statistics.median(x) for x in zip(*seconds))
        against = f"{n / theirs:,.0f} docs/CPU-s"
        row(f"{kind}: warm vs tokenizers", f"{n / warm:,.0f} docs/CPU-s", against, w, ">= 5x", w >= 5)
        row(f"{kind}: fresh vs tokenizers", f"{n / fresh:,.0f} docs/CPU-s", against, f, ">= 4x", f >= 4)
        row(f"{kind}: CPU/doc fresh / warm", f"{fresh / n * 1e6:.1f} vs {warm / n * 1e6:.1f} us/doc", "", c,
            "<= 1.5x", c <= 1.5)

    mixed = corpora["mixed"]
    series: dict[str, list[tuple[int, float]]] = {"fresh TextModel": [], "warm TextModel": []}
    for count in THREADS:
        fresh_rates, warm_rates = [], []
        warm_model = corvanet.TextModel(md)
        warm_model.encode(mixed)
        for _ in range(reps):
            fresh_rates.append(encode_on_threads(corvanet.TextModel(md), mixed, count))
            warm_rates.append(encode_on_threads(warm_model, mixed, count))
        series["fresh TextModel"].append((count, statistics.median(fresh_rates)))
        series["warm TextModel"].append((count, statistics.median(warm_rates)))
    fresh_1, fresh_8 = series["fresh TextModel"][0][1], series["fresh TextModel"][-1][1]
    warm_1, warm_8 = series["warm TextModel"][0][1], series["warm TextModel"][-1][1]
    row("mixed: 8 threads vs 1, fresh model", f"{fresh_8:,.0f} vs {fresh_1:,.0f} docs/s", "", fresh_8 / fresh_1,
        ">= 5x", fresh_8 / fresh_1 >= 5)
    row("mixed: 8 threads vs 1, warm encode", f"{warm_8:,.0f} vs {warm_1:,.0f} docs/s", "", warm_8 / warm_1,
        ">= 7x", warm_8 / warm_1 >= 7)

    ids, offsets = warm_model.tokenize(mixed)
    cuts = [len(mixed) * i // 8 for i in range(9)]
    chunks = [(ids[offsets[a]:offsets[b]], offsets[a:b + 1] - offsets[a]) for a, b in zip(cuts, cuts[1:])]
    one = statistics.median(wall_seconds(lambda: [batch.embed_flat(*c) for c in chunks]) for _ in range(reps))
    eight = statistics.median(on_threads(8, [lambda c=c: batch.embed_flat(*c) for c in chunks]) for _ in range(reps))
    row("mixed: 8 threads vs 1, warm embed_flat", f"{one * 1e3:.0f} vs {eight * 1e3:.0f} ms", "", one / eight,
        ">= 6x", one / eight >= 6)

    common = real_corpus.documents("help", 60_000)
    calls = [common[i * 20_000:(i + 1) * 20_000] for i in range(3)]
    with_tiny, without = [], []
    for _ in range(reps):
        model = corvanet.TextModel(md)
        model.encode(["zqxv wvutq"])
        with_tiny.append(cpu_seconds(lambda: [model.encode(c) for c in calls]))
        model = corvanet.TextModel(md)
        model.encode(["the"])
        without.append(cpu_seconds(lambda: [model.encode(c) for c in calls]))
    t, wo = statistics.median(with_tiny), statistics.median(without)
    row("encode(['zqxv wvutq']) first, then 3 x 20,000", f"{t * 1e3:.0f} vs {wo * 1e3:.0f} ms CPU", "",
        t / wo, "<= 1.2x", t / wo <= 1.2)

    header = ("figure", "ours", "tokenizers + embed_flat", "ratio", "target")
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    for r in [header] + rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    print(f"({n:,} documents per corpus, median of {reps} interleaved runs; tokenizers {tokenizers.__version__}; "
          f"TextModel() {statistics.median(build_seconds) * 1e3:.0f} ms CPU; {os.cpu_count()} CPUs, load average "
          f"{load_before[0]:.1f} before and {os.getloadavg()[0]:.1f} after; {time.perf_counter() - t0:.0f} s)")
    if args.plot:
        import plot

        plot.throughput(series, args.plot, title=f"TextModel.encode, mixed real documents ({n:,}), "
                        f"tokenizers {tokenizers.__version__}", xlabel="threads on one TextModel")
        print(f"plot: {args.plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
