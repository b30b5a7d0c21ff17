"""corvanet/distillation/units.py: short units drawn from the corpus lines,
single words and phrases of two to four words, for the fit.

A fit on paragraphs alone bends the rows towards what long texts need (a
mean over many tokens), and short texts (a term, a query) lose by it. The
units, with the teacher's vectors of them, hold the rows to the short texts'
targets too; they get a fixed share of the loss (DEFAULT_SHARE), so neither
the lines nor the units dominate whatever their numbers.
"""

from __future__ import annotations

import re
from collections import Counter
from collections.abc import Sequence

import numpy as np

from corvanet.distillation.defaults import DEFAULT_SHARE
_WORD = re.compile(r"[^\W\d_]{2,}")
_EDGE = "\"'()[]{}<>,.;:!?"


def short_units(lines: Sequence[str], count: int, seed: int | np.random.SeedSequence) -> list[str]:
    """About `count` distinct units: half words (drawn with chances that
    grow as the square root of their frequency, so common words are many
    but not all), half phrases (a random span of 2 to 4 words of a random
    line, stripped of punctuation at its ends)."""
    if count <= 0 or not lines:
        return []
    rng = np.random.default_rng(seed)
    frequency: Counter[str] = Counter()
    for line in lines:
        frequency.update(w.lower() for w in _WORD.findall(line))
    vocabulary = sorted(w for w, n in frequency.items() if n >= 2)
    singles: list[str] = []
    if vocabulary:
        chances = np.sqrt(np.array([frequency[w] for w in vocabulary], dtype=np.float64))
        take = min(count // 2, len(vocabulary))
        picked = rng.choice(len(vocabulary), size=take, replace=False, p=chances / chances.sum())
        singles = [vocabulary[i] for i in np.sort(picked)]
    phrases: dict[str, None] = {}
    tries = 0
    want = count - len(singles)
    while len(phrases) < want and tries < 4 * want:
        tries += 1
        words = lines[int(rng.integers(len(lines)))].split()
        if len(words) < 2:
            continue
        k = int(rng.integers(2, min(4, len(words)) + 1))
        first = int(rng.integers(0, len(words) - k + 1))
        phrase = " ".join(words[first:first + k]).strip(_EDGE)
        if len(phrase.split()) >= 2:
            phrases[phrase] = None
    return singles + list(phrases)


def text_weights(lines: int, units: int, share: float = DEFAULT_SHARE) -> np.ndarray:
    """Per-text weights of lines then units: the units together weigh
    `share` of the loss, the lines the rest."""
    if units == 0 or lines == 0:
        return np.ones(lines + units, dtype=np.float64)
    return np.concatenate([np.full(lines, (1 - share) / lines), np.full(units, share / units)])
