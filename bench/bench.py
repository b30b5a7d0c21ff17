"""Benchmark of corvanet_py against the numpy pipeline it replaces.

Every figure is a ratio measured side by side in one run, because absolute
times drift on shared machines. The peer of a scenario is what a user would
otherwise write, on a float32 table (F16/BF16 tables already converted, which
favours the peer) with the ids passed as the same Python list:

    v = table[ids].mean(0); v /= max(np.linalg.norm(v), 1e-12); v.tolist()

The floor is what no implementation can avoid: converting the ids
(array('I', ids)) and building the returned list of floats (tolist() of one
row held as array('f')).

The script writes its own model files into a temporary folder, alternates
ours and the peer inside every repetition (rotating which goes first), and
prints medians. It asserts nothing.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from array import array
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Callable

import ml_dtypes
import numpy as np
from safetensors.numpy import save_file

import corvanet_py

SCENARIOS = ("S1", "S2", "S3", "S4", "S5", "S6", "S7")
SEED = 20240605


@dataclass
class Settings:
    reps: int  # measured repetitions per scenario (after warm-up)
    warmup: int  # unmeasured repetitions before them
    small_batch: int  # calls per repetition for calls of a few microseconds
    large_batch: int  # calls per repetition for calls of a millisecond or so
    child_reps: int  # child processes per side for the load scenario


FULL = Settings(reps=41, warmup=5, small_batch=1000, large_batch=20, child_reps=5)
QUICK = Settings(reps=9, warmup=2, small_batch=200, large_batch=5, child_reps=2)


@dataclass
class Row:
    scenario: str
    what: str
    peer: str  # what the ratio is taken against
    unit: str
    ours: float
    theirs: float
    ratio: float
    target: float  # the ratio must be at most this
    target_text: str
    met: bool = field(init=False)
    extra: dict[str, float] = field(default_factory=dict)

    def __post_init__(self) -> None:
        self.met = self.ratio <= self.target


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
    table = np.empty((rows, width), dtype=dtype)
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
        if key not in self.dirs:
            dtype = {"F32": np.float32, "F16": np.float16, "BF16": ml_dtypes.bfloat16}[dtype_name]
            stored = random_table(rows, width, dtype)
            self.dirs[key] = write_model(self.folder, key, stored)
            if keep_table:
                self.tables[key] = stored.astype(np.float32) if stored.dtype != np.float32 else stored
            del stored
        return self.dirs[key], self.tables.get(key)

    def drop(self, rows: int, width: int, dtype_name: str) -> None:
        """Frees a peer table that no later scenario needs."""
        self.tables.pop(f"{rows}x{width}-{dtype_name}", None)


# ---------------------------------------------------------------- timing


def numpy_peer(table: np.ndarray) -> Callable[[list[int]], list[float]]:
    def embed(ids: list[int]) -> list[float]:
        v = table[ids].mean(0)
        v /= max(np.linalg.norm(v), 1e-12)
        return v.tolist()

    return embed


def batch_ours(model: corvanet_py.StaticEmbedding, ids: list[int], n: int) -> Callable[[], None]:
    embed = model.embed_tokens

    def run() -> None:
        for _ in range(n):
            embed(ids)

    return run


def batch_numpy(table: np.ndarray, ids: list[int], n: int) -> Callable[[], None]:
    embed = numpy_peer(table)

    def run() -> None:
        for _ in range(n):
            embed(ids)

    return run


def batch_floor(width: int, ids: list[int], n: int) -> Callable[[], None]:
    row = array("f", bytes(4 * width))
    to_list = row.tolist

    def run() -> None:
        for _ in range(n):
            array("I", ids)
            to_list()

    return run


def alternate(runs: dict[str, Callable[[], None]], per_run: int, s: Settings) -> dict[str, float]:
    """Median nanoseconds per call of each run, over s.reps repetitions in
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
    return {name: statistics.median(values) for name, values in times.items()}


