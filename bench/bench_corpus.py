"""Benchmark of the corpus command, every figure measured in one run and
printed as a ratio: the static all-MiniLM-L6-v2 model in F32 over a corpus
of real documents (bench/corpus_sources.py: man-page and package-doc
paragraphs, the standard library's docstrings and comments, 600,000 lines
by default). Rows of the printed table:

- start-up: the whole `corvanet embed` command (a fresh interpreter, from
  start to exit) on a 1,000-line job, in one process and on a local cluster
  of 4;
- scaling: the embedding phase (from submitting the first partition to the
  manifest, as the command's closing line gives it) on 1, 2, 4 and 8
  workers, and the whole call beside it; 8 workers once more with Arrow
  parts, whose writer runs on the worker's own thread;
- one worker's rate (its documents over its busy seconds) in each format
  against a one-process loop of TextModel.encode over the same documents
  that writes nothing;
- the timeline of each scaling run: when the first job reached a worker,
  the plan was done, the first and the last part were committed and the
  result published, and the serial share of the call;
- the cost of writing a row of the model's width in each format (the part
  writer alone, vectors given, into a tmpfs where there is one, so the
  disk's speed is left out), and the bytes a row takes on disk.

With --baseline DIR (a folder holding another build of the package, as
`pip install --target DIR --no-deps .` of an older checkout makes it) each
scenario also runs with that build first on the import path, in the same
run, so the table shows both side by side. Every scenario runs in a child
process of its own. The header gives the cores this process may use and the
load average before and after; the figures mean little when other work
shares the cores. With --plot PATH the scaling rows become a PNG of
documents/s against workers (matplotlib, bench-only). It writes its model,
corpus and results into a folder (--keep to reuse it) and asserts nothing.

    python bench/bench_corpus.py [--lines N] [--repeat R] [--keep DIR] [--out DIR]
        [--baseline DIR] [--only NAMES] [--plot docs/images/corpus-workers.png]
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[1]
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(HERE))

STARTUP_LINES = 1_000
SCALING = (1, 2, 4, 8)
FORMATS = ("parquet", "arrow", "npy")
WRITE_ROWS = 100_000
# (label, top, bottom, bound, "min" or "max"): ratios of the table's rows.
TARGETS = [
    ("whole command, 1,000 lines, in one process (s)", "startup 0", None, 1.0, "max"),
    ("whole command, 1,000 lines, 4 workers (s)", "startup 4", None, 2.0, "max"),
    ("8 workers / 1 worker, embedding docs/s", "workers 8", "workers 1", 6.5, "min"),
    ("the same with --format arrow", "arrow workers 8", "arrow workers 1", 6.5, "min"),
    ("one worker arrow / encode loop", "worker arrow", "encode loop", 0.8, "min"),
    ("one worker parquet / encode loop", "worker parquet", "encode loop", 0.6, "min"),
    ("one worker npy / encode loop", "worker npy", "encode loop", None, "min"),
    ("writing a row, arrow (us)", "write arrow", None, 2.0, "max"),
    ("writing a row, parquet (us)", "write parquet", None, None, "max"),
]


# ---- the scenarios, each run in a child process ------------------------------------


def child_startup(model: str, corpus: str, out: str, workers: int) -> dict[str, Any]:
    """The whole command in a fresh interpreter, start to exit."""
    shutil.rmtree(out, ignore_errors=True)
    start = time.perf_counter()
    run = subprocess.run(
        [sys.executable, "-m", "corvanet", "embed", model, corpus, out, "--workers", str(workers), "--no-progress"],
        capture_output=True, text=True,
    )
    seconds = time.perf_counter() - start
    if run.returncode != 0:
        raise RuntimeError(run.stderr)
    shutil.rmtree(out, ignore_errors=True)
    return {"seconds": seconds}


def child_embed(model: str, corpus: str, out: str, workers: int, fmt: str) -> dict[str, Any]:
    """embed_corpus in this process: embedding seconds, whole seconds and the workers' own rates."""
    from corvanet.corpus import embed_corpus

    shutil.rmtree(out, ignore_errors=True)
    start = time.perf_counter()
    summary = embed_corpus(model, corpus, out, workers=workers, format=fmt, progress=False, log=lambda _: None)
    whole = time.perf_counter() - start
    shutil.rmtree(out, ignore_errors=True)
    rates = [docs / busy for docs, busy in summary.workers.values() if busy > 0]
    return {"seconds": summary.seconds, "whole": whole, "documents": summary.documents,
            "worker_rate": statistics.mean(rates) if rates else 0.0,
            **{f"at {event}": value for event, value in getattr(summary, "timeline", {}).items()}}


