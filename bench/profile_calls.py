"""Repeats one small warm embed_tokens call for a profiler to sample.

    perf record -e cpu-clock -g -- python bench/profile_calls.py S1
    valgrind --tool=callgrind python bench/profile_calls.py S1 --calls 2000

The model file is written to a temporary folder first; the table is loaded
and the rows warmed before the measured loop starts, so a profile of the
whole process is dominated by the loop (use --calls to tune).
"""

from __future__ import annotations

import argparse
import tempfile
import time
from pathlib import Path

import numpy as np
from safetensors.numpy import save_file

import corvanet_py

# name: (rows, width, element type, tokens per call)
CASES = {
    "S1": (30_522, 256, np.float32, 32),
    "S2-1": (30_522, 256, np.float32, 1),
    "S2-8": (30_522, 256, np.float32, 8),
    "S5": (30_522, 1024, np.float32, 32),
    "F16-32": (30_522, 256, np.float16, 32),
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--calls", type=int, default=200_000)
    args = parser.parse_args()
    rows, width, dtype, count = CASES[args.case]
    rng = np.random.default_rng(1)
    with tempfile.TemporaryDirectory(prefix="corvanet-profile-") as folder:
        table = rng.standard_normal((rows, width), dtype=np.float32).astype(dtype)
        save_file({"embeddings": table}, str(Path(folder) / "model.safetensors"))
        model = corvanet_py.StaticEmbedding(folder)
        ids = [int(t) for t in rng.choice(rows, size=count, replace=False)]
        model.embed_tokens(ids)
        embed = model.embed_tokens
        start = time.perf_counter_ns()
        for _ in range(args.calls):
            embed(ids)
        elapsed = time.perf_counter_ns() - start
    print(f"{args.case}: {elapsed / args.calls / 1000:.2f} us per call over {args.calls} calls")


if __name__ == "__main__":
    main()