def check_close(model: corvanet_py.StaticEmbedding, table: np.ndarray, ids: list[int], label: str) -> None:
    """Warns (does not fail) when ours and the peer disagree: a ratio of two
    different computations would mean nothing."""
    ours = np.array(model.embed_tokens(ids), dtype=np.float32)
    theirs = np.array(numpy_peer(table)(ids), dtype=np.float32)
    if not np.allclose(ours, theirs, rtol=1e-4, atol=1e-5):
        print(f"warning: {label}: ours and numpy differ by up to {np.max(np.abs(ours - theirs)):.3g}", file=sys.stderr)


def us(ns: float) -> float:
    return ns / 1000.0


# ---------------------------------------------------------------- scenarios


def warm_call_rows(scenario: str, what: str, model_dir: Path, table: np.ndarray, ids: list[int],
                   s: Settings, n: int, vs_numpy: float | None, vs_floor: float | None) -> list[Row]:
    """One warm scenario: every row of ids is cached before timing."""
    model = corvanet_py.StaticEmbedding(str(model_dir))
    model.embed_tokens(ids)
    check_close(model, table, ids, f"{scenario} {what}")
    width = table.shape[1]
    runs = {"ours": batch_ours(model, ids, n)}
    if vs_numpy is not None:
        runs["numpy"] = batch_numpy(table, ids, n)
    # The floor also runs beside numpy alone: floor / numpy is the best
    # ratio to numpy that any implementation could reach on this machine.
    runs["floor"] = batch_floor(width, ids, n)
    med = alternate(runs, n, s)
    rows = []
    if vs_numpy is not None:
        rows.append(Row(scenario, what, "numpy", "us", us(med["ours"]), us(med["numpy"]),
                        med["ours"] / med["numpy"], vs_numpy, f"<= 1/{round(1 / vs_numpy)}",
                        extra={"floor_us": us(med["floor"]), "floor_over_numpy": med["floor"] / med["numpy"]}))
    if vs_floor is not None:
        rows.append(Row(scenario, what, "floor", "us", us(med["ours"]), us(med["floor"]),
                        med["ours"] / med["floor"], vs_floor, f"<= {vs_floor:g}x"))
    return rows


def distinct_ids(rng: np.random.Generator, rows: int, count: int) -> list[int]:
    return [int(t) for t in rng.choice(rows, size=count, replace=False)]


def run_s1(models: Models, s: Settings) -> list[Row]:
    model_dir, table = models.get(30_522, 256, "F32")
    assert table is not None
    ids = distinct_ids(np.random.default_rng(SEED), 30_522, 32)
    return warm_call_rows("S1", "30,522x256 F32, 32 tokens", model_dir, table, ids, s,
                          s.small_batch, vs_numpy=1 / 6, vs_floor=1.6)


def run_s2(models: Models, s: Settings) -> list[Row]:
    model_dir, table = models.get(30_522, 256, "F32")
    assert table is not None
    rng = np.random.default_rng(SEED + 2)
    rows = []
    for count in (1, 8):
        rows += warm_call_rows("S2", f"30,522x256 F32, {count} token{'s' if count > 1 else ''}", model_dir,
                               table, distinct_ids(rng, 30_522, count), s, s.small_batch,
                               vs_numpy=1 / 6, vs_floor=None)
    return rows


