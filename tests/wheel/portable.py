"""Checks of an installed portable wheel that the Python suite cannot make:
no compiler on PATH, every shared object's glibc symbol versions at or below
the wheel's manylinux tag (objdump -T), nothing needed from the system but
the C library, and every extension module imported from this environment
without loading the system's libstdc++.

    python tests/wheel/portable.py WHEEL
"""

from __future__ import annotations

import importlib
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

# What a manylinux wheel may ask the system for: the C library's parts.
ALLOWED_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
                     "ld-linux-x86-64.so.2"}
COMPILERS = ("cc", "gcc", "g++", "c++", "clang", "clang++", "zig")


def glibc_of_tag(wheel: Path) -> tuple[int, int]:
    match = re.search(r"-manylinux_(\d+)_(\d+)_x86_64\.whl$", wheel.name)
    if not match:
        sys.exit(f"portable: {wheel.name} has no manylinux_X_Y tag")
    return int(match[1]), int(match[2])


def glibc_symbols(shared_object: Path) -> list[tuple[tuple[int, ...], str]]:
    """(version, name) of every dynamic symbol with a GLIBC_ version."""
    dump = subprocess.run(["objdump", "-T", str(shared_object)], capture_output=True, text=True, check=True).stdout
    found = []
    for line in dump.splitlines():
        match = re.search(r"\(?GLIBC_([0-9.]+)\)?\s+(\S+)$", line)
        if match:
            found.append((tuple(int(part) for part in match[1].split(".")), match[2]))
    return found


def needed(shared_object: Path) -> set[str]:
    dump = subprocess.run(["objdump", "-p", str(shared_object)], capture_output=True, text=True, check=True).stdout
    return {line.split()[1] for line in dump.splitlines() if line.strip().startswith("NEEDED")}


def dotted(version: tuple[int, ...]) -> str:
    return ".".join(map(str, version))


def main() -> int:
    wheel = Path(sys.argv[1])
    problems = []
    compilers = [c for c in COMPILERS if shutil.which(c)]
    if compilers:
        problems.append(f"a compiler is on PATH ({', '.join(compilers)})")
    tag = glibc_of_tag(wheel)
    newest: tuple[tuple[int, ...], str] = ((0,), "")
    with tempfile.TemporaryDirectory() as tmp, zipfile.ZipFile(wheel) as z:
        objects = [n for n in z.namelist() if n.endswith(".so") or ".so." in n]
        if not objects:
            problems.append("the wheel holds no shared object")
        for name in objects:
            path = Path(z.extract(name, tmp))
            for version, symbol in glibc_symbols(path):
                newest = max(newest, (version, symbol))
                if version > tag:
                    problems.append(f"{name}: {symbol} needs GLIBC_{dotted(version)}, "
                                    f"newer than the tag's glibc {dotted(tag)}")
            extra = needed(path) - ALLOWED_LIBRARIES
            if extra:
                problems.append(f"{name} needs {', '.join(sorted(extra))} from the system")
    modules = sorted(n.split(".", 1)[0] for n in objects if "/" not in n)
    for name in modules:
        module = importlib.import_module(name)
        if not str(module.__file__).startswith(sys.prefix):
            problems.append(f"{name} comes from {module.__file__}, not this environment")
    if "libstdc++" in Path("/proc/self/maps").read_text():
        problems.append("the system's libstdc++ was loaded")
    for problem in problems:
        print(f"portable: {problem}", file=sys.stderr)
    if not problems:
        print(f"portable: {wheel.name}: {', '.join(modules)}, newest glibc symbol "
              f"{newest[1]}@GLIBC_{dotted(newest[0])}, no compiler on PATH")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
