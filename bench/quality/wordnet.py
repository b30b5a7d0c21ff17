"""bench/quality/wordnet.py: a task of short texts, WordNet's definitions
-> their terms (one to three words), built from the WordNet database files
(Debian's wordnet-base puts them in /usr/share/wordnet).

    definitions(DIR, size=10000, seed=0) -> [(definition, term), ...]

Synsets are drawn at random from nouns, verbs, adjectives and adverbs; a
term is the synset's first lemma (underscores as spaces), kept only when no
other drawn synset has the same one, so each definition has one right term.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

DEFAULT_DIR = Path("/usr/share/wordnet")
PARTS = ("noun", "verb", "adj", "adv")
MAX_WORDS = 3


def _synsets(folder: Path):
    for part in PARTS:
        path = folder / f"data.{part}"
        for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
            if line.startswith("  ") or " | " not in line:
                continue
            head, gloss = line.split(" | ", 1)
            fields = head.split()
            term = fields[4].replace("_", " ")
            if part == "adj" and term.endswith(")"):  # adjective markers like (a), (p)
                term = term[:term.rfind("(")]
            definition = gloss.split(";")[0].strip()
            if definition and 1 <= len(term.split()) <= MAX_WORDS and len(definition.split()) >= 3:
                yield definition, term


def definitions(folder: Path = DEFAULT_DIR, *, size: int = 10_000, seed: int = 0) -> list[tuple[str, str]]:
    found = list(_synsets(Path(folder)))
    order = np.random.default_rng(seed).permutation(len(found))
    seen: dict[str, int] = {}
    for i in order:
        seen[found[i][1].lower()] = seen.get(found[i][1].lower(), 0) + 1
    picked, terms = [], set()
    for i in order:
        definition, term = found[i]
        if seen[term.lower()] == 1 and term.lower() not in terms:
            picked.append((definition, term))
            terms.add(term.lower())
            if len(picked) == size:
                break
    return picked