def run_s3(models: Models, s: Settings) -> list[Row]:
    """First sight of 128 distinct tokens: decode, cache and pool. Each
    repetition builds a fresh instance and loads it (with a token outside
    the measured sets) before the clock starts; the timed calls then use
    sets of ids the instance has not seen."""
    rows_n, width, count = 250_002, 256, 128
    sets_per_rep = 8
    out = []
    for dtype_name in ("F16", "BF16"):
        model_dir, table = models.get(rows_n, width, dtype_name)
        assert table is not None
        rng = np.random.default_rng(SEED + 3)
        pool = [int(t) for t in rng.permutation(rows_n)]
        loader_id = pool.pop()
        needed = sets_per_rep * count
        check = corvanet_py.StaticEmbedding(str(model_dir))
        check_close(check, table, pool[:count], f"S3 {dtype_name}")
        del check
        times: dict[str, list[float]] = {"ours": [], "numpy": []}
        gc.disable()
        try:
            for rep in range(s.warmup + s.reps):
                start_at = (rep * needed) % (len(pool) - needed)
                id_sets = [pool[start_at + k * count:start_at + (k + 1) * count] for k in range(sets_per_rep)]
                model = corvanet_py.StaticEmbedding(str(model_dir))
                model.embed_tokens([loader_id])
                embed = model.embed_tokens
                peer = numpy_peer(table)
                order = ("ours", "numpy") if rep % 2 == 0 else ("numpy", "ours")
                for name in order:
                    fn = embed if name == "ours" else peer
                    start = time.perf_counter_ns()
                    for ids in id_sets:
                        fn(ids)
                    elapsed = time.perf_counter_ns() - start
                    if rep >= s.warmup:
                        times[name].append(elapsed / sets_per_rep)
                del model, embed
        finally:
            gc.enable()
        ours, theirs = statistics.median(times["ours"]), statistics.median(times["numpy"])
        out.append(Row("S3", f"250,002x256 {dtype_name}, 128 new tokens", "numpy f32", "us",
                       us(ours), us(theirs), ours / theirs, 1 / 4, "<= 1/4"))
        models.drop(rows_n, width, dtype_name)
    return out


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
    rows = []
    for label, ids in (("uniform", uniform), ("Zipf", zipf)):
        rows += warm_call_rows("S4", f"500,000x256 F32, 4,096 {label} ids ({len(set(ids))} distinct)",
                               model_dir, table, ids, s, s.large_batch, vs_numpy=1 / 2, vs_floor=None)
    models.drop(500_000, 256, "F32")
    return rows


def run_s5(models: Models, s: Settings) -> list[Row]:
    model_dir, table = models.get(30_522, 1024, "F32")
    assert table is not None
    ids = distinct_ids(np.random.default_rng(SEED + 5), 30_522, 32)
    rows = warm_call_rows("S5", "30,522x1,024 F32, 32 tokens", model_dir, table, ids, s,
                          s.small_batch, vs_numpy=None, vs_floor=1.5)
    models.drop(30_522, 1024, "F32")
    return rows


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

CHILD_LOAD_OURS = CHILD_PRELUDE + r"""
import corvanet_py
model = corvanet_py.StaticEmbedding(sys.argv[1])
before = status("VmRSS")
peak_reset = reset_peak()
start = time.perf_counter_ns()
model.embed_tokens([1])
elapsed = time.perf_counter_ns() - start
print(json.dumps({"ns": elapsed, "peak": status("VmHWM") - before, "peak_reset": peak_reset}))
"""

CHILD_LOAD_FROMFILE = CHILD_PRELUDE + r"""
import numpy as np
before = status("VmRSS")
peak_reset = reset_peak()
start = time.perf_counter_ns()
data = np.fromfile(sys.argv[1], dtype=np.uint8)
elapsed = time.perf_counter_ns() - start
print(json.dumps({"ns": elapsed, "peak": status("VmHWM") - before, "peak_reset": peak_reset}))
"""

CHILD_CACHE = CHILD_PRELUDE + r"""
import corvanet_py
rows = int(sys.argv[2])
model = corvanet_py.StaticEmbedding(sys.argv[1])
chunks = [list(range(start, min(rows, start + 1000))) for start in range(0, rows, 1000)]
model.embed_tokens([])  # loads the table; caches nothing
before = status("VmRSS")
for chunk in chunks:
    model.embed_tokens(chunk)
after = status("VmRSS")
print(json.dumps({"growth": after - before}))
"""


