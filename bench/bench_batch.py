"""Benchmark of corvanet_batch: 100,000 sequences of 12 tokens over a
30,522 x 256 table stored as F32 and as F16, side by side in one run.

Rows of the printed table, each a median of repeated whole-call timings with
the spread (lowest to highest) beside it, and the ratio that a target is
about:

- embed_flat from numpy arrays vs a loop of corvanet_py.embed_tokens over
  lists (the same vectors, one call per sequence);
- embed_flat vs a C++ floor (floor_batch.cpp, also used by bench_pool.py):
  a plain gather-add-normalise loop over the same data, compiled here with
  g++, writing into a newly allocated output (as a call that returns a new
  result must); beside it the same loop writing one output again, against
  embed_flat filling out=;
- 8 threads on one shared instance vs 1 thread;
- vs torch's EmbeddingBag(mode="mean") with offsets, when torch is installed;
- peak memory growth of one embed_flat call, measured in a child process, vs
  the result's bytes, and the resident memory an instance adds vs its
  tensor bytes;
- embed_batch over one numpy array per sequence (as tokenizers give them)
  vs the same sequences as lists: the cost per ID must not grow with the
  batch;
- for F16 also: the same call on the table decoded to F32 ahead of time,
  which is the best a design with a row cache could reach.

It writes its files into a temporary folder and asserts nothing.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from safetensors.numpy import save_file

import corvanet_batch
import corvanet_py

sys.path.insert(0, str(Path(__file__).resolve().parent))
from pooling_common import build_floor, threaded  # noqa: E402

ROWS, WIDTH = 30_522, 256
SEQUENCES, LENGTH = 100_000, 12
THREADS = 8
SEED = 20261218
HERE = Path(__file__).resolve().parent


def timings(call, reps: int, warmup: int = 1) -> list[float]:
    for _ in range(warmup):
        call()
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return times


def show(times: list[float]) -> str:
    return f"{statistics.median(times) * 1e3:9.1f} ms ({min(times) * 1e3:.1f}-{max(times) * 1e3:.1f})"


def floor_times(binary: Path, work: Path, table: np.ndarray, dtype: str, ids, offsets, reps: int,
                output: str) -> list[float]:
    table_file, ids_file, offsets_file = work / f"table-{dtype}.bin", work / "ids.bin", work / "offsets.bin"
    table.tofile(table_file)
    ids.astype(np.uint32).tofile(ids_file)
    offsets.astype(np.uint64).tofile(offsets_file)
    # The probe answers each mode on its standard input with one timing.
    done = subprocess.run([str(binary), str(table_file), str(WIDTH), dtype, str(ids_file), str(offsets_file)],
                          input=(output + "\n") * (reps + 1), check=True, capture_output=True, text=True)
    return [float(line) for line in done.stdout.split()[1:]][1:]


MEMORY_CHILD = """
import sys, numpy as np, corvanet_batch
def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith(key + ":"))
ids = np.load(sys.argv[2]); offsets = np.load(sys.argv[3])
empty = status("VmRSS")
model = corvanet_batch.BatchEmbedding(sys.argv[1])
instance = status("VmRSS") - empty
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the peak resident size to the current one
before = status("VmHWM")
result = model.embed_flat(ids, offsets)
print(status("VmHWM") - before, result.shape[0] * result.shape[1] * 4, instance)
"""


def memory_growth(model_dir: Path, work: Path, ids, offsets) -> tuple[int, int, int]:
    np.save(work / "ids.npy", ids)
    np.save(work / "offsets.npy", offsets)
    done = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(model_dir), str(work / "ids.npy"),
                           str(work / "offsets.npy")], check=True, capture_output=True, text=True)
    growth, result_bytes, instance = (int(x) for x in done.stdout.split())
    return growth, result_bytes, instance


def torch_times(table: np.ndarray, ids, offsets, reps: int):
    try:
        import torch
    except ImportError:
        return None
    bag = torch.nn.EmbeddingBag.from_pretrained(torch.from_numpy(table.astype(np.float32)), mode="mean")
    ids_t = torch.from_numpy(ids.astype(np.int64))
    offsets_t = torch.from_numpy(offsets[:-1].astype(np.int64))

    def run():
        with torch.no_grad():
            torch.nn.functional.normalize(bag(ids_t, offsets_t), dim=1, eps=1e-12)

    default = torch.get_num_threads()
    torch.set_num_threads(1)
    one = timings(run, reps)
    torch.set_num_threads(default)
    many = timings(run, reps)
    return one, many


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=7, help="measured repetitions per figure")
    parser.add_argument("--loop-reps", type=int, default=3, help="repetitions of the corvanet_py loop")
    args = parser.parse_args()

    rng = np.random.default_rng(SEED)
    ids = rng.integers(0, ROWS, SEQUENCES * LENGTH).astype(np.uint32)
    offsets = np.arange(0, ids.size + 1, LENGTH, dtype=np.int64)
    lists = [ids[i:i + LENGTH].tolist() for i in range(0, ids.size, LENGTH)]
    arrays = [np.array(s, np.uint32) for s in lists]
    bounds = np.linspace(0, SEQUENCES, THREADS + 1).astype(np.int64)
    chunks = [(ids[offsets[a]:offsets[b]], offsets[a:b + 1] - offsets[a]) for a, b in zip(bounds, bounds[1:])]
    base = (rng.standard_normal((ROWS, WIDTH)) * 0.1).astype(np.float32)
    tables = {"F32": base, "F16": base.astype(np.float16)}

    rows: dict[str, dict[str, str]] = {}
    notes: list[str] = []
    with tempfile.TemporaryDirectory(prefix="corvanet-bench-batch-") as folder:
        work = Path(folder)
        floor = build_floor(work)
        for dtype, table in tables.items():
            model_dir = work / dtype
            model_dir.mkdir()
            save_file({"embeddings": table}, str(model_dir / "model.safetensors"))
            model = corvanet_batch.BatchEmbedding(str(model_dir))
            single = corvanet_py.StaticEmbedding(str(model_dir))
            check = np.asarray(model.embed_flat(ids, offsets))
            assert np.array_equal(check[17].view(np.uint32),
                                  np.array(single.embed_tokens(lists[17]), np.float32).view(np.uint32))

            flat = timings(lambda: model.embed_flat(ids, offsets), args.reps)
            out = np.empty((SEQUENCES, WIDTH), np.float32)
            into = timings(lambda: model.embed_flat(ids, offsets, out=out), args.reps)
            loop = timings(lambda: [single.embed_tokens(s) for s in lists], args.loop_reps)
            parallel = timings(lambda: threaded(model, chunks), args.reps)
            batch_lists = timings(lambda: model.embed_batch(lists), args.reps)
            batch_arrays = timings(lambda: model.embed_batch(arrays), args.reps)
            column = rows.setdefault(dtype, {})
            med = statistics.median
            column["embed_batch, arrays vs lists"] = (f"{show(batch_arrays)} vs {show(batch_lists)}  "
                                                      f"ratio {med(batch_arrays) / med(batch_lists):.2f}")
            column["embed_flat, 1 thread"] = show(flat)
            column["embed_flat into out="] = show(into)
            column["corvanet_py loop"] = f"{show(loop)}  ratio {med(flat) / med(loop):.3f}"
            if floor is not None:
                low = floor_times(floor, work, table, dtype, ids, offsets, args.reps, "fresh")
                reused = floor_times(floor, work, table, dtype, ids, offsets, args.reps, "reuse")
                column["C++ floor"] = (f"{show(low)}  ratio {med(flat) / med(low):.2f}; writing one output "
                                       f"again: {show(reused)}, ratio of out= {med(into) / med(reused):.2f}")
            else:
                column["C++ floor"] = "g++ not found"
            column[f"embed_flat, {THREADS} threads"] = f"{show(parallel)}  speed-up {med(flat) / med(parallel):.2f}x"
            torch_result = torch_times(table, ids, offsets, args.reps)
            if torch_result is None:
                column["torch EmbeddingBag"] = "torch not installed"
            else:
                one, many = torch_result
                column["torch EmbeddingBag"] = (f"1 thread {show(one)} ratio {med(flat) / med(one):.2f}; "
                                                f"default threads {show(many)} ratio "
                                                f"{med(parallel) / med(many):.2f}")
            growth, result_bytes, instance = memory_growth(model_dir, work, ids, offsets)
            column["peak memory growth"] = (f"{growth / 2**20:.1f} MiB of {result_bytes / 2**20:.1f} MiB result, "
                                            f"ratio {growth / result_bytes:.3f}")
            column["resident memory of an instance"] = (f"{instance / 2**20:.1f} MiB for {table.nbytes / 2**20:.1f} "
                                                        f"MiB of tensor bytes, ratio {instance / table.nbytes:.3f}")
            if dtype == "F16":
                decoded = work / "F16-decoded"
                decoded.mkdir()
                save_file({"embeddings": table.astype(np.float32)}, str(decoded / "model.safetensors"))
                cached = corvanet_batch.BatchEmbedding(str(decoded))
                cached_times = timings(lambda: cached.embed_flat(ids, offsets), args.reps)
                notes.append(f"F16 rows decoded per use: {show(flat)}; the same table decoded ahead of time "
                             f"(a full row cache's best case): {show(cached_times)}, "
                             f"ratio {med(flat) / med(cached_times):.2f}")
            del model, single, check

    print(f"{SEQUENCES:,} sequences of {LENGTH} tokens, {ROWS:,} x {WIDTH} table; "
          f"median of {args.reps} (loop: {args.loop_reps}) whole calls, lowest-highest in brackets")
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"cpus: {os.cpu_count()}, load average {load} (other work skews the thread figures), "
          f"python {sys.version.split()[0]}")
    targets = {
        "embed_flat, 1 thread": "",
        "embed_flat into out=": "",
        "corvanet_py loop": "ratio <= 0.125",
        "C++ floor": "ratio <= 1.3",
        f"embed_flat, {THREADS} threads": "speed-up >= 5x",
        "embed_batch, arrays vs lists": "ratio <= 1.0",
        "torch EmbeddingBag": "ratio <= 1.0 / <= 1.0",
        "peak memory growth": "ratio <= 1.05",
        "resident memory of an instance": "ratio <= 1.05",
    }
    for name, target in targets.items():
        print(f"\n{name}" + (f"   [target: {target}]" if target else ""))
        for dtype in tables:
            print(f"  {dtype}: {rows[dtype][name]}")
    for note in notes:
        print("\n" + note)


if __name__ == "__main__":
    main()
