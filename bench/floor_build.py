"""Builds the C++ floor probe (floor_batch.cpp) that the pooling benches
measure themselves against: the same gather and additions, with prefetch,
and nothing of the module around it."""

from __future__ import annotations

import shutil
import subprocess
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