def child(script: str, *args: str) -> dict:
    done = subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"child failed ({done.returncode}): {done.stderr.strip()}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def run_s6(models: Models, s: Settings) -> list[Row]:
    """First call on a 512 MB F16 file against np.fromfile of the same file;
    both read it once beforehand so that both find it in the page cache."""
    rows_n = (512 << 20) // (256 * 2)
    model_dir, _ = models.get(rows_n, 256, "F16", keep_table=False)
    path = model_dir / "model.safetensors"
    size = path.stat().st_size
    path.read_bytes()
    results: dict[str, list[dict]] = {"ours": [], "fromfile": []}
    for rep in range(s.child_reps + 1):  # the first round warms up
        order = (("ours", CHILD_LOAD_OURS, model_dir), ("fromfile", CHILD_LOAD_FROMFILE, path))
        for name, script, arg in (order if rep % 2 == 0 else order[::-1]):
            got = child(script, str(arg))
            if rep > 0:
                results[name].append(got)
    ours_ns = statistics.median(r["ns"] for r in results["ours"])
    peer_ns = statistics.median(r["ns"] for r in results["fromfile"])
    ours_peak = max(r["peak"] for r in results["ours"])
    peer_peak = max(r["peak"] for r in results["fromfile"])
    if not all(r["peak_reset"] for r in results["ours"]):
        print("warning: S6: could not reset the peak RSS; peaks include the interpreter's start-up", file=sys.stderr)
    mib = 1 << 20
    return [
        Row("S6", f"load 512 MB F16 + 1 token (file {size / mib:.0f} MiB)", "np.fromfile", "ms",
            ours_ns / 1e6, peer_ns / 1e6, ours_ns / peer_ns, 1 / 2, "<= 1/2"),
        Row("S6", "peak RSS during the load", "file size", "MiB",
            ours_peak / mib, size / mib, ours_peak / size, 1.1, "<= 1.1x",
            extra={"fromfile_peak_mib": peer_peak / mib}),
    ]


def run_s7(models: Models, s: Settings) -> list[Row]:
    """RSS growth from caching every row, beyond the decoded rows' bytes."""
    rows_n, width = 30_522, 256
    model_dir, _ = models.get(rows_n, width, "F16", keep_table=False)
    decoded = rows_n * width * 4
    growths = [child(CHILD_CACHE, str(model_dir), str(rows_n))["growth"] for _ in range(max(1, s.child_reps))]
    growth = statistics.median(growths)
    overhead = growth - decoded
    mib = 1 << 20
    return [Row("S7", "row cache, all 30,522x256 F16 rows", "decoded rows", "MiB",
                overhead / mib, decoded / mib, overhead / decoded, 0.05, "<= 5%")]


RUNNERS = {"S1": run_s1, "S2": run_s2, "S3": run_s3, "S4": run_s4, "S5": run_s5, "S6": run_s6, "S7": run_s7}


# ---------------------------------------------------------------- report


def print_table(rows: list[Row]) -> None:
    head = ("scenario", "ours", "peer", "ratio", "target", "met")
    lines = []
    for r in rows:
        ratio = f"{r.ratio:.1%}" if r.scenario == "S7" else f"{r.ratio:.3f}"
        lines.append((f"{r.scenario} {r.what}", f"{r.ours:.2f} {r.unit}", f"{r.theirs:.2f} {r.unit} ({r.peer})",
                      ratio, r.target_text, "yes" if r.met else "NO"))
    widths = [max(len(x[i]) for x in [head, *lines]) for i in range(len(head))]
    fmt = "  ".join(f"{{:<{w}}}" if i == 0 else f"{{:>{w}}}" for i, w in enumerate(widths))
    print(fmt.format(*head))
    print("  ".join("-" * w for w in widths))
    for line in lines:
        print(fmt.format(*line))
    for r in rows:
        if r.extra:
            notes = ", ".join(f"{key} = {value:.3g}" for key, value in r.extra.items())
            print(f"  {r.scenario} {r.what}: {notes}")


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
                  "time": time.strftime("%Y-%m-%dT%H:%M:%S%z"), "rows": [asdict(r) for r in rows]}
        Path(args.json).write_text(json.dumps(report, indent=2) + "\n")


if __name__ == "__main__":
    main()
