"""Benchmark of bulk pooling (corvanet_batch.embed_flat) against its peers
and floors, side by side in one run, printed as one table.

Scenarios, on a 30,522 x 256 table stored as F32 and as F16 unless said:

- A: 100,000 sequences of 8-16 tokens; B: 10,000 sequences of 256 tokens.
  embed_flat on one thread against torch's EmbeddingBag(mode="mean")
  followed by normalize, on one thread, run in a child process under the
  system's /usr/bin/python3 (where Debian's python3-torch installs) on the
  same inputs saved as .npy, one call of each in turn. torch pools the F16
  table both as stored (half) and decoded to float32 ahead of time; the
  faster is the peer. Also against the best numpy: sequences grouped by
  length, table[ids2d].sum(1) in chunks, on the table decoded to float32
  (which favours numpy), the fastest of a few chunk sizes.
- C: a 2,000,000 x 256 table, 1.2 million rows per call (100,000 sequences
  of 12 random ids): bytes of rows per second of embed_flat into out=
  against the C++ access-pattern floor (floor_batch.cpp "gather": the same
  rows in the same order, prefetched the same way, added into each
  sequence's row and nothing else).
- D: 200,000 real documents (examples/make_corpus.py, tokenised with the
  all-MiniLM-L6-v2 tokenizer, pooled with the static model that
  examples/make_static_model.py makes from it): a fresh result against out=.
- E: 8 threads on one shared instance against 1 thread, scenario A's inputs.
- beside: the C++ floor of the whole pooling writing a fresh output and one
  output again, and the peak memory of one call against its result.

The C++ probes are compiled here with g++ (-O3, -ffp-contract=off). Every
figure is the median of repeated whole calls, the contenders taking turns
within each repetition; the spread (lowest-highest) stands beside it. Cold
rows and small warm calls of corvanet_py are bench.py's S1-S5. It writes its
files into a temporary folder (about 4 GB for C) and asserts nothing.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import numpy as np

import corvanet_batch

sys.path.insert(0, str(Path(__file__).resolve().parent))
from pooling_common import build_floor, threaded  # noqa: E402

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
SEED = 20261218
ROWS, WIDTH = 30_522, 256
BIG_ROWS = 2_000_000
THREADS = 8
MIB = 1 << 20
# Where Debian's python3-torch installs: the system interpreter, by its
# standard name (not the interpreter running this script).
SYSTEM_PYTHON = "/usr/bin/python3"


# ---------------------------------------------------------------- measuring

@dataclass
class Stat:
    median: float
    low: float
    high: float

    @classmethod
    def of(cls, values: list[float]) -> Stat:
        return cls(statistics.median(values), min(values), max(values))

    def text(self, scale: float = 1e3, unit: str = "ms") -> str:
        return f"{self.median * scale:.1f} {unit} [{self.low * scale:.1f}-{self.high * scale:.1f}]"


def timed(call: Callable[[], object]) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def rounds(contenders: dict[str, Callable[[], float]], reps: int, warmup: int = 1) -> dict[str, Stat]:
    """Each contender once per repetition, the order rotated every time;
    each callable returns the seconds of one run."""
    names = list(contenders)
    times: dict[str, list[float]] = {name: [] for name in names}
    for rep in range(warmup + reps):
        order = names[rep % len(names):] + names[:rep % len(names)]
        for name in order:
            seconds = contenders[name]()
            if rep >= warmup:
                times[name].append(seconds)
    return {name: Stat.of(values) for name, values in times.items()}


@dataclass
class Row:
    scenario: str
    dtype: str
    ours: str
    against: str
    ratio: float | None
    target: str
    met: bool | None
    note: str = ""


def judged(scenario: str, dtype: str, ours: Stat, peer: Stat | None, peer_name: str, target: float,
           at_most: bool = True, note: str = "") -> Row:
    if peer is None:
        return Row(scenario, dtype, ours.text(), peer_name, None, "", None, note)
    ratio = ours.median / peer.median
    met = ratio <= target if at_most else ratio >= target
    return Row(scenario, dtype, ours.text(), f"{peer_name} {peer.text()}", ratio,
               f"{'<=' if at_most else '>='} {target}", met, note)


# ---------------------------------------------------------------- inputs

def sequences(rng: np.random.Generator, count: int, low: int, high: int, rows: int):
    lengths = rng.integers(low, high + 1, count)
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    ids = rng.integers(0, rows, int(offsets[-1])).astype(np.uint32)
    return ids, offsets


def write_safetensors(path: Path, dtype: str, rows: int, width: int, fill: Callable[[int, int], np.ndarray]) -> None:
    """A one-tensor safetensors file written in slices of rows, so a table
    larger than what this process should hold is never in memory at once."""
    element = {"F32": 4, "F16": 2}[dtype]
    header = (f'{{"embeddings":{{"dtype":"{dtype}","shape":[{rows},{width}],'
              f'"data_offsets":[0,{rows * width * element}]}}}}').encode()
    header += b" " * (-len(header) % 8)
    with open(path, "wb") as f:
        f.write(len(header).to_bytes(8, "little") + header)
        step = 100_000
        for first in range(0, rows, step):
            f.write(fill(first, min(rows, first + step)).tobytes())


def model_dir_of(work: Path, name: str, table: np.ndarray | None = None) -> Path:
    folder = work / name
    folder.mkdir(exist_ok=True)
    if table is not None:
        dtype = {np.dtype(np.float32): "F32", np.dtype(np.float16): "F16"}[table.dtype]
        write_safetensors(folder / "model.safetensors", dtype, table.shape[0], table.shape[1],
                          lambda a, b: table[a:b])
    return folder


# ---------------------------------------------------------------- peers

def best_numpy(table: np.ndarray, ids: np.ndarray, offsets: np.ndarray, chunk: int) -> np.ndarray:
    """Mean of each sequence's rows, normalised: sequences of one length at
    a time, chunk of them per gather."""
    lengths = np.diff(offsets)
    out = np.empty((lengths.size, table.shape[1]), np.float32)
    for length in np.unique(lengths):
        which = np.flatnonzero(lengths == length)
        positions = offsets[which][:, None] + np.arange(length)
        for first in range(0, which.size, chunk):
            part = table[ids[positions[first:first + chunk]]].sum(1)
            part /= np.float32(length)
            norms = np.sqrt(np.einsum("ij,ij->i", part, part))
            part /= np.maximum(norms, np.float32(1e-12))[:, None]
            out[which[first:first + chunk]] = part
    return out


def numpy_peer(table32: np.ndarray, ids, offsets, reps: int) -> tuple[Stat, int]:
    """The fastest chunk size's figures (a few tried first)."""
    trial = {chunk: min(timed(lambda c=chunk: best_numpy(table32, ids, offsets, c)) for _ in range(2))
             for chunk in (16, 64, 256, 1024)}
    chunk = min(trial, key=trial.get)
    return rounds({"numpy": lambda: timed(lambda: best_numpy(table32, ids, offsets, chunk))}, reps)["numpy"], chunk


