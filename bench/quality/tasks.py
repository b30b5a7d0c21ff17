"""bench/quality/tasks.py: the evaluation tasks and the generic fitting corpus,
assembled reproducibly (seeded) from real text of this machine.

    python bench/quality/tasks.py OUT_DIR [--seed 0] [--corpus-lines 50000]

writes OUT_DIR/corpus.txt (generic lines for `corvanet distill --corpus`:
man pages and package documentation) and OUT_DIR/tasks.json, the retrieval
tasks, each a list of (query, document) pairs whose document is the query's
only right answer among all the task's documents:
  docstring  a Python docstring's summary -> its body (standard library)
  package    an installed package's synopsis -> its long description
  manpage    a man page's NAME line -> its first DESCRIPTION paragraph
and "texts", a sample of all the tasks' texts, for the pair measures.
Man pages that give tasks are held out of the corpus (by a hash of the page
name), and docstrings and package descriptions are never in it, so a fit on
the corpus is judged on text it has not seen, two tasks of them off its domain.
"""

from __future__ import annotations

import argparse
import json
import re
import sys
from collections import defaultdict
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import sources  # noqa: E402

HELD_OUT = 0.2  # fraction of man pages that give the manpage task
TASK_SIZE = 2500
TEXTS = 4000
MIN_WORDS, MAX_CHARS = 6, 2000
# Some packages ship thousands of near-identical pages (cloud command
# references); no family gives more than this many pages to either side.
PAGES_PER_FAMILY = 150


def _family(page: str) -> str:
    return re.split(r"[-_.]", page, maxsplit=1)[0]


def _capped(pages: list[tuple[str, str]]) -> list[tuple[str, str]]:
    seen: dict[str, int] = defaultdict(int)
    out = []
    for name, text in pages:
        fam = _family(name)
        seen[fam] += 1
        if seen[fam] <= PAGES_PER_FAMILY:
            out.append((name, text))
    return out


def _usable(line: str) -> bool:
    return len(line.split()) >= MIN_WORDS and len(line) <= MAX_CHARS and sum(c.isalpha() for c in line) > 0.6 * len(line)


def _pairs(rng: np.random.Generator, pairs: list[tuple[str, str]], size: int) -> list[tuple[str, str]]:
    # One pair per distinct query and per distinct document: a duplicate
    # would make two right answers.
    seen_q, seen_d, unique = set(), set(), []
    for q, d in pairs:
        if q.lower() in seen_q or d.lower() in seen_d:
            continue
        seen_q.add(q.lower())
        seen_d.add(d.lower())
        unique.append((q, d))
    take = rng.permutation(len(unique))[:size]
    return [unique[i] for i in sorted(take)]


def build(out_dir: Path, *, seed: int = 0, corpus_lines: int = 50_000) -> dict:
    rng = np.random.default_rng(seed)
    out_dir.mkdir(parents=True, exist_ok=True)
    pages = _capped(sources.man_pages())
    held = [(n, s) for n, s in pages if sources.stable_fraction(n) < HELD_OUT]
    fitting = [(n, s) for n, s in pages if sources.stable_fraction(n) >= HELD_OUT]

    man_pairs = []
    for _, source in held:
        paras = sources.man_paragraphs(source)
        name = next((p for s, p in paras if s == "NAME"), None)
        desc = next((p for s, p in paras if s == "DESCRIPTION" and _usable(p)), None)
        if name and desc and " - " in name:
            man_pairs.append((name.split(" - ", 1)[1].strip(), desc))
    doc_pairs = [(s, b) for _, s, b in sources.python_docstrings() if len(b.split()) >= MIN_WORDS]
    pkg_pairs = [(s, b) for _, s, b in sources.package_descriptions() if len(b.split()) >= MIN_WORDS]
    tasks = {
        "docstring": _pairs(rng, doc_pairs, TASK_SIZE),
        "package": _pairs(rng, pkg_pairs, TASK_SIZE),
        "manpage": _pairs(rng, [(q, d) for q, d in man_pairs if q], TASK_SIZE),
    }
    every = sorted({t for pairs in tasks.values() for pair in pairs for t in pair})
    texts = [every[i] for i in sorted(rng.permutation(len(every))[:TEXTS])]

    man_lines = [p for _, s in fitting for sec, p in sources.man_paragraphs(s) if sec not in ("NAME", "SYNOPSIS") and _usable(p)]
    doc_lines = [p for _, p in sources.doc_paragraphs() if _usable(p)]
    pool = sorted(set(man_lines) | set(doc_lines))
    pick = rng.permutation(len(pool))[:corpus_lines]
    corpus = [pool[i] for i in pick]
    (out_dir / "corpus.txt").write_text("".join(line + "\n" for line in corpus), encoding="utf-8")
    (out_dir / "tasks.json").write_text(json.dumps({"seed": seed, "tasks": tasks, "texts": texts}), encoding="utf-8")
    return {"corpus": len(corpus), "pool": len(pool), **{k: len(v) for k, v in tasks.items()}, "texts": len(texts)}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out_dir", type=Path)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--corpus-lines", type=int, default=50_000)
    args = parser.parse_args()
    print(json.dumps(build(args.out_dir, seed=args.seed, corpus_lines=args.corpus_lines)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
