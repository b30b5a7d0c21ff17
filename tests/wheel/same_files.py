"""Checks that two wheels of one interpreter differ in their shared objects
alone: every other file (the pure-Python package, the stubs, the metadata and
the console script's entry point) holds the same bytes in both. The portable
wheel's suites then need not repeat the pure-Python ones that run on the
plain build's wheel.

    python tests/wheel/same_files.py PORTABLE-WHEEL PLAIN-WHEEL
"""

from __future__ import annotations

import sys
import zipfile
from pathlib import Path

# Files that name the build: its tag, and the hashes of what it holds.
BUILD_RECORDS = {"WHEEL", "RECORD"}


def files(wheel: Path) -> dict[str, bytes]:
    with zipfile.ZipFile(wheel) as archive:
        return {name: archive.read(name) for name in archive.namelist()
                if not name.endswith((".so", "/"))
                and not (".dist-info/" in name and name.rsplit("/", 1)[1] in BUILD_RECORDS)}


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    portable, plain = (Path(a) for a in argv)
    a, b = files(portable), files(plain)
    differ = sorted(set(a) ^ set(b)) + sorted(n for n in set(a) & set(b) if a[n] != b[n])
    if differ:
        print(f"same_files: {portable.name} and {plain.name} differ beyond their shared objects: "
              + ", ".join(differ[:10]), file=sys.stderr)
        return 1
    print(f"same files: {portable.name} and {plain.name} differ in their shared objects alone ({len(a)} others)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