TORCH_CHILD = r"""
import sys, time
import numpy as np
import torch
torch.set_num_threads(1)
work = sys.argv[1]
bags = {}
for dtype in sys.argv[2:]:
    table = torch.from_numpy(np.load(f"{work}/table-{dtype}.npy"))
    bags[dtype + "-stored"] = torch.nn.EmbeddingBag.from_pretrained(table, mode="mean")
    if dtype != "F32":
        bags[dtype + "-decoded"] = torch.nn.EmbeddingBag.from_pretrained(table.float(), mode="mean")
inputs = {}
print("ready", flush=True)
for line in sys.stdin:
    bag_name, scenario = line.split()
    if scenario not in inputs:
        ids = torch.from_numpy(np.load(f"{work}/ids-{scenario}.npy").astype(np.int64))
        offsets = torch.from_numpy(np.load(f"{work}/offsets-{scenario}.npy")[:-1].astype(np.int64))
        inputs[scenario] = ids, offsets
    ids, offsets = inputs[scenario]
    bag = bags[bag_name]
    with torch.inference_mode():
        start = time.perf_counter()
        # A half table pools to half; torch normalises only float32 on the CPU.
        torch.nn.functional.normalize(bag(ids, offsets).float(), dim=1, eps=1e-12)
        took = time.perf_counter() - start
    print(took, flush=True)
"""


class Child:
    """A helper process that answers one line of standard input with one
    line: the seconds of one run."""

    def __init__(self, command: list[str], quiet: bool = False):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL if quiet else None, text=True)
        ready = self.process.stdout.readline().strip()
        if ready != "ready":
            self.close()
            raise RuntimeError(f"{command[0]} did not start: {ready!r}")

    def run(self, line: str) -> float:
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return float(self.process.stdout.readline())

    def close(self) -> None:
        if self.process.stdin:
            self.process.stdin.close()
        self.process.wait(timeout=60)


