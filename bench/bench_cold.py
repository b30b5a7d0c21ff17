"""TextModel.encode on real documents (bench/real_corpus.py), fresh and warm,
on 1 and N threads, against the best pipeline of the tokenizers library
(compile() and encode_batch on 1.x) followed by embed_flat. Prints one table
of ratios, every figure measured in this run, and draws docs/s against
threads, fresh and warm, into a PNG.

    python bench/bench_cold.py MODEL_DIR [--docs N] [--runs R] [--before SITE] [--plot PATH]

MODEL_DIR is a static model with a BERT-family tokenizer.json (the one
examples/make_static_model.py writes). With --before SITE (a folder that an
older corvanet_py was installed into with pip install --target), each run
is made once with that version and once with this one, alternately, in
child processes, and the table shows both side by side.

Rates per CPU-second count every thread of the process (the tokenizers
library's own threads too); thread rates are documents per wall-clock
second. Within a run our side and the library's alternate; a figure is the
median over the R runs.
"""

from __future__ import annotations

import argparse
import json
import os
import pickle
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any, Callable

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

KINDS = ["help", "docstrings", "man", "paragraphs", "mixed"]
THREADS = [1, 2, 4, 8]
TINY_CALLS, TINY_TEXTS = 3, 20_000
# (figure, target, at least or at most)
TARGETS: list[tuple[str, float, str]] = []
for _kind in KINDS:
    TARGETS += [(f"{_kind}: warm docs/CPU-s vs tokenizers", 5, ">="),
                (f"{_kind}: fresh (first docs) vs tokenizers", 4, ">="),
                (f"{_kind}: CPU per doc, fresh / warm", 1.5, "<=")]
TARGETS += [("mixed: 8 threads / 1, fresh model", 5, ">="),
            ("mixed: 8 threads / 1, warm encode", 7, ">="),
            ("mixed: 8 threads / 1, warm embed_flat", 6, ">="),
            ("encode(['zqxv wvutq']) first: 3 calls after / without", 1.2, "<=")]


# ---- one run ----------------------------------------------------------------------


def cpu_seconds(work: Callable[[], object]) -> float:
    start = time.process_time()
    work()
    return time.process_time() - start


def on_threads(parts: list[Callable[[], object]]) -> float:
    """Wall-clock seconds of running parts at once, each on a thread, from a barrier."""
    barrier = threading.Barrier(len(parts) + 1)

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


def baseline(model_dir: str, batch: Any) -> Callable[[list[str]], None]:
    """The tokenizers library's best pipeline, then embed_flat."""
    import bench_text

    encode_batch = bench_text.baseline_encoder(str(Path(model_dir) / "tokenizer.json"))

    def run(texts: list[str]) -> None:
        out = np.empty((len(texts), batch.width), np.float32)
        for first in range(0, len(texts), bench_text.STEP):
            lists = [e.ids for e in encode_batch(texts[first:first + bench_text.STEP])]
            offsets = np.zeros(len(lists) + 1, np.int64)
            np.cumsum(np.fromiter(map(len, lists), np.int64, len(lists)), out=offsets[1:])
            ids = np.fromiter((i for ids in lists for i in ids), np.uint32, int(offsets[-1]))
            batch.embed_flat(ids, offsets, out=out[first:first + len(lists)])
    return run


