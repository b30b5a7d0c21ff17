"""Threads against their floor, and a fresh model against the tokenizer, in
one process and one run. Prints two tables.

    python bench/bench_threads.py [--docs N] [--threads T] [--reps R] [--tokenizer FILE]

1. The gather floor (floor_threads.cpp, loaded with ctypes: plain C++
   threads summing the same rows of the same table for the same token IDs
   as floor_batch.cpp's "gather" does on one thread) on 1 and T threads,
   beside corvanet_batch's embed_flat (100,000 sequences of 12 Zipf-drawn
   tokens) and TextModel.encode (real documents, bench/real_corpus.py),
   warm and fresh, on an F32 and an F16 table of 30,522 x 384 under
   all-MiniLM-L6-v2's tokenizer.json (downloaded from the Hugging Face
   hub by name, as examples/make_static_model.py does, or --tokenizer). Each speed-up is judged as a share of the
   floor's own speed-up on the same IDs (target >= 0.85), and where a call
   falls short the row says why, from each thread's own clocks: "waiting"
   is the share of a thread's wall-clock time it spent off the CPU with
   work left, beside the floor's (which takes no lock: its waiting is the
   machine's other load), and "blocked/preempted" the context switches of
   the T threads that blocked (the interpreter lock, a lock of the word
   cache) and that were preempted (other load); "CPU per item" the growth of CPU time per sequence or document from 1 to T
   threads (memory bandwidth, shared writes, cache lines bouncing between
   cores: work that got dearer, not work that waited).
2. Per real corpus (help, docstrings, man, paragraphs, and all four mixed):
   a fresh TextModel against the tokenizers library's best pipeline and
   embed_flat, documents per CPU-second of the whole process (target
   >= 4x), and CPU per document of a fresh model over the same model warm
   (its second pass over the same documents; target <= 1.3).
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any, Callable

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import bench_text  # noqa: E402
import real_corpus  # noqa: E402

import corvanet  # noqa: E402
import corvanet_batch  # noqa: E402

ROWS, WIDTH = 30_522, 384
SEQUENCES, TOKENS = 100_000, 12
WORK = HERE.parent / "build" / "bench-threads"


# ---- the floor, in this process ------------------------------------------------


class Floor:
    """floor_threads.cpp compiled and loaded: the gather over a copy of a table."""

    def __init__(self, work: Path) -> None:
        compiler = shutil.which("g++")
        if compiler is None:
            raise SystemExit("bench_threads.py needs g++ for the floor")
        library = work / "floor_threads.so"
        subprocess.run([compiler, "-O3", "-std=c++20", "-ffp-contract=off", "-shared", "-fPIC", "-pthread",
                        "-o", str(library), str(HERE / "floor_threads.cpp")], check=True)
        self.lib = ctypes.CDLL(str(library))
        self.lib.floor_table.restype = ctypes.c_void_p
        self.lib.floor_table.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        self.lib.floor_table_free.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        self.lib.floor_gather.restype = ctypes.c_double
        self.lib.floor_gather.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_void_p,
                                          ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int,
                                          ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]

    def table(self, stored: np.ndarray) -> int:
        pointer = self.lib.floor_table(stored.ctypes.data, stored.nbytes)
        if not pointer:
            raise MemoryError("no memory for the floor's table")
        return pointer

    def run(self, table: int, f16: bool, ids: np.ndarray, offsets: np.ndarray, threads: int,
            out: np.ndarray) -> Timing:
        offsets64 = np.ascontiguousarray(offsets, np.uint64)
        ids32 = np.ascontiguousarray(ids, np.uint32)
        cpu = np.zeros(threads)
        wall = np.zeros(threads)
        seconds = self.lib.floor_gather(table, WIDTH, int(f16), ids32.ctypes.data, len(ids32), offsets64.ctypes.data,
                                        len(offsets64) - 1, threads, out.ctypes.data, cpu.ctypes.data,
                                        wall.ctypes.data)
        return Timing(seconds, list(cpu), list(wall))


class Timing:
    """One timed run: its wall-clock seconds, each thread's CPU and wall
    seconds, and (Python threads) the context switches of all threads:
    voluntary ones (blocked: a lock, the interpreter lock) and involuntary
    ones (preempted: the machine's other load)."""

    def __init__(self, seconds: float, cpu: list[float], wall: list[float],
                 switches: tuple[int, int] | None = None) -> None:
        self.seconds, self.cpu, self.wall, self.switches = seconds, cpu, wall, switches

    @property
    def cpu_total(self) -> float:
        return sum(self.cpu)

    @property
    def waiting(self) -> float:
        """Mean share of a thread's wall time spent off the CPU."""
        return statistics.fmean(max(0.0, w - c) / w if w > 0 else 0.0 for c, w in zip(self.cpu, self.wall))


def on_threads(parts: list[Callable[[], Any]]) -> Timing:
    """Each part on a Python thread of its own, started together; timed per thread."""
    count = len(parts)
    barrier = threading.Barrier(count + 1)
    cpu = [0.0] * count
    wall = [0.0] * count
    ends = [0.0] * count
    voluntary = [0] * count
    involuntary = [0] * count
    failures: list[BaseException] = []

    def work(k: int) -> None:
        barrier.wait()
        w0, c0 = time.perf_counter(), time.thread_time()
        u0 = resource.getrusage(resource.RUSAGE_THREAD)
        try:
            parts[k]()
        except BaseException as e:  # reported after the join
            failures.append(e)
        u1 = resource.getrusage(resource.RUSAGE_THREAD)
        cpu[k] = time.thread_time() - c0
        ends[k] = time.perf_counter()
        wall[k] = ends[k] - w0
        voluntary[k] = u1.ru_nvcsw - u0.ru_nvcsw
        involuntary[k] = u1.ru_nivcsw - u0.ru_nivcsw

    workers = [threading.Thread(target=work, args=(k,)) for k in range(count)]
    for w in workers:
        w.start()
    barrier.wait()
    start = time.perf_counter()
    for w in workers:
        w.join()
    if failures:
        raise failures[0]
    return Timing(max(ends) - start, cpu, wall, (sum(voluntary), sum(involuntary)))


def shares(count: int, threads: int) -> list[tuple[int, int]]:
    return [(count * t // threads, count * (t + 1) // threads) for t in range(threads)]


# ---- models and inputs -----------------------------------------------------------


def write_safetensors(path: Path, array: np.ndarray, dtype: str) -> None:
    header = json.dumps({"embeddings": {"dtype": dtype, "shape": list(array.shape),
                                        "data_offsets": [0, array.nbytes]}}).encode()
    header += b" " * (-len(header) % 8)
    temporary = path.with_suffix(".tmp")
    with open(temporary, "wb") as f:
        f.write(len(header).to_bytes(8, "little"))
        f.write(header)
        f.write(array.tobytes())
    os.replace(temporary, path)


def model_dirs(tokenizer_json: Path) -> dict[str, tuple[Path, np.ndarray]]:
    """An F32 and an F16 model over the same random table and the tokenizer,
    with the stored table of each."""
    rng = np.random.default_rng(5)
    table = rng.standard_normal((ROWS, WIDTH), dtype=np.float32)
    made = {}
    for dtype, stored in (("F32", table), ("F16", table.astype(np.float16))):
        folder = WORK / f"model-{dtype}"
        folder.mkdir(parents=True, exist_ok=True)
        write_safetensors(folder / "model.safetensors", stored, dtype)
        shutil.copyfile(tokenizer_json, folder / "tokenizer.json")
        made[dtype] = folder, stored
    return made


def zipf_sequences(count: int, tokens: int) -> tuple[np.ndarray, np.ndarray]:
    """count sequences of tokens IDs each, drawn by a Zipf law over the rows
    (rank r with probability ~ 1/r), the ranks mapped to rows at random."""
    rng = np.random.default_rng(12)
    weights = 1.0 / np.arange(1, ROWS + 1)
    ranks = rng.choice(ROWS, size=count * tokens, p=weights / weights.sum())
    ids = rng.permutation(ROWS)[ranks].astype(np.uint32)
    return ids, np.arange(0, count * tokens + 1, tokens, dtype=np.int64)


# ---- part 1: threads against the floor ------------------------------------------------


def best(runs: list[Timing]) -> Timing:
    return min(runs, key=lambda t: t.seconds)


def judge_threads(rows: list[list[str]], name: str, dtype: str, items: int, one: Timing, many: Timing,
                  floor_one: Timing, floor_many: Timing) -> None:
    speed_up = one.seconds / many.seconds
    floor_speed_up = floor_one.seconds / floor_many.seconds
    share = speed_up / floor_speed_up
    cpu_growth = many.cpu_total / one.cpu_total
    floor_growth = floor_many.cpu_total / floor_one.cpu_total
    why = []
    if share < 0.85:
        if many.waiting > 0.15:
            why.append(f"waiting {many.waiting:.0%}")
        if cpu_growth > floor_growth * 1.15:
            why.append(f"CPU per item x{cpu_growth:.2f} (floor x{floor_growth:.2f})")
        if not why:
            why.append("single-thread parts (setup, merging)")
    switches = "-" if many.switches is None else f"{many.switches[0]:,}/{many.switches[1]:,}"
    rows.append([name, dtype, f"{items / one.seconds:,.0f}/s", f"{speed_up:.2f}x", f"{floor_speed_up:.2f}x",
                 f"{share:.2f}", ">= 0.85", "yes" if share >= 0.85 else "NO",
                 f"{many.waiting:.0%} (floor {floor_many.waiting:.0%})", switches, f"x{cpu_growth:.2f}",
                 "; ".join(why) or "-"])


def part_threads(floor: Floor, models: dict[str, tuple[Path, np.ndarray]], docs: list[str], threads: int,
                 reps: int) -> list[list[str]]:
    rows: list[list[str]] = []
    zipf_ids, zipf_offsets = zipf_sequences(SEQUENCES, TOKENS)
    for dtype, (folder, stored) in models.items():
        f16 = dtype == "F16"
        table = floor.table(stored)
        try:
            def floor_pair(ids: np.ndarray, offsets: np.ndarray) -> tuple[Timing, Timing]:
                out = np.zeros((len(offsets) - 1, WIDTH), np.float32)
                floor.run(table, f16, ids, offsets, 1, out)
                return (best([floor.run(table, f16, ids, offsets, 1, out) for _ in range(reps)]),
                        best([floor.run(table, f16, ids, offsets, threads, out) for _ in range(reps)]))

            # embed_flat: the sequences, each thread its own share.
            batch = corvanet_batch.BatchEmbedding(str(folder))
            outs = np.empty((SEQUENCES, WIDTH), np.float32)

            def flat_parts(count: int) -> list[Callable[[], Any]]:
                return [lambda a=a, b=b: batch.embed_flat(zipf_ids[zipf_offsets[a]:zipf_offsets[b]],
                                                          zipf_offsets[a:b + 1] - zipf_offsets[a], out=outs[a:b])
                        for a, b in shares(SEQUENCES, count)]

            on_threads(flat_parts(1))
            one = best([on_threads(flat_parts(1)) for _ in range(reps)])
            many = best([on_threads(flat_parts(threads)) for _ in range(reps)])
            f1, fm = floor_pair(zipf_ids, zipf_offsets)
            judge_threads(rows, f"embed_flat {SEQUENCES:,} x {TOKENS}", dtype, SEQUENCES, one, many, f1, fm)

            # encode: the real documents, warm (seen once) and fresh (a new model each run).
            warm = corvanet.TextModel(str(folder))
            ids, offsets = warm.tokenize(docs)
            vectors = np.empty((len(docs), WIDTH), np.float32)

            def encode_parts(model: corvanet.TextModel, count: int) -> list[Callable[[], Any]]:
                return [lambda a=a, b=b: model.encode(docs[a:b], out=vectors[a:b]) for a, b in shares(len(docs), count)]

            warm.encode(docs)
            one = best([on_threads(encode_parts(warm, 1)) for _ in range(reps)])
            many = best([on_threads(encode_parts(warm, threads)) for _ in range(reps)])
            f1, fm = floor_pair(ids, offsets)
            judge_threads(rows, f"encode warm, {len(docs):,} docs", dtype, len(docs), one, many, f1, fm)

            fresh_one, fresh_many = [], []
            for _ in range(reps):
                fresh_one.append(on_threads(encode_parts(corvanet.TextModel(str(folder)), 1)))
                fresh_many.append(on_threads(encode_parts(corvanet.TextModel(str(folder)), threads)))
            judge_threads(rows, f"encode fresh, {len(docs):,} docs", dtype, len(docs), best(fresh_one),
                          best(fresh_many), f1, fm)
        finally:
            floor.lib.floor_table_free(table, stored.nbytes)
    return rows


# ---- part 2: a fresh model against the tokenizer ------------------------------------------


def cpu_rate(call: Callable[[], Any], count: int) -> float:
    start = time.process_time()
    call()
    return count / (time.process_time() - start)


def part_fresh(folder: Path, docs_per_kind: int) -> list[list[str]]:
    rows: list[list[str]] = []
    corpora = {kind: real_corpus.documents(kind, docs_per_kind) for kind in real_corpus.KINDS}
    corpora["all four mixed"] = real_corpus.mixed(docs_per_kind)
    for name, texts in corpora.items():
        out = np.empty((len(texts), WIDTH), np.float32)
        model = corvanet.TextModel(str(folder))
        fresh = cpu_rate(lambda: model.encode(texts, out=out), len(texts))
        warm = cpu_rate(lambda: model.encode(texts, out=out), len(texts))
        theirs = bench_text.run_baseline(str(folder), texts)
        ratio = fresh / theirs
        cpu_ratio = warm / fresh
        rows.append([name, f"{len(texts):,}", f"{fresh:,.0f}", f"{warm:,.0f}", f"{theirs:,.0f}", f"{ratio:.2f}x",
                     "yes" if ratio >= 4 else "NO", f"{cpu_ratio:.2f}", "yes" if cpu_ratio <= 1.3 else "NO",
                     f"{model._cache.entries:,}"])
    return rows


def table(header: list[str], rows: list[list[str]]) -> None:
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    for r in [header] + rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--docs", type=int, default=100_000, help="real documents per scenario (default 100,000)")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--reps", type=int, default=3, help="runs per figure, the fastest taken (default 3)")
    parser.add_argument("--tokenizer", help="a tokenizer.json with a vocabulary of 30,522 tokens "
                        "(default: sentence-transformers/all-MiniLM-L6-v2's, from the hub)")
    parser.add_argument("--only", choices=("threads", "fresh"), help="one part only")
    args = parser.parse_args(argv)
    import tokenizers

    if args.tokenizer is None:
        sys.path.insert(0, str(HERE.parent / "examples"))
        import make_static_model

        args.tokenizer = make_static_model.checkpoint_folder() / "tokenizer.json"
    WORK.mkdir(parents=True, exist_ok=True)
    models = model_dirs(Path(args.tokenizer))
    print(f"{os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}, tokenizers {tokenizers.__version__}, "
          f"{args.threads} threads, best of {args.reps}", flush=True)
    if args.only in (None, "threads"):
        floor = Floor(WORK)
        docs = real_corpus.mixed(args.docs)
        rows = part_threads(floor, models, docs, args.threads, args.reps)
        print()
        table(["scenario", "table", "1 thread", f"{args.threads}/1", "floor", "share of floor", "target", "met",
               "waiting", "blocked/preempted", "CPU/item", "short by"], rows)
    if args.only in (None, "fresh"):
        rows = part_fresh(models["F32"][0], args.docs)
        print()
        table(["corpus", "docs", "fresh docs/CPU-s", "warm", "tokenizers+embed_flat", "fresh/tokenizers", ">= 4x",
               "warm/fresh CPU", "<= 1.3", "words cached"], rows)
    print(f"(load {os.getloadavg()[0]:.1f} at the end)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