def torch_child(work: Path, dtypes: list[str]) -> tuple[Child | None, str]:
    python = SYSTEM_PYTHON if os.access(SYSTEM_PYTHON, os.X_OK) else shutil.which("python3")
    if python is None:
        return None, "torch not installed (no system python3)"
    probe = subprocess.run([python, "-c", "import torch"], capture_output=True, text=True)
    if probe.returncode != 0:
        return None, f"torch not installed (for {python}: apt-get install --no-install-recommends python3-torch)"
    version = subprocess.run([python, "-c", "import torch; print(torch.__version__)"], capture_output=True,
                             text=True).stdout.strip()
    return Child([python, "-c", TORCH_CHILD, str(work), *dtypes]), f"torch {version}"


def floor_child(binary: Path, work: Path, table_file: Path, dtype: str, ids, offsets, name: str) -> Child:
    ids_file, offsets_file = work / f"floor-ids-{name}.bin", work / f"floor-offsets-{name}.bin"
    ids.astype(np.uint32).tofile(ids_file)
    offsets.astype(np.uint64).tofile(offsets_file)
    return Child([str(binary), str(table_file), str(WIDTH), dtype, str(ids_file), str(offsets_file)], quiet=True)


MEMORY_CHILD = """
import sys, numpy as np, corvanet_batch
def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith(key + ":"))
ids = np.load(sys.argv[2]); offsets = np.load(sys.argv[3])
model = corvanet_batch.BatchEmbedding(sys.argv[1])
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the peak resident size to the current one
before = status("VmHWM")
result = model.embed_flat(ids, offsets)
print(status("VmHWM") - before, result.shape[0] * result.shape[1] * 4)
"""


def peak_growth(model_dir: Path, work: Path, ids, offsets) -> tuple[int, int]:
    np.save(work / "memory-ids.npy", ids)
    np.save(work / "memory-offsets.npy", offsets)
    done = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(model_dir), str(work / "memory-ids.npy"),
                           str(work / "memory-offsets.npy")], check=True, capture_output=True, text=True)
    growth, result_bytes = (int(x) for x in done.stdout.split())
    return growth, result_bytes


# ---------------------------------------------------------------- scenarios