def one_run(model_dir: str, corpora: dict[str, list[str]], tiny_texts: list[str]) -> dict[str, Any]:
    """Every figure once: ratios, and the docs/s of each thread count."""
    import corvanet
    import corvanet_batch

    figures: dict[str, Any] = {}
    batch = corvanet_batch.BatchEmbedding(model_dir)
    theirs_run = baseline(model_dir, batch)
    theirs_run(["warm up the library"] * 100)
    # The process's own first use (imports, allocations, the table's pages)
    # on a model of its own, so that it is not counted as the first corpus's
    # fresh cost: every model below starts with an empty cache.
    corvanet.TextModel(model_dir).encode(corpora["mixed"][:2_000])
    build = []
    for kind in KINDS:
        texts = corpora[kind]
        n = len(texts)
        start = time.process_time()
        fresh_model = corvanet.TextModel(model_dir)
        build.append(time.process_time() - start)
        fresh = cpu_seconds(lambda: fresh_model.encode(texts))
        theirs = cpu_seconds(lambda: theirs_run(texts))
        warm = cpu_seconds(lambda: fresh_model.encode(texts))  # the same model, now warm
        figures[f"{kind}: warm docs/CPU-s vs tokenizers"] = theirs / warm
        figures[f"{kind}: fresh (first docs) vs tokenizers"] = theirs / fresh
        figures[f"{kind}: CPU per doc, fresh / warm"] = fresh / warm
        figures[f"{kind}: us/doc"] = (fresh / n * 1e6, warm / n * 1e6, theirs / n * 1e6)
    figures["TextModel() ms CPU"] = statistics.median(build) * 1e3

    mixed = corpora["mixed"]
    warm_model = corvanet.TextModel(model_dir)
    warm_model.encode(mixed)
    for count in THREADS:
        parts = [mixed[i::count] for i in range(count)]
        fresh_model = corvanet.TextModel(model_dir)
        fresh = on_threads([lambda p=p: fresh_model.encode(p, batch_size=2_000) for p in parts])
        warm = on_threads([lambda p=p: warm_model.encode(p, batch_size=2_000) for p in parts])
        figures[f"threads {count}"] = (len(mixed) / fresh, len(mixed) / warm)
    one, eight = figures["threads 1"], figures[f"threads {THREADS[-1]}"]
    figures["mixed: 8 threads / 1, fresh model"] = eight[0] / one[0]
    figures["mixed: 8 threads / 1, warm encode"] = eight[1] / one[1]

    ids, offsets = warm_model.tokenize(mixed)
    cuts = [len(mixed) * i // 8 for i in range(9)]
    chunks = [(ids[offsets[a]:offsets[b]], offsets[a:b + 1] - offsets[a]) for a, b in zip(cuts, cuts[1:])]
    alone = on_threads([lambda: [batch.embed_flat(*c) for c in chunks]])
    together = on_threads([lambda c=c: batch.embed_flat(*c) for c in chunks])
    figures["mixed: 8 threads / 1, warm embed_flat"] = alone / together

    calls = [tiny_texts[i * TINY_TEXTS:(i + 1) * TINY_TEXTS] for i in range(TINY_CALLS)]
    after = corvanet.TextModel(model_dir)
    after.encode(["zqxv wvutq"])
    after_seconds = cpu_seconds(lambda: [after.encode(c) for c in calls])
    without = corvanet.TextModel(model_dir)
    without.encode(["the"])
    without_seconds = cpu_seconds(lambda: [without.encode(c) for c in calls])
    figures["encode(['zqxv wvutq']) first: 3 calls after / without"] = after_seconds / without_seconds
    return figures


# ---- runs and the table --------------------------------------------------------------


def child(site: str | None, model_dir: str, corpus: Path) -> dict[str, Any]:
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = site + os.pathsep + env.get("PYTHONPATH", "")
    done = subprocess.run([sys.executable, __file__, model_dir, "--child", str(corpus)], env=env,
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"a run failed:\n{done.stderr}")
    return json.loads(done.stdout.splitlines()[-1])


def median_figures(runs: list[dict[str, Any]]) -> dict[str, Any]:
    result: dict[str, Any] = {}
    for key in runs[0]:
        values = [r[key] for r in runs]
        result[key] = ([statistics.median(v) for v in zip(*values)] if isinstance(values[0], list)
                       else statistics.median(values))
    return result


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("model_dir")
    parser.add_argument("--docs", type=int, default=100_000, help="documents per corpus (default 100,000)")
    parser.add_argument("--runs", type=int, default=3, help="runs of each version (default 3)")
    parser.add_argument("--before", metavar="SITE", help="an older version's install folder, measured alongside")
    parser.add_argument("--plot", default=str(HERE.parent / "docs" / "images" / "throughput.png"),
                        help="where the PNG goes (default docs/images/throughput.png); '' for none")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.child:
        with open(args.child, "rb") as f:
            corpora, tiny = pickle.load(f)
        print(json.dumps(one_run(args.model_dir, corpora, tiny)))
        return 0

    import real_corpus
    import tokenizers

    started = time.perf_counter()
    corpora = {kind: real_corpus.documents(kind, args.docs) for kind in KINDS if kind != "mixed"}
    corpora["mixed"] = real_corpus.mixed(args.docs)
    tiny = real_corpus.documents("help", TINY_CALLS * TINY_TEXTS)
    load = [os.getloadavg()[0]]
    versions = {"now": None} if not args.before else {"before": args.before, "now": None}
    runs: dict[str, list[dict[str, Any]]] = {name: [] for name in versions}
    with tempfile.TemporaryDirectory() as work:
        corpus = Path(work) / "corpus.pickle"
        with open(corpus, "wb") as f:
            pickle.dump((corpora, tiny), f)
        for _ in range(args.runs):
            for name, site in versions.items():
                runs[name].append(child(site, args.model_dir, corpus))
                load.append(os.getloadavg()[0])
    figures = {name: median_figures(r) for name, r in runs.items()}

    header = ["figure", *versions, "target"]
    rows = [header]
    for name, target, sense in TARGETS:
        cells = [name]
        for version in versions:
            value = figures[version][name]
            met = value >= target if sense == ">=" else value <= target
            cells.append(f"{value:.2f}x" + ("" if met else " (not met)"))
        rows.append(cells + [f"{sense} {target}x"])
    widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    for version in versions:
        us = ", ".join(f"{k} {figures[version][f'{k}: us/doc'][0]:.1f}/{figures[version][f'{k}: us/doc'][1]:.1f}"
                       f"/{figures[version][f'{k}: us/doc'][2]:.1f}" for k in KINDS)
        threads = ", ".join(f"{c}: {figures[version][f'threads {c}'][0]:,.0f}/{figures[version][f'threads {c}'][1]:,.0f}"
                            for c in THREADS)
        print(f"{version}: us/doc fresh/warm/tokenizers: {us}")
        print(f"{version}: docs/s fresh/warm by threads: {threads}; TextModel() "
              f"{figures[version]['TextModel() ms CPU']:.0f} ms CPU")
    print(f"({args.docs:,} documents per corpus; median of {args.runs} runs"
          f"{' of each version, alternating' if args.before else ''}; tokenizers {tokenizers.__version__}; "
          f"{os.cpu_count()} CPUs; load average {min(load):.1f} to {max(load):.1f} during the runs; "
          f"{time.perf_counter() - started:.0f} s)")

    if args.plot:
        import plot

        series = {}
        for version in versions:
            label = "" if len(versions) == 1 else f" ({version})"
            series[f"fresh TextModel{label}"] = [(c, figures[version][f"threads {c}"][0]) for c in THREADS]
            series[f"warm TextModel{label}"] = [(c, figures[version][f"threads {c}"][1]) for c in THREADS]
        plot.throughput(series, args.plot, xlabel="threads on one TextModel",
                        title=f"TextModel.encode: {args.docs:,} mixed real documents, tokenizers "
                              f"{tokenizers.__version__}, {os.cpu_count()} CPUs")
        print(f"plot: {args.plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