def child_encode_loop(model: str, corpus: str) -> dict[str, Any]:
    """TextModel.encode over the corpus in chunks of the command's size, writing nothing."""
    import numpy as np

    from corvanet import TextModel
    from corvanet.corpus.lines import CHUNK_LINES

    text = TextModel(model)
    with open(corpus, encoding="utf-8", errors="replace", newline="\n") as f:
        documents = [line.removesuffix("\n").removesuffix("\r") for line in f]
    buffer = np.empty((CHUNK_LINES, text.width), dtype=np.float32)
    start = time.perf_counter()
    for at in range(0, len(documents), CHUNK_LINES):
        chunk = documents[at : at + CHUNK_LINES]
        text.encode(chunk, out=buffer[: len(chunk)])
    return {"seconds": time.perf_counter() - start, "documents": len(documents)}


def child_write(out: str, fmt: str, width: int) -> dict[str, Any]:
    """The part writer alone: WRITE_ROWS random rows in chunks of the command's size, best of 3."""
    import numpy as np

    from corvanet.corpus.lines import CHUNK_LINES
    from corvanet.corpus.parts import PartWriter

    folder = Path(out)
    folder.mkdir(parents=True, exist_ok=True)
    vectors = np.random.default_rng(0).standard_normal((WRITE_ROWS, width)).astype(np.float32)
    best, size = float("inf"), 0
    for _ in range(3):
        final = folder / f"part-00000.{fmt}"
        final.unlink(missing_ok=True)
        start = time.perf_counter()
        with PartWriter(final, fmt, width, WRITE_ROWS, first_line=0) as writer:
            for at in range(0, WRITE_ROWS, CHUNK_LINES):
                writer.write(vectors[at : at + CHUNK_LINES])
            size = writer.commit()
        best = min(best, time.perf_counter() - start)
    shutil.rmtree(folder, ignore_errors=True)
    return {"us_per_row": best / WRITE_ROWS * 1e6, "bytes_per_row": size / WRITE_ROWS}


CHILDREN = {"startup": child_startup, "embed": child_embed, "encode_loop": child_encode_loop, "write": child_write}


def in_child(build: str | None, name: str, *args: Any) -> dict[str, Any]:
    """Runs one scenario in a fresh interpreter, with `build` first on its path."""
    env = dict(os.environ)
    if build is not None:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [build, env.get("PYTHONPATH")]))
    run = subprocess.run([sys.executable, __file__, "--child", name, json.dumps(args)], capture_output=True,
                         text=True, env=env)
    if run.returncode != 0:
        raise RuntimeError(f"{name}{args} failed:\n{run.stderr[-3000:]}")
    return json.loads(run.stdout.strip().splitlines()[-1])


def write_rate(folder: Path, size: int = 256 << 20) -> float:
    """Bytes per second of one large write to the folder, synced."""
    path = folder / ".write-rate.tmp"
    block = os.urandom(1 << 24)
    start = time.perf_counter()
    with open(path, "wb") as f:
        for _ in range(size // len(block)):
            f.write(block)
        f.flush()
        os.fsync(f.fileno())
    seconds = time.perf_counter() - start
    path.unlink()
    return size / seconds


# ---- the table ----------------------------------------------------------------------


def load(short: bool = False) -> str:
    one, five, _ = os.getloadavg()
    return f"load {one:.1f}" if short else f"load average {one:.1f} (1 min), {five:.1f} (5 min)"


def median(runs: list[dict[str, Any]], key: str) -> float:
    return statistics.median(r[key] for r in runs)


def plot(path: Path, builds: dict[str, dict[str, list[dict[str, Any]]]], lines: int, cores: int, loads: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4.5))
    for build, results in builds.items():
        counts = [w for w in SCALING if f"workers {w}" in results]
        if not counts:
            continue
        warm = [lines / median(results[f"workers {w}"], "seconds") for w in counts]
        fresh = [lines / median(results[f"workers {w}"], "whole") for w in counts]
        ax.plot(counts, warm, "o-", label=f"{build}: embedding phase (workers up, model loaded)")
        ax.plot(counts, fresh, "s--", label=f"{build}: whole call (cluster start and model load included)")
        if build == "now":
            ax.plot(counts, [warm[0] * w for w in counts], ":", color="grey", label="now: one worker's rate times the workers")
    ax.set_xlabel("worker processes (one thread each)")
    ax.set_ylabel("documents/s")
    ax.set_xticks(list(SCALING))
    ax.set_title(f"corvanet embed, {lines:,} real documents, Parquet, {cores} cores\n{loads}", fontsize=10)
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    print(f"plot: {path}")


