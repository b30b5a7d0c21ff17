"""What the pooling benches share: the C++ floor probe (floor_batch.cpp)
they measure themselves against, the same gather and additions with
prefetch and nothing of the module around it, and calls on many threads."""

from __future__ import annotations

import shutil
import subprocess
import threading
from pathlib import Path

HERE = Path(__file__).resolve().parent


def build_floor(work: Path) -> Path | None:
    """The probe compiled into work, or None where there is no g++."""
    compiler = shutil.which("g++")
    if compiler is None:
        return None
    binary = work / "floor_batch"
    subprocess.run([compiler, "-O3", "-std=c++20", "-ffp-contract=off", "-o", str(binary),
                    str(HERE / "floor_batch.cpp")], check=True)
    return binary


def threaded(model, chunks) -> None:
    """model.embed_flat(*chunk) for every chunk, each on a thread of its own."""
    threads = [threading.Thread(target=model.embed_flat, args=chunk) for chunk in chunks]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
