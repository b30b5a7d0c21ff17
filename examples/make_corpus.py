"""Writes a text corpus of one document per line, offline and reproducibly.

Each line is one to three sentences drawn with a seeded generator from
CPython's own help topics (`pydoc_data.topics`), so the text is real English
about one subject without anything fetched. The same seed on the same Python
version gives the same file.

    python examples/make_corpus.py OUT.txt [--lines N] [--seed S]
"""

from __future__ import annotations

import argparse
import random
import re
import sys
from pathlib import Path

import pydoc_data.topics

MIN_WORDS, MAX_WORDS = 4, 40


def sentences() -> list[str]:
    """The help topics' sentences of a plain length, in a fixed order."""
    found = []
    for _, text in sorted(pydoc_data.topics.topics.items()):
        flat = re.sub(r"\s+", " ", text)
        for sentence in re.split(r"(?<=[.!?]) (?=[A-Z])", flat):
            if MIN_WORDS <= len(sentence.split()) <= MAX_WORDS:
                found.append(sentence.strip())
    return found


def write_corpus(path: Path | str, lines: int, seed: int = 0) -> Path:
    path = Path(path)
    pool = sentences()
    rng = random.Random(seed)
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        for _ in range(lines):
            f.write(" ".join(rng.choices(pool, k=rng.randint(1, 3))) + "\n")
    return path


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out", type=Path, help="text file to write")
    parser.add_argument("--lines", type=int, default=200_000, help="documents to write (default 200,000)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the sentence draw (default 0)")
    args = parser.parse_args(argv)
    if args.lines < 0:
        parser.error("--lines must not be negative")
    out = write_corpus(args.out, args.lines, args.seed)
    print(f"wrote {out} ({args.lines:,} lines, {out.stat().st_size / 1e6:.1f} MB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