def run_small_tables(work: Path, reps: int, out: list[Row], notes: list[str]) -> None:
    rng = np.random.default_rng(SEED)
    inputs = {"A": sequences(rng, 100_000, 8, 16, ROWS), "B": sequences(rng, 10_000, 256, 256, ROWS)}
    base = (rng.standard_normal((ROWS, WIDTH)) * 0.1).astype(np.float32)
    tables = {"F32": base, "F16": base.astype(np.float16)}
    for dtype, table in tables.items():
        np.save(work / f"table-{dtype}.npy", table)
        table.tofile(work / f"table-{dtype}.bin")
    for name, (ids, offsets) in inputs.items():
        np.save(work / f"ids-{name}.npy", ids)
        np.save(work / f"offsets-{name}.npy", offsets)
    torch, torch_text = torch_child(work, list(tables))
    notes.append(torch_text)
    floor = build_floor(work)
    if floor is None:
        notes.append("g++ not found: no C++ floors")

    for dtype, table in tables.items():
        model = corvanet_batch.BatchEmbedding(str(model_dir_of(work, dtype, table)))
        decoded = table.astype(np.float32)
        for name, (ids, offsets) in inputs.items():
            # The same vectors as numpy's, to float32 rounding.
            check = np.asarray(model.embed_flat(ids, offsets))
            if not np.allclose(check, best_numpy(decoded, ids, offsets, 256), atol=1e-5):
                notes.append(f"warning: {name} {dtype}: embed_flat and numpy disagree")
            contenders: dict[str, Callable[[], float]] = {"ours": lambda: timed(lambda: model.embed_flat(ids, offsets))}
            if torch is not None:
                contenders["torch-stored"] = lambda: torch.run(f"{dtype}-stored {name}")
                if dtype != "F32":
                    contenders["torch-decoded"] = lambda: torch.run(f"{dtype}-decoded {name}")
            floors: dict[str, Child] = {}
            if floor is not None:
                floors["fresh"] = floor_child(floor, work, work / f"table-{dtype}.bin", dtype, ids, offsets, name)
                contenders["floor-fresh"] = lambda: floors["fresh"].run("fresh")
                contenders["floor-reuse"] = lambda: floors["fresh"].run("reuse")
            stats = rounds(contenders, reps)
            for child in floors.values():
                child.close()
            what = f"{name}: {len(offsets) - 1:,} sequences of {'8-16' if name == 'A' else '256'} tokens"
            if torch is not None:
                best = min((k for k in stats if k.startswith("torch")), key=lambda k: stats[k].median)
                how = "" if dtype == "F32" else f" (F16 {'as stored' if best == 'torch-stored' else 'decoded to F32'})"
                other = [f"{k[6:]} {stats[k].text()}" for k in stats if k.startswith("torch") and k != best]
                out.append(judged(what, dtype, stats["ours"], stats[best], f"torch 1 thread{how}", 0.8,
                                  note="; ".join(other)))
            else:
                out.append(judged(what, dtype, stats["ours"], None, torch_text, 0.8))
            peer, chunk = numpy_peer(decoded, ids, offsets, max(3, reps // 2))
            beside = ""
            if floor is not None:
                beside = (f"C++ floor, fresh output {stats['floor-fresh'].text()}, "
                          f"ratio {stats['ours'].median / stats['floor-fresh'].median:.2f}")
            out.append(judged(what, dtype, stats["ours"], peer, f"numpy (chunks of {chunk})", 0.4, note=beside))
            if name == "A":
                run_threads(model, ids, offsets, dtype, reps, out)
                growth, result_bytes = peak_growth(work / dtype, work, ids, offsets)
                notes.append(f"{name} {dtype}: peak memory growth of one call {growth / MIB:.1f} MiB for a "
                             f"{result_bytes / MIB:.1f} MiB result (ratio {growth / result_bytes:.3f})")
        del model
    if torch is not None:
        torch.close()


def run_threads(model, ids, offsets, dtype: str, reps: int, out: list[Row]) -> None:
    sequences_n = len(offsets) - 1
    bounds = np.linspace(0, sequences_n, THREADS + 1).astype(np.int64)
    chunks = [(ids[offsets[a]:offsets[b]], offsets[a:b + 1] - offsets[a]) for a, b in zip(bounds, bounds[1:])]
    stats = rounds({"one": lambda: timed(lambda: model.embed_flat(ids, offsets)),
                    "many": lambda: timed(lambda: threaded(model, chunks))}, reps)
    speed_up = stats["one"].median / stats["many"].median
    out.append(Row(f"E: {THREADS} threads, one instance (A's inputs)", dtype, stats["many"].text(),
                   f"1 thread {stats['one'].text()}", speed_up, ">= 6 (speed-up)", speed_up >= 6))


def run_big_table(work: Path, reps: int, out: list[Row], notes: list[str]) -> None:
    rng = np.random.default_rng(SEED + 1)
    ids, offsets = sequences(rng, 100_000, 12, 12, BIG_ROWS)
    floor = build_floor(work)
    for dtype in ("F32", "F16"):
        folder = work / f"big-{dtype}"
        folder.mkdir(exist_ok=True)
        weights = folder / "model.safetensors"
        np_type = np.float32 if dtype == "F32" else np.float16

        def fill(a: int, b: int) -> np.ndarray:
            return (np.random.default_rng(SEED + a).standard_normal((b - a, WIDTH)) * 0.1).astype(np_type)

        write_safetensors(weights, dtype, BIG_ROWS, WIDTH, fill)
        raw = folder / "table.bin"
        with open(weights, "rb") as f, open(raw, "wb") as g:
            f.seek(8 + int.from_bytes(f.read(8), "little"))
            shutil.copyfileobj(f, g, 16 * MIB)
        model = corvanet_batch.BatchEmbedding(str(folder))
        result = np.empty((len(offsets) - 1, WIDTH), np.float32)
        model.embed_flat(ids, offsets, out=result)
        row_bytes = WIDTH * np.dtype(np_type).itemsize
        what = f"C: {BIG_ROWS:,} x {WIDTH}, {ids.size / 1e6:.1f} M rows per call"
        if floor is None:
            out.append(Row(what, dtype, "", "g++ not found", None, "", None))
            continue
        gather = floor_child(floor, work, raw, dtype, ids, offsets, f"big-{dtype}")
        stats = rounds({"ours": lambda: timed(lambda: model.embed_flat(ids, offsets, out=result)),
                        "gather": lambda: gather.run("gather"), "reuse": lambda: gather.run("reuse")}, reps)
        gather.close()
        speed = ids.size * row_bytes / stats["ours"].median / 1e9
        floor_speed = ids.size * row_bytes / stats["gather"].median / 1e9
        ratio = stats["gather"].median / stats["ours"].median
        out.append(Row(what, dtype, f"{speed:.2f} GB/s of rows, {stats['ours'].text()}",
                       f"C++ gather {floor_speed:.2f} GB/s, {stats['gather'].text()}", ratio,
                       ">= 0.85 (speed ratio)", ratio >= 0.85,
                       f"C++ whole pooling into one output {stats['reuse'].text()}"))
        del model, result
        weights.unlink()
        raw.unlink()


def real_corpus(cache: Path) -> tuple[Path, np.ndarray, np.ndarray] | str:
    """The static all-MiniLM-L6-v2 model and the token IDs of 200,000 corpus
    lines, made once and kept in cache."""
    sys.path.insert(0, str(ROOT / "examples"))
    try:
        import make_corpus
        import make_static_model
        import text_tokens
    except ImportError as error:
        return f"needs the examples' packages ({error})"
    model_dir = cache / "static-minilm"
    ids_file, offsets_file = cache / "corpus-ids.npy", cache / "corpus-offsets.npy"
    try:
        if not (model_dir / "model.safetensors").exists():
            make_static_model.make_static_model(make_static_model.checkpoint_folder(), model_dir)
        if not ids_file.exists():
            corpus = make_corpus.write_corpus(cache / "corpus.txt", 200_000)
            encode = text_tokens.load_batch_encoder(model_dir / "tokenizer.json")
            lines = corpus.read_text(encoding="utf-8").splitlines()
            encoded = encode(lines)
            np.save(offsets_file, np.cumsum([0] + [len(e) for e in encoded]).astype(np.int64))
            np.save(ids_file, np.fromiter((t for e in encoded for t in e), dtype=np.uint32))
    except (FileNotFoundError, ImportError) as error:
        return str(error)
    return model_dir, np.load(ids_file), np.load(offsets_file)


def run_real_documents(cache: Path, reps: int, out: list[Row]) -> None:
    what = "D: 200,000 real documents, fresh result vs out="
    found = real_corpus(cache)
    if isinstance(found, str):
        out.append(Row(what, "F32", "", found, None, "", None))
        return
    model_dir, ids, offsets = found
    model = corvanet_batch.BatchEmbedding(str(model_dir))
    result = np.zeros((len(offsets) - 1, model.width), np.float32)
    stats = rounds({"fresh": lambda: timed(lambda: model.embed_flat(ids, offsets)),
                    "out": lambda: timed(lambda: model.embed_flat(ids, offsets, out=result))}, reps)
    out.append(judged(what, model.dtype, stats["fresh"], stats["out"], "out=", 1.25,
                      note=f"{ids.size / (len(offsets) - 1):.1f} tokens a document, width {model.width}"))


# ---------------------------------------------------------------- report

def report(out: list[Row], notes: list[str], reps: int) -> None:
    print(f"median of {reps} whole calls [lowest-highest]; cpus {os.cpu_count()}, load average "
          f"{', '.join(f'{x:.1f}' for x in os.getloadavg())}, python {sys.version.split()[0]}")
    header = ("scenario", "dtype", "ours", "against", "ratio", "target", "met")
    table = [header] + [(r.scenario, r.dtype, r.ours, r.against, "" if r.ratio is None else f"{r.ratio:.2f}",
                         r.target, "" if r.met is None else ("yes" if r.met else "NO")) for r in out]
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    for row in table:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())
    for r in out:
        if r.note:
            print(f"  {r.scenario} {r.dtype}: {r.note}")
    for note in notes:
        print(note)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=9, help="measured repetitions per figure (default 9)")
    parser.add_argument("--only", default="ABCDE", help="scenarios to run, such as AB (default ABCDE)")
    parser.add_argument("--cache", type=Path, default=ROOT / "build" / "bench-pool",
                        help="where the real model and the tokenised corpus are kept between runs")
    args = parser.parse_args()
    out: list[Row] = []
    notes: list[str] = []
    with tempfile.TemporaryDirectory(prefix="corvanet-bench-pool-") as folder:
        work = Path(folder)
        if set(args.only) & set("ABE"):
            run_small_tables(work, args.reps, out, notes)
        if "C" in args.only:
            run_big_table(work, max(3, args.reps // 2), out, notes)
    if "D" in args.only:
        args.cache.mkdir(parents=True, exist_ok=True)
        run_real_documents(args.cache, args.reps, out)
    report(out, notes, args.reps)


if __name__ == "__main__":
    main()
