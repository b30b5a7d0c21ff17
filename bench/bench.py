"""Benchmark of corvanet_py against the bound that governs each scenario.

Every figure is a ratio measured side by side in one run, because absolute
times drift on shared machines. Each scenario is judged against what limits
it:

- Small warm calls against the floor: what no list-returning implementation
  can avoid, converting the ids (array('I', ids)) and building the returned
  list of floats (tolist() of one row held as array('f')). The ratio to
  numpy is printed beside it, for information.
- Large and cold calls against the numpy pipeline a user would otherwise
  write, on a float32 table (F16/BF16 tables already converted, which
  favours numpy), with the ids passed as the same Python list:

      v = table[ids].mean(0); v /= max(np.linalg.norm(v), 1e-12); v.tolist()

  Cold rows are also judged against their memory floor: a C++ probe
  (cold_rows_probe.cpp) for the gather, decode and sum, plus the floor above.
- First calls against np.fromfile, and memory against the bytes that must be
  held.

A target that even the floor misses is reported as "bounded by the floor",
not as a miss. Every median comes with its spread (min-max over the
repetitions). The script writes its own model files into a temporary
folder, alternates the contenders inside every repetition (rotating which
goes first), and asserts nothing.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from array import array
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Callable, Iterable

import ml_dtypes
import numpy as np
from safetensors.numpy import save_file

import corvanet_py

# Figures that belong in the JSON report but not in the table (the probe's variants).
DETAILS: dict[str, object] = {}

SCENARIOS = ("S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8", "S9")
SEED = 20240605
MIB = 1 << 20


@dataclass
class Settings:
    reps: int  # measured repetitions per scenario (after warm-up)
    warmup: int  # unmeasured repetitions before them
    small_batch: int  # calls per repetition for calls of a few microseconds
    large_batch: int  # calls per repetition for calls of a millisecond or so
    child_reps: int  # child processes per side for the load and memory scenarios
    probe_reps: int  # cache sweeps per variant in the cold-rows probe


FULL = Settings(reps=41, warmup=5, small_batch=1000, large_batch=20, child_reps=9, probe_reps=15)
QUICK = Settings(reps=9, warmup=2, small_batch=200, large_batch=5, child_reps=3, probe_reps=5)


@dataclass
class Stat:
    """The median of repeated measurements and their spread, or a size
    known exactly (printed without a spread)."""

    median: float
    min: float
    max: float
    exact: bool = False

    @classmethod
    def of(cls, values: Iterable[float], scale: float = 1.0) -> Stat:
        v = [x * scale for x in values]
        return cls(statistics.median(v), min(v), max(v))

    @classmethod
    def known(cls, value: float) -> Stat:
        return cls(value, value, value, exact=True)

    def __add__(self, other: Stat) -> Stat:
        return Stat(self.median + other.median, self.min + other.min, self.max + other.max)

    def text(self, unit: str) -> str:
        digits = 1 if unit in ("ms", "MiB") else 2
        if self.exact:
            return f"{self.median:.{digits}f} {unit}"
        return f"{self.median:.{digits}f} {unit} [{self.min:.{digits}f}-{self.max:.{digits}f}]"


@dataclass
class Row:
    scenario: str
    what: str
    against: str  # what the ratio is taken against
    unit: str
    ours: Stat
    theirs: Stat
    target: float  # the ratio must be at most this
    # The bound's own ratio to the peer (floor / numpy): the best ratio any
    # implementation could reach. A target below it cannot be met.
    floor_ratio: float | None = None
    beside: str = ""  # figures printed beside the verdict, not judged
    ratio: float = field(init=False)
    verdict: str = field(init=False)

    def __post_init__(self) -> None:
        self.ratio = self.ours.median / self.theirs.median
        if self.ratio <= self.target:
            self.verdict = "yes"
        elif self.floor_ratio is not None and self.floor_ratio > self.target:
            self.verdict = "bounded by the floor"
        else:
            self.verdict = "NO"


# ---------------------------------------------------------------- model files


def write_model(folder: Path, name: str, table: np.ndarray) -> Path:
    """Writes table as the only tensor of name/model.safetensors."""
    model_dir = folder / name
    model_dir.mkdir(exist_ok=True)
    save_file({"embeddings": table}, str(model_dir / "model.safetensors"))
    return model_dir


def random_table(rows: int, width: int, dtype: type) -> np.ndarray:
    """Normal-distributed values, made in chunks so that a 512 MB F16 table
    does not need a 1 GB float32 temporary at once."""
    rng = np.random.default_rng(SEED + rows + width)
    table: np.ndarray = np.empty((rows, width), dtype=dtype)
    chunk = max(1, (1 << 24) // max(width, 1))
    for start in range(0, rows, chunk):
        stop = min(rows, start + chunk)
        table[start:stop] = rng.standard_normal((stop - start, width), dtype=np.float32).astype(dtype)
    return table


class Models:
    """Writes each model file once, on first use."""

    def __init__(self, folder: Path) -> None:
        self.folder = folder
        self.dirs: dict[str, Path] = {}
        self.tables: dict[str, np.ndarray] = {}

    def get(self, rows: int, width: int, dtype_name: str, keep_table: bool = True) -> tuple[Path, np.ndarray | None]:
        """The model directory and the peer's float32 table."""
        key = f"{rows}x{width}-{dtype_name}"
        if key not in self.dirs or (keep_table and key not in self.tables):
            dtype = {"F32": np.float32, "F16": np.float16, "BF16": ml_dtypes.bfloat16, "I16": np.int16}[dtype_name]
            stored = random_table(rows, width, dtype)
            if key not in self.dirs:
                self.dirs[key] = write_model(self.folder, key, stored)
            if keep_table:
                self.tables[key] = stored.astype(np.float32) if stored.dtype != np.float32 else stored
            del stored
        return self.dirs[key], self.tables.get(key)

    def drop(self, rows: int, width: int, dtype_name: str) -> None:
        """Frees a peer table that no later scenario needs."""
        self.tables.pop(f"{rows}x{width}-{dtype_name}", None)

    def checkpoint(self, table_rows: int, width: int, fillers: int, before: int) -> tuple[Path, int]:
        """A checkpoint of fillers + 1 tensors of equal size: the F16 table
        comes first in the header (so it is the one pooled) but its bytes lie
        after those of `before` fillers. Written by hand, in chunks, to fix
        both orders. Returns the directory and the table's byte length."""
        key = f"checkpoint-{table_rows}x{width}-{fillers}"
        table_bytes = table_rows * width * 2
        if key not in self.dirs:
            filler_shape = [table_bytes // (4 * 1024), 1024]  # F32, same byte length as the table
            assert filler_shape[0] * 1024 * 4 == table_bytes
            names = [f"encoder.layer.{k}.weight" for k in range(fillers)]
            order = names[:before] + ["embeddings"] + names[before:]  # in the data region
            offsets = {name: (k * table_bytes, (k + 1) * table_bytes) for k, name in enumerate(order)}
            header: dict[str, object] = {"embeddings": {"dtype": "F16", "shape": [table_rows, width],
                                                        "data_offsets": list(offsets["embeddings"])}}
            for name in names:
                header[name] = {"dtype": "F32", "shape": filler_shape, "data_offsets": list(offsets[name])}
            text = json.dumps(header).encode()
            text += b" " * (-len(text) % 8)
            model_dir = self.folder / key
            model_dir.mkdir()
            rng = np.random.default_rng(SEED + 8)
            with open(model_dir / "model.safetensors", "wb") as f:
                f.write(len(text).to_bytes(8, "little") + text)
                for name in order:
                    if name == "embeddings":
                        f.write(random_table(table_rows, width, np.float16).tobytes())
                        continue
                    for start in range(0, table_bytes, 16 * MIB):
                        f.write(rng.bytes(min(16 * MIB, table_bytes - start)))
            self.dirs[key] = model_dir
        return self.dirs[key], table_bytes


def warm_page_cache(path: Path) -> None:
    with open(path, "rb") as f:
        while f.read(16 * MIB):
            pass


# ---------------------------------------------------------------- timing


def numpy_peer(table: np.ndarray) -> Callable[[list[int]], list[float]]:
    def embed(ids: list[int]) -> list[float]:
        v = table[ids].mean(0)
        v /= max(np.linalg.norm(v), 1e-12)
        return v.tolist()

    return embed


def repeat(fn: Callable[[list[int]], object], ids: list[int], n: int) -> Callable[[], None]:
    def run() -> None:
        for _ in range(n):
            fn(ids)

    return run


def batch_floor(width: int, ids: list[int], n: int) -> Callable[[], None]:
    row = array("f", bytes(4 * width))
    to_list = row.tolist

    def run() -> None:
        for _ in range(n):
            array("I", ids)
            to_list()

    return run


def alternate(runs: dict[str, Callable[[], None]], per_run: int, s: Settings) -> dict[str, list[float]]:
    """Nanoseconds per call of each run in each of s.reps repetitions, in
    which every run goes once, in an order rotated each repetition."""
    names = list(runs)
    times: dict[str, list[float]] = {name: [] for name in names}
    gc_was_on = gc.isenabled()
    gc.disable()
    try:
        for rep in range(s.warmup + s.reps):
            shift = rep % len(names)
            for name in names[shift:] + names[:shift]:
                start = time.perf_counter_ns()
                runs[name]()
                elapsed = time.perf_counter_ns() - start
                if rep >= s.warmup:
                    times[name].append(elapsed / per_run)
    finally:
        if gc_was_on:
            gc.enable()
    return times


def check_close(model: corvanet_py.StaticEmbedding, table: np.ndarray, ids: list[int], label: str) -> None:
    """Warns (does not fail) when ours and the peer disagree: a ratio of two
    different computations would mean nothing."""
    ours = np.array(model.embed_tokens(ids), dtype=np.float32)
    theirs = np.array(numpy_peer(table)(ids), dtype=np.float32)
    if not np.allclose(ours, theirs, rtol=1e-4, atol=1e-5):
        print(f"warning: {label}: ours and numpy differ by up to {np.max(np.abs(ours - theirs)):.3g}", file=sys.stderr)


# ---------------------------------------------------------------- warm calls


def warm_call_row(scenario: str, what: str, model_dir: Path, table: np.ndarray, ids: list[int],
                  s: Settings, n: int, judge: str, target: float) -> Row:
    """One warm scenario (every row of ids is cached before timing), judged
    against the floor or against numpy."""
    model = corvanet_py.StaticEmbedding(str(model_dir))
    model.embed_tokens(ids)
    check_close(model, table, ids, f"{scenario} {what}")
    runs = {"ours": repeat(model.embed_tokens, ids, n), "numpy": repeat(numpy_peer(table), ids, n),
            "floor": batch_floor(table.shape[1], ids, n)}
    times = alternate(runs, n, s)
    ours, peer, floor = (Stat.of(times[name], 1e-3) for name in ("ours", "numpy", "floor"))
    floor_ratio = floor.median / peer.median
    if judge == "floor":
        return Row(scenario, what, "floor", "us", ours, floor, target,
                   beside=f"numpy {peer.text('us')}: ours/numpy {ours.median / peer.median:.3f}, "
                          f"floor/numpy {floor_ratio:.3f}")
    return Row(scenario, what, "numpy", "us", ours, peer, target, floor_ratio=floor_ratio,
               beside=f"floor {floor.text('us')}, floor/numpy {floor_ratio:.3f}")


def distinct_ids(rng: np.random.Generator, rows: int, count: int) -> list[int]:
    return [int(t) for t in rng.choice(rows, size=count, replace=False)]


def run_s1(models: Models, s: Settings) -> list[Row]:
    model_dir, table = models.get(30_522, 256, "F32")
    assert table is not None
    ids = distinct_ids(np.random.default_rng(SEED), 30_522, 32)
    return [warm_call_row("S1", "30,522x256 F32, 32 tokens, warm", model_dir, table, ids, s,
                          s.small_batch, judge="floor", target=1.1)]


def run_s2(models: Models, s: Settings) -> list[Row]:
    model_dir, table = models.get(30_522, 256, "F32")
    assert table is not None
    rng = np.random.default_rng(SEED + 2)
    return [warm_call_row("S2", f"30,522x256 F32, {count} token{'s' if count > 1 else ''}, warm", model_dir,
                          table, distinct_ids(rng, 30_522, count), s, s.small_batch, judge="floor", target=1.1)
            for count in (1, 8)]


def zipf_ids(rng: np.random.Generator, rows: int, count: int, exponent: float = 1.0) -> list[int]:
    """Ids drawn with probability proportional to 1/rank**exponent, the
    ranks spread over the table by a random permutation."""
    weights = 1.0 / np.arange(1, rows + 1, dtype=np.float64) ** exponent
    ranks = rng.choice(rows, size=count, p=weights / weights.sum())
    return [int(t) for t in rng.permutation(rows)[ranks]]


def run_s4(models: Models, s: Settings) -> list[Row]:
    model_dir, table = models.get(500_000, 256, "F32")
    assert table is not None
    rng = np.random.default_rng(SEED + 4)
    uniform = [int(t) for t in rng.integers(0, 500_000, size=4096)]
    zipf = zipf_ids(rng, 500_000, 4096)
    rows = [warm_call_row("S4", f"500,000x256 F32, 4,096 {label} ids ({len(set(ids))} distinct), warm",
                          model_dir, table, ids, s, s.large_batch, judge="numpy", target=0.5)
            for label, ids in (("uniform", uniform), ("Zipf", zipf))]
    models.drop(500_000, 256, "F32")
    return rows


def run_s5(models: Models, s: Settings) -> list[Row]:
    model_dir, table = models.get(30_522, 1024, "F32")
    assert table is not None
    ids = distinct_ids(np.random.default_rng(SEED + 5), 30_522, 32)
    row = warm_call_row("S5", "30,522x1,024 F32, 32 tokens, warm", model_dir, table, ids, s,
                        s.small_batch, judge="floor", target=1.5)
    models.drop(30_522, 1024, "F32")
    return [row]


# ---------------------------------------------------------------- cold rows


def cache_sweep_bytes() -> int:
    """Twice the last-level cache (from sysfs), within 64 MiB-1 GiB: writing
    that much evicts every row of a table from every cache."""
    llc = 32 * MIB
    base = Path("/sys/devices/system/cpu/cpu0/cache")
    for index in sorted(base.glob("index*")):
        try:
            size = (index / "size").read_text().strip()
            level = int((index / "level").read_text())
        except (OSError, ValueError):
            continue
        scale = {"K": 1 << 10, "M": MIB, "G": 1 << 30}.get(size[-1:], 1)
        digits = size.rstrip("KMG")
        if digits.isdigit() and level >= 3:
            llc = max(llc, int(digits) * scale)
    return min(max(2 * llc, 64 * MIB), 1 << 30)


def run_probe(rows: int, width: int, count: int, calls: int, s: Settings) -> dict:
    """Compiles and runs cold_rows_probe.cpp; {"skipped": reason} when it cannot."""
    compiler = shutil.which("g++")
    if compiler is None:
        return {"skipped": "no g++ on PATH"}
    source = Path(__file__).with_name("cold_rows_probe.cpp")
    with tempfile.TemporaryDirectory(prefix="corvanet-probe-") as folder:
        exe = Path(folder) / "cold_rows_probe"
        built = subprocess.run([compiler, "-std=c++20", "-O2", "-mavx", "-mf16c", "-ffp-contract=off",
                                str(source), "-o", str(exe)], capture_output=True, text=True, check=False)
        if built.returncode != 0:
            return {"skipped": f"g++ failed: {built.stderr.strip()[:300]}"}
        done = subprocess.run([str(exe), str(rows), str(width), str(count), str(calls), str(s.probe_reps),
                               str(min(s.warmup, 2)), str(cache_sweep_bytes())],
                              capture_output=True, text=True, check=False)
    if done.returncode != 0:
        return {"skipped": f"probe failed ({done.returncode}): {done.stderr.strip()[:300]}"}
    return json.loads(done.stdout)


def run_s3(models: Models, s: Settings) -> list[Row]:
    """First sight of 128 distinct tokens: widen or decode, and pool. Each
    repetition builds a fresh instance and loads it (with a token outside
    the measured sets), then writes a buffer larger than the last-level
    cache, so that neither side finds its rows in any cache, and makes one
    call per side on that token again; then each side makes eight calls on
    sets of ids that it has not touched before."""
    rows_n, width, count, calls = 250_002, 256, 128, 8
    probe = run_probe(rows_n, width, count, calls, s)
    DETAILS["S3 cold-rows probe"] = probe
    if "skipped" in probe:
        print(f"note: S3: the C++ floor probe is skipped: {probe['skipped']}", file=sys.stderr)
    sweep = np.zeros(cache_sweep_bytes(), dtype=np.uint8)
    out = []
    for dtype_name in ("F16", "BF16"):
        model_dir, table = models.get(rows_n, width, dtype_name)
        assert table is not None
        rng = np.random.default_rng(SEED + 3)
        pool = [int(t) for t in rng.permutation(rows_n)]
        loader_id = pool.pop()
        needed = calls * count
        check = corvanet_py.StaticEmbedding(str(model_dir))
        check_close(check, table, pool[:count], f"S3 {dtype_name}")
        del check
        peer = numpy_peer(table)
        floor = batch_floor(width, pool[:count], s.small_batch // 10)
        per_rep: dict[str, list[float]] = {"ours": [], "numpy": [], "floor": []}
        first: list[float] = []  # ours, first call after the load
        later: list[float] = []  # ours, the calls after it
        gc.disable()
        try:
            for rep in range(s.warmup + s.reps):
                start_at = (rep * needed) % (len(pool) - needed)
                id_sets = [pool[start_at + k * count:start_at + (k + 1) * count] for k in range(calls)]
                model = corvanet_py.StaticEmbedding(str(model_dir))
                model.embed_tokens([loader_id])
                sweep.fill(rep & 0xFF)
                # The sweep evicts the interpreter's and numpy's own code and
                # data too; one call on the loader's row brings those back, so
                # that only the measured rows are cold.
                model.embed_tokens([loader_id])
                peer([loader_id])
                for name in (("ours", "numpy") if rep % 2 == 0 else ("numpy", "ours")):
                    fn = model.embed_tokens if name == "ours" else peer
                    each = []
                    for ids in id_sets:
                        start = time.perf_counter_ns()
                        fn(ids)
                        each.append(time.perf_counter_ns() - start)
                    if rep >= s.warmup:
                        per_rep[name].append(sum(each) / calls)
                        if name == "ours":
                            first.append(each[0])
                            later.extend(each[1:])
                start = time.perf_counter_ns()
                floor()
                if rep >= s.warmup:
                    per_rep["floor"].append((time.perf_counter_ns() - start) / (s.small_batch // 10))
                del model
        finally:
            gc.enable()
        ours, theirs, py_floor = (Stat.of(per_rep[name], 1e-3) for name in ("ours", "numpy", "floor"))
        what = f"250,002x256 {dtype_name}, 128 new rows"
        beside = (f"first call after the load {statistics.median(first) / 1e3:.2f} us, "
                  f"later calls {statistics.median(later) / 1e3:.2f} us")
        if dtype_name == "F16" and "skipped" not in probe:
            cxx = Stat(probe["median"] / 1e3, probe["min"] / 1e3, probe["max"] / 1e3)
            bound = cxx + py_floor
            out.append(Row("S3", what, "numpy f32, cold", "us", ours, theirs, 0.5,
                           floor_ratio=bound.median / theirs.median, beside=beside))
            out.append(Row("S3", what, "C++ + Python floor", "us", ours, bound, 1.15,
                           beside=f"C++ {cxx.text('us')} ({probe['best']}) + Python {py_floor.text('us')}"))
        else:
            out.append(Row("S3", what, "numpy f32, cold", "us", ours, theirs, 0.5, beside=beside))
        models.drop(rows_n, width, dtype_name)
    del sweep
    return out


# ---------------------------------------------------------------- child processes

# The load and memory scenarios run in child processes, so that peak and
# resident memory belong to that work alone. Each child prints one JSON line.
# Writing 5 to clear_refs resets VmHWM to the current RSS, so the peak seen
# afterwards is the peak of the measured step.
CHILD_PRELUDE = r"""
import json, sys, time
def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)
def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False
"""

# The time of the first call, the peak above the resident memory before it,
# and what stays resident after it.
CHILD_FIRST_CALL = CHILD_PRELUDE + r"""
import corvanet_py
model = corvanet_py.StaticEmbedding(sys.argv[1])
before = status("VmRSS")
peak_reset = reset_peak()
start = time.perf_counter_ns()
model.embed_tokens([1])
elapsed = time.perf_counter_ns() - start
print(json.dumps({"ns": elapsed, "peak": status("VmHWM") - before, "kept": status("VmRSS") - before,
                  "peak_reset": peak_reset}))
"""

CHILD_FROMFILE = CHILD_PRELUDE + r"""
import numpy as np
before = status("VmRSS")
peak_reset = reset_peak()
start = time.perf_counter_ns()
data = np.fromfile(sys.argv[1], dtype=np.uint8)
elapsed = time.perf_counter_ns() - start
print(json.dumps({"ns": elapsed, "peak": status("VmHWM") - before, "kept": status("VmRSS") - before,
                  "peak_reset": peak_reset}))
"""

# Resident growth from caching COUNT rows (all of them in order, or that
# many distinct random ones), in calls of 1,000 ids built beforehand.
CHILD_CACHE = CHILD_PRELUDE + r"""
import random
import corvanet_py
path, rows, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
ids = list(range(rows)) if count >= rows else random.Random(seed).sample(range(rows), count)
chunks = [ids[start:start + 1000] for start in range(0, len(ids), 1000)]
model = corvanet_py.StaticEmbedding(path)
model.embed_tokens([])  # reads the table; caches nothing
before = status("VmRSS")
for chunk in chunks:
    model.embed_tokens(chunk)
print(json.dumps({"growth": status("VmRSS") - before}))
"""


def child(script: str, *args: str) -> dict:
    done = subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"child failed ({done.returncode}): {done.stderr.strip()}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def first_calls(scenario: str, model_dir: Path, s: Settings) -> tuple[list[dict], list[dict]]:
    """Children timing our first call and np.fromfile of the same file,
    alternated; the file is read once before, so both find it in the page
    cache, and the first round is a warm-up."""
    path = model_dir / "model.safetensors"
    warm_page_cache(path)
    results: dict[str, list[dict]] = {"ours": [], "fromfile": []}
    for rep in range(s.child_reps + 1):
        order = (("ours", CHILD_FIRST_CALL, model_dir), ("fromfile", CHILD_FROMFILE, path))
        for name, script, arg in (order if rep % 2 == 0 else order[::-1]):
            got = child(script, str(arg))
            if rep > 0:
                results[name].append(got)
    if not all(r["peak_reset"] for r in results["ours"] + results["fromfile"]):
        print(f"warning: {scenario}: could not reset the peak RSS; peaks include the interpreter's start-up",
              file=sys.stderr)
    return results["ours"], results["fromfile"]


def run_s6(models: Models, s: Settings) -> list[Row]:
    """First call on a 512 MiB F16 file that is all table."""
    rows_n = (512 * MIB) // (256 * 2)
    model_dir, _ = models.get(rows_n, 256, "F16", keep_table=False)
    size = (model_dir / "model.safetensors").stat().st_size
    ours, peer = first_calls("S6", model_dir, s)
    return [
        Row("S6", "512 MiB F16 file, first call (load + 1 token)", "np.fromfile", "ms",
            Stat.of((r["ns"] for r in ours), 1e-6), Stat.of((r["ns"] for r in peer), 1e-6), 1.0),
        Row("S6", "  peak growth during the first call", "file size", "MiB",
            Stat.of((r["peak"] for r in ours), 1 / MIB), Stat.known(size / MIB), 1.1,
            beside=f"np.fromfile peak {Stat.of((r['peak'] for r in peer), 1 / MIB).text('MiB')}; "
                   f"ours kept after {Stat.of((r['kept'] for r in ours), 1 / MIB).text('MiB')}"),
    ]


def run_s8(models: Models, s: Settings) -> list[Row]:
    """First call on a 500 MiB checkpoint whose table is a tenth of it."""
    model_dir, table_bytes = models.checkpoint(table_rows=102_400, width=256, fillers=9, before=4)
    size = (model_dir / "model.safetensors").stat().st_size
    ours, peer = first_calls("S8", model_dir, s)
    table = Stat.known(table_bytes / MIB)
    return [
        Row("S8", f"table = 1/10 of a {size / MIB:.0f} MiB file, first call", "np.fromfile of the file", "ms",
            Stat.of((r["ns"] for r in ours), 1e-6), Stat.of((r["ns"] for r in peer), 1e-6), 0.25),
        Row("S8", "  peak growth during the first call", "table bytes", "MiB",
            Stat.of((r["peak"] for r in ours), 1 / MIB), table, 1.1),
        Row("S8", "  resident growth kept after it", "table bytes", "MiB",
            Stat.of((r["kept"] for r in ours), 1 / MIB), table, 1.05),
    ]


def cache_row(scenario: str, what: str, model_dir: Path, rows_n: int, width: int, count: int,
              target: float, s: Settings) -> Row:
    decoded = count * width * 4
    growths = [child(CHILD_CACHE, str(model_dir), str(rows_n), str(count), str(SEED + k))["growth"]
               for k in range(max(1, s.child_reps))]
    growth = Stat.of(growths, 1 / MIB)
    return Row(scenario, what, "decoded rows", "MiB", growth, Stat.known(decoded / MIB), target,
               beside=f"beyond the rows: {(growth.median - decoded / MIB):.2f} MiB "
                      f"({growth.median / (decoded / MIB) - 1:.1%})")


# The row-cache scenarios use I16, a type whose rows the cache holds (F16 and
# BF16 rows are read in place where the processor widens them as fast).
def run_s7(models: Models, s: Settings) -> list[Row]:
    model_dir, _ = models.get(30_522, 256, "I16", keep_table=False)
    return [cache_row("S7", "row cache, all 30,522x256 I16 rows", model_dir, 30_522, 256, 30_522, 1.02, s)]


def run_s9(models: Models, s: Settings) -> list[Row]:
    model_dir, _ = models.get(250_002, 256, "I16", keep_table=False)
    return [cache_row("S9", "row cache, 10,000 random of 250,002x256 I16", model_dir, 250_002, 256, 10_000,
                      1.05, s)]


RUNNERS = {"S1": run_s1, "S2": run_s2, "S3": run_s3, "S4": run_s4, "S5": run_s5, "S6": run_s6, "S7": run_s7,
           "S8": run_s8, "S9": run_s9}


# ---------------------------------------------------------------- report


def print_table(rows: list[Row]) -> None:
    head = ("scenario", "ours", "against", "ratio", "target", "verdict", "beside (not judged)")
    lines = [(f"{r.scenario} {r.what}", r.ours.text(r.unit), f"{r.theirs.text(r.unit)} {r.against}",
              f"{r.ratio:.3f}", f"<= {r.target:g}x", r.verdict, r.beside) for r in rows]
    widths = [max(len(x[i]) for x in [head, *lines]) for i in range(len(head))]
    aligned = ("<", ">", ">", ">", ">", "<", "<")
    fmt = "  ".join(f"{{:{a}{w}}}" for a, w in zip(aligned, widths))
    print(fmt.format(*head).rstrip())
    print("  ".join("-" * w for w in widths))
    for line in lines:
        print(fmt.format(*line).rstrip())


def machine() -> dict[str, str]:
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "")
    except OSError:
        pass
    return {"python": platform.python_version(), "numpy": np.__version__, "cpu": cpu,
            "cpus": str(os.cpu_count()), "platform": platform.platform()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--json", metavar="PATH", help="also write the results as JSON to PATH")
    parser.add_argument("--quick", action="store_true", help="fewer repetitions and smaller batches")
    parser.add_argument("--only", metavar="S1,S3", help="comma-separated scenarios to run (default: all)")
    args = parser.parse_args()

    chosen = list(SCENARIOS)
    if args.only:
        chosen = [name.strip().upper() for name in args.only.split(",") if name.strip()]
        unknown = [name for name in chosen if name not in RUNNERS]
        if unknown:
            parser.error(f"unknown scenario {', '.join(unknown)}; choose from {', '.join(SCENARIOS)}")
    settings = QUICK if args.quick else FULL

    rows: list[Row] = []
    with tempfile.TemporaryDirectory(prefix="corvanet-bench-") as folder:
        models = Models(Path(folder))
        for name in chosen:
            started = time.monotonic()
            print(f"running {name} ...", file=sys.stderr, flush=True)
            rows += RUNNERS[name](models, settings)
            print(f"  {name} took {time.monotonic() - started:.1f} s", file=sys.stderr, flush=True)

    print_table(rows)
    if args.json:
        report = {"machine": machine(), "settings": asdict(settings), "quick": args.quick,
                  "time": time.strftime("%Y-%m-%dT%H:%M:%S%z"), "rows": [asdict(r) for r in rows],
                  "details": DETAILS}
        Path(args.json).write_text(json.dumps(report, indent=2) + "\n")


if __name__ == "__main__":
    main()