EVENTS = ("first job", "planned", "first part", "last part", "published")


def timeline(builds: dict[str, str | None], results: dict[str, dict[str, list[dict[str, Any]]]]) -> None:
    """Each scaling run's events, in seconds from the call's start (the
    client's own start-up before embed_corpus is left out), and its serial
    share: the time before the first job reaches a worker plus the time
    from the last part to the published result, of the time to publish
    (the call's whole time, the cluster's shutdown included, beside it)."""
    rows = [(f"workers {w}", w) for w in SCALING]
    if not any(results[b].get(label) and "at published" in results[b][label][0] for b in builds for label, _ in rows):
        return
    print()
    print("timeline of the call, s from its start (Parquet); serial = (first job + published - last part) / published")
    print(f"{'scenario':<22}" + "".join(f"{e:>12}" for e in EVENTS) + f"{'whole':>9}{'serial':>9}")
    for build in builds:
        for label, _ in rows:
            runs = results[build].get(label)
            if not runs or "at published" not in runs[0]:
                continue
            at = {e: median(runs, f"at {e}") for e in EVENTS if f"at {e}" in runs[0]}
            whole = median(runs, "whole")
            end = at["published"]
            serial = (at.get("first job", 0.0) + end - at.get("last part", end)) / end
            cells = "".join(f"{at[e]:12.2f}" if e in at else f"{'-':>12}" for e in EVENTS)
            print(f"{label + ' (' + build + ')':<22}{cells}{whole:9.2f}{serial:9.1%}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lines", type=int, default=600_000)
    parser.add_argument("--repeat", type=int, default=1, help="runs per scenario; the median is shown")
    parser.add_argument("--keep", type=Path, help="folder for the model and corpus, kept between runs")
    parser.add_argument("--out", type=Path, help="folder for the results (default: beside the corpus)")
    parser.add_argument("--baseline", help="folder of another build of the package, run side by side")
    parser.add_argument("--only", help="comma-separated parts of scenario names to run, such as 'startup,workers'")
    parser.add_argument("--plot", type=Path, help="write the scaling rows as a PNG here")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("args", nargs="?", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        print(json.dumps(CHILDREN[args.child](*json.loads(args.args))))
        return 0

    import corpus_sources
    import make_static_model

    work = args.keep or Path(tempfile.mkdtemp(prefix="corvanet-bench-corpus-"))
    work.mkdir(parents=True, exist_ok=True)
    try:
        model = work / "static-minilm"
        if not (model / "model.safetensors").is_file():
            make_static_model.make_static_model(make_static_model.checkpoint_folder(), model, "F32")
        corpus = work / f"real-{args.lines}.txt"
        if not corpus.is_file():
            counts = corpus_sources.write_corpus(corpus, args.lines)
            print("corpus built: " + ", ".join(f"{k} {v:,}" for k, v in counts.items()), flush=True)
        small = work / f"real-{STARTUP_LINES}.txt"
        with open(corpus, "rb") as f, open(small, "wb") as g:
            g.writelines(line for _, line in zip(range(STARTUP_LINES), f))
        results_dir = args.out or work
        results_dir.mkdir(parents=True, exist_ok=True)
        lines = sum(1 for _ in open(corpus, "rb"))
        cores = len(os.sched_getaffinity(0))
        before_load = load(short=True)
        print(f"corpus: {lines:,} lines, {corpus.stat().st_size / 1e6:.1f} MB; model {model.name} "
              f"({(model / 'model.safetensors').stat().st_size / 2**20:.0f} MiB); {cores} cores; {load()}",
              flush=True)
        # The writers' own cost, without the disk's: on a tmpfs where there is one.
        write_dir = Path("/dev/shm") if Path("/dev/shm").is_dir() else results_dir
        folder_rate = write_rate(results_dir)
        print(f"results in {results_dir}: synced writes at {folder_rate / 1e6:,.0f} MB/s; "
              f"the write rows into {write_dir}", flush=True)
        out = str(results_dir / "out")
        m, c = str(model), str(corpus)
        scenarios: dict[str, tuple[str, tuple[Any, ...]]] = {
            "startup 0": ("startup", (m, str(small), out, 0)),
            "startup 4": ("startup", (m, str(small), out, 4)),
            "encode loop": ("encode_loop", (m, c)),
            **{f"worker {f}": ("embed", (m, c, out, 1, f)) for f in FORMATS},
            **{f"workers {w}": ("embed", (m, c, out, w, "parquet")) for w in SCALING if w != 1},
            "arrow workers 8": ("embed", (m, c, out, 8, "arrow")),
            **{f"write {f}": ("write", (str(write_dir / "corvanet-bench-write"), f, 384)) for f in FORMATS},
        }
        wanted = [w.strip() for w in args.only.split(",")] if args.only else None
        builds = {"now": None} if args.baseline is None else {"main": args.baseline, "now": None}
        results: dict[str, dict[str, list[dict[str, Any]]]] = {b: {} for b in builds}
        for label, (child, child_args) in scenarios.items():
            if wanted is not None and not any(w in label for w in wanted):
                continue
            for build, path in builds.items():
                if build != "now" and "arrow" in label:
                    continue  # no arrow format before
                try:
                    runs = [in_child(path, child, *child_args) for _ in range(args.repeat)]
                except RuntimeError as e:
                    print(f"  {label} ({build}): failed: {str(e).splitlines()[0]}", flush=True)
                    continue
                results[build][label] = runs
                shown = ", ".join(f"{k} {median(runs, k):,.2f}" for k in runs[0])
                print(f"  {label} ({build}): {shown}", flush=True)
        for build in results:
            if "worker parquet" in results[build]:
                results[build]["workers 1"] = results[build]["worker parquet"]
            if "worker arrow" in results[build]:
                results[build]["arrow workers 1"] = results[build]["worker arrow"]
        print(f"after the runs: {load()}")

        def figure(build: str, name: str) -> float | None:
            runs = results[build].get(name)
            if not runs:
                return None
            if name.startswith("startup"):
                return median(runs, "seconds")
            if name.startswith("write"):
                return median(runs, "us_per_row")
            if name == "encode loop":
                return lines / median(runs, "seconds")
            if name.startswith("worker "):
                return median(runs, "worker_rate")
            return lines / median(runs, "seconds")

        print()
        print(f"documents/s of the embedding phase; median of {args.repeat}; {cores} cores")
        head = "".join(f"{b:>14}" for b in builds)
        print(f"{'scenario':<26}{head}   (whole call s, bytes/row)")
        for label in scenarios:
            values = [figure(b, label) for b in builds]
            if all(v is None for v in values):
                continue
            cells = "".join(f"{'-':>14}" if v is None else f"{v:14,.2f}" for v in values)
            extra = ""
            now = results["now"].get(label)
            if now and "whole" in now[0]:
                extra = f"   whole {median(now, 'whole'):.2f} s"
            if now and "bytes_per_row" in now[0]:
                extra = f"   {median(now, 'bytes_per_row'):,.1f} bytes/row"
            print(f"{label:<26}{cells}{extra}")
        print()
        print(f"{'target':<48}" + "".join(f"{b:>9}" for b in builds) + f"{'bound':>8}  verdict (now)")
        for text, top, bottom, bound, kind in TARGETS:
            cells, verdict = [], ""
            for build in builds:
                a = figure(build, top)
                b = figure(build, bottom) if bottom else 1.0
                value = None if a is None or not b else a / b
                cells.append(f"{'-':>9}" if value is None else f"{value:9.2f}")
                if build == "now" and value is not None and bound is not None:
                    ok = value >= bound if kind == "min" else value <= bound
                    verdict = "yes" if ok else "NO"
            shown_bound = "" if bound is None else ("<= " if kind == "max" else ">= ") + f"{bound:g}"
            print(f"{text:<48}{''.join(cells)}{shown_bound:>8}  {verdict}")
        timeline(builds, results)
        written = results["now"].get("write parquet")
        if written:
            print(f"\nthe results folder takes at most {folder_rate / median(written, 'bytes_per_row'):,.0f} "
                  f"Parquet rows/s at its synced write rate")
        if args.plot is not None:
            plot(args.plot, results, lines, cores, f"{before_load} before the runs, {load(short=True)} after (1-minute averages)")
    finally:
        if args.keep is None:
            shutil.rmtree(work, ignore_errors=True)
        if args.out is not None:
            shutil.rmtree(args.out / "out", ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
