"""Benchmark of the corpus command: 1,000,000 lines of help texts (as
examples/make_corpus.py writes them) through the static all-MiniLM-L6-v2
model in F32, side by side in one run. Rows of the printed table:

- the pipeline of the earlier corpus example, in one process: tokenizers
  (1.x through compile(), 0.x as it was) one text at a time, IDs flattened,
  one embed_flat per partition into a .npy part;
- `corvanet embed --workers 0`: the command in one process, without Dask;
- the command on a LocalCluster of 4 and of 8 worker processes;
- the whole job (cluster start, model loading, planning, embedding,
  manifest) with --format npy and with --format parquet on 4 workers.

Documents per second are those of the embedding (from submitting the first
partition to writing the manifest), as the command's closing line gives
them; the whole-job rows time the call from start to end. A million lines
give 1.5 GB of vectors, each part synced to disk before its rename, so on a
slow disk the workers wait for it: the header gives the output folder's
synced write rate, and --out puts the results elsewhere (a tmpfs such as
/dev/shm shows the workers' own rate). It writes its model, corpus and
results into a temporary folder (about 2 GB for a million lines) and
asserts nothing.

    python bench/bench_corpus.py [--lines N] [--repeat R] [--keep DIR] [--out DIR] [--only NAMES]
"""

from __future__ import annotations

import argparse
import itertools
import os
import shutil
import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

import make_corpus  # noqa: E402
import make_static_model  # noqa: E402

# Targets: (numerator row, denominator row, bound, "min" or "max").
TARGETS = [
    ("4 workers", "one process", 3.6, "min"),
    ("8 workers", "one process", 6.5, "min"),
    ("one process", "earlier example, one process", 3.0, "min"),
    ("whole job, parquet", "whole job, npy", 1.1, "max"),
]


def earlier_example(model_dir: Path, corpus: Path, out: Path, partition_lines: int = 100_000) -> float:
    """The earlier example's work on one worker: seconds for the corpus."""
    import corvanet_batch
    from tokenizers import Tokenizer

    tokenizer = Tokenizer.from_file(str(model_dir / "tokenizer.json"))
    if hasattr(tokenizer, "compile"):
        encoder = tokenizer.compile()

        def encode(texts: list[str]) -> list[list[int]]:
            return [list(encoder.encode(t, add_special_tokens=False, padding=None, truncation=None).ids) for t in texts]
    else:
        tokenizer.no_padding()
        tokenizer.no_truncation()

        def encode(texts: list[str]) -> list[list[int]]:
            return [e.ids for e in tokenizer.encode_batch(texts, add_special_tokens=False)]

    model = corvanet_batch.BatchEmbedding(str(model_dir))
    out.mkdir(parents=True, exist_ok=True)
    start = time.perf_counter()
    with open(corpus, "rb") as f:
        for index in itertools.count():
            raw = list(itertools.islice(f, partition_lines))
            if not raw:
                break
            lines = [r.decode("utf-8", errors="replace").rstrip("\n").removesuffix("\r") for r in raw]
            encoded = encode(lines)
            offsets = np.zeros(len(encoded) + 1, dtype=np.int64)
            np.cumsum([len(e) for e in encoded], out=offsets[1:])
            ids = np.fromiter(itertools.chain.from_iterable(encoded), dtype=np.uint32, count=int(offsets[-1]))
            part = np.lib.format.open_memmap(out / f"part-{index:05d}.npy", mode="w+", dtype=np.float32,
                                             shape=(len(lines), model.width))
            model.embed_flat(ids, offsets, out=part)
            part.flush()
            del part
    return time.perf_counter() - start


