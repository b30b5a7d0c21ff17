"""corvanet/distillation/speed.py: texts per second of a static model and of its
teacher, each on one thread, measured in a child process whose thread pools
(BLAS, OpenMP, the tokenizer's) are set to one thread before they start.

The headline figures are fresh: each text is encoded once, in a process
that has not seen it, so the static model's word cache holds only what the
texts before it taught it (as for a user's new texts). The warm figure is
the same texts again, every word known: faster, and flattering.

    python -m corvanet.distillation.speed MODEL_DIR TEACHER_DIR TEXTS_JSON
prints {"static": texts/s, "static_warm": texts/s, "teacher": texts/s,
"engine": "numpy"} as JSON.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any, cast

ONE_THREAD = {name: "1" for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                                      "RAYON_NUM_THREADS", "RAYON_RS_NUM_CPUS", "NUMEXPR_NUM_THREADS")}
STATIC_SECONDS, TEACHER_SECONDS = 1.0, 3.0


def _rate(encode: Callable[[list[str]], Any], texts: list[str], seconds: float, step: int) -> float:
    done, start = 0, time.perf_counter()
    while True:
        for first in range(0, len(texts), step):
            chunk = texts[first:first + step]
            encode(chunk)
            done += len(chunk)
            elapsed = time.perf_counter() - start
            if elapsed >= seconds:
                return done / elapsed


def _fresh_rate(encode: Callable[[list[str]], Any], texts: list[str], seconds: float, step: int) -> float:
    """Texts per second over texts each encoded once, stopping after
    `seconds` or at the end of the texts."""
    done, start = 0, time.perf_counter()
    for first in range(0, len(texts), step):
        chunk = texts[first:first + step]
        encode(chunk)
        done += len(chunk)
        if time.perf_counter() - start >= seconds:
            break
    return done / max(time.perf_counter() - start, 1e-9)


WARM_UP = "a text to load the tables"


def measure(model_dir: str, teacher_dir: str, texts: list[str]) -> dict[str, Any]:
    from corvanet.distillation.teacher import Teacher
    from corvanet.text_model import TextModel

    texts = [t for t in dict.fromkeys(texts) if t != WARM_UP]
    model = TextModel(model_dir)
    teacher = Teacher.open(teacher_dir, threads=1)
    # One text outside the set: loads what loads on first use, warms no word of the set but its own.
    model.encode([WARM_UP])
    teacher.encode([WARM_UP])
    fresh = _fresh_rate(model.encode, texts, float("inf"), 1000)
    return {"static": fresh, "static_warm": _rate(model.encode, texts, STATIC_SECONDS, 1000),
            "teacher": _fresh_rate(teacher.encode, texts, TEACHER_SECONDS, 16), "engine": "numpy"}


def measure_in_child(model_dir: Path, teacher_dir: Path, texts: list[str], scratch: Path) -> dict[str, Any]:
    """measure() in a fresh interpreter on one thread."""
    listing = scratch / "speed-texts.json"
    listing.write_text(json.dumps(texts), encoding="utf-8")
    env = {**os.environ, **ONE_THREAD, "TOKENIZERS_PARALLELISM": "false"}
    done = subprocess.run([sys.executable, "-m", "corvanet.distillation.speed", str(model_dir), str(teacher_dir), str(listing)],
                          env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"the speed measurement failed: {done.stderr.strip()[-2000:]}")
    return cast("dict[str, Any]", json.loads(done.stdout))


def main(argv: list[str]) -> int:
    model_dir, teacher_dir, listing = argv
    print(json.dumps(measure(model_dir, teacher_dir, json.loads(Path(listing).read_text(encoding="utf-8")))))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:4]))
