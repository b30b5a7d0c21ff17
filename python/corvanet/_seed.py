"""corvanet/_seed.py: the word cache's first words, taken from the tokenizer's
own vocabulary, so that a fresh model does not learn the common words of its
language one step at a time.

The vocabulary's whole words (for WordPiece, the entries without the
continuing-subword prefix; for WordLevel, every entry) and, for each
lowercase one, its capitalised form are encoded by the tokenizer like any
word the cache lacks: as words, in one call, and stored. Nothing about a
word's IDs is assumed from the vocabulary: it only chooses which words to
encode first, so the cache stays exactly the tokenizer's.
"""

from __future__ import annotations

import threading
from typing import Any, Callable

# Vocabulary entries taken, in ID order: bounds the time and the memory
# seeding costs on a large vocabulary (about 60 bytes a word in the cache).
MAX_SEED_WORDS = 120_000


def seed_words(config: dict[str, Any], separators: str, isolated: str) -> list[str]:
    """The words to encode first, in the vocabulary's order, each once."""
    model = config.get("model") or {}
    vocab = model.get("vocab")
    if not isinstance(vocab, dict):
        return []
    prefix = model.get("continuing_subword_prefix") if model.get("type") == "WordPiece" else None
    added = {t.get("content") for t in config.get("added_tokens") or [] if isinstance(t, dict)}
    breaks = set(separators) | set(isolated)
    entries = sorted((i, w) for w, i in vocab.items() if isinstance(w, str) and isinstance(i, int))
    words: dict[str, None] = {}
    for _, word in entries:
        if len(words) >= MAX_SEED_WORDS:
            break
        if not word or word in added or (prefix and word.startswith(prefix)):
            continue
        # A key the cache never meets: the text is cut there first.
        if len(word) > 1 and any(c in breaks for c in word):
            continue
        words[word] = None
        if word.isalpha() and word.islower() and len(word) > 1:
            words[word[0].upper() + word[1:]] = None
    return list(words)[:MAX_SEED_WORDS]


class Seed:
    """Seeds a cache once, on its first use: the first caller encodes, any
    other thread that comes meanwhile waits (a few tens of milliseconds) and
    then finds the words stored."""

    def __init__(self, words: list[str]) -> None:
        self._words = words
        self._done = not words
        self._lock = threading.Lock()

    def __call__(self, tokenize: Callable[[list[str]], Any]) -> None:
        if self._done:
            return
        with self._lock:
            if not self._done:
                # Ctrl-C or a failure midway leaves it undone: the next call tries again.
                tokenize(self._words)
                self._done = True
                self._words = []