def write_rate(folder: Path, size: int = 512 << 20) -> float:
    """Bytes per second of one large write to the folder, synced."""
    path = folder / ".write-rate.tmp"
    block = np.ones(1 << 24, dtype=np.uint8).tobytes()
    start = time.perf_counter()
    with open(path, "wb") as f:
        for _ in range(size // len(block)):
            f.write(block)
        f.flush()
        os.fsync(f.fileno())
    seconds = time.perf_counter() - start
    path.unlink()
    return size / seconds


def timed(label: str, repeat: int, one: Callable[[], tuple[float, float]]) -> dict:
    """Runs one scenario `repeat` times: (embedding seconds, whole seconds) each."""
    runs = [one() for _ in range(repeat)]
    embedding = [r[0] for r in runs]
    whole = [r[1] for r in runs]
    print(f"  {label}: {statistics.median(embedding):.2f} s embedding, {statistics.median(whole):.2f} s whole", flush=True)
    return {"embedding": embedding, "whole": whole}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lines", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=1, help="runs per scenario; the median is shown")
    parser.add_argument("--keep", type=Path, help="folder for the model and corpus, kept between runs")
    parser.add_argument("--only", help="comma-separated parts of scenario names to run, such as 'whole job'")
    parser.add_argument("--out", type=Path, help="folder for the results (default: beside the corpus)")
    args = parser.parse_args(argv)

    from corvanet.corpus import embed_corpus

    work = args.keep or Path(tempfile.mkdtemp(prefix="corvanet-bench-corpus-"))
    work.mkdir(parents=True, exist_ok=True)
    try:
        model = work / "static-minilm"
        if not (model / "model.safetensors").is_file():
            make_static_model.make_static_model(make_static_model.find_checkpoint(), model, "F32")
        corpus = work / f"help-{args.lines}.txt"
        if not corpus.is_file():
            make_corpus.write_corpus(corpus, args.lines, seed=0)
        results_dir = args.out or work
        results_dir.mkdir(parents=True, exist_ok=True)
        print(f"results in {results_dir}: synced writes at {write_rate(results_dir) / 1e6:,.0f} MB/s", flush=True)
        print(f"corpus: {args.lines:,} lines, {corpus.stat().st_size / 1e6:.1f} MB; model {model.name} "
              f"({(model / 'model.safetensors').stat().st_size / 2**20:.0f} MiB); {len(os.sched_getaffinity(0))} cores",
              flush=True)

        def command(workers: int, fmt: str = "parquet") -> Callable[[], tuple[float, float]]:
            def one() -> tuple[float, float]:
                out = results_dir / "out"
                shutil.rmtree(out, ignore_errors=True)
                start = time.perf_counter()
                summary = embed_corpus(model, corpus, out, workers=workers, format=fmt, progress=False,
                                       log=lambda _: None)
                return summary.seconds, time.perf_counter() - start
            return one

        def example() -> tuple[float, float]:
            out = results_dir / "out-example"
            shutil.rmtree(out, ignore_errors=True)
            start = time.perf_counter()
            seconds = earlier_example(model, corpus, out)
            return seconds, time.perf_counter() - start

        scenarios = {
            "earlier example, one process": example,
            "one process": command(0),
            "4 workers": command(4),
            "8 workers": command(8),
            "whole job, npy": command(4, "npy"),
            "whole job, parquet": command(4, "parquet"),
        }
        wanted = [w.strip() for w in args.only.split(",")] if args.only else None
        results = {
            label: timed(label, args.repeat, one)
            for label, one in scenarios.items()
            if wanted is None or any(w in label for w in wanted)
        }

        import tokenizers

        print()
        print(f"tokenizers {tokenizers.__version__}; documents/s of the embedding, median of {args.repeat}")
        print(f"{'scenario':<30} {'seconds':>8} {'documents/s':>12}  {'whole job s':>11}")
        for label, r in results.items():
            seconds = statistics.median(r["embedding"])
            print(f"{label:<30} {seconds:8.2f} {args.lines / seconds:12,.0f}  {statistics.median(r['whole']):11.2f}")
        print()
        print(f"{'target':<56} {'ratio':>6} {'bound':>6}  verdict")
        for top, bottom, bound, kind in TARGETS:
            if top not in results or bottom not in results:
                continue
            if top.startswith("whole job"):
                ratio = statistics.median(results[top]["whole"]) / statistics.median(results[bottom]["whole"])
                text = f"{top} time / {bottom} time"
            else:
                ratio = statistics.median(results[bottom]["embedding"]) / statistics.median(results[top]["embedding"])
                text = f"{top} / {bottom} documents/s"
            ok = ratio >= bound if kind == "min" else ratio <= bound
            print(f"{text:<56} {ratio:6.2f} {('>= ' if kind == 'min' else '<= ') + str(bound):>6}  {'yes' if ok else 'NO'}")
    finally:
        if args.keep is None:
            shutil.rmtree(work, ignore_errors=True)
        if args.out is not None:
            for name in ("out", "out-example"):
                shutil.rmtree(args.out / name, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
