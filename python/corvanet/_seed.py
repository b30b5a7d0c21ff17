"""corvanet/_seed.py: the word cache's first words, taken from the tokenizer's
own vocabulary, so that a fresh model does not ask the tokenizer for the
common words of its language one step at a time.

Which words, and why their IDs are known without encoding them: a word of
ASCII lowercase letters and digits is left as it is by every normalizer the
cache allows (they change only other characters, or case), is one piece to
every pre-tokenizer it allows (no space, no punctuation), and, when it is a
whole entry of a WordPiece or WordLevel vocabulary, no longer than
WordPiece's limit and holding no added token's text, is that one entry: a
WordPiece word matches its longest prefix in the vocabulary first, which is
the whole word. Where the pipeline lowercases, the capitalised and
upper-case forms give the same ID. A lone ASCII punctuation character that
stands alone in the pipeline (see corvanet/_words.py) and is an entry is
that entry too.

So the seed is (word, ID) pairs stored straight away, a few milliseconds
for a vocabulary of 30,000, rather than tens of milliseconds of the
tokenizer. A sample of them is encoded by the tokenizer first: where it
disagrees (a pipeline this reasoning does not know), nothing is seeded.
"""

from __future__ import annotations

import re
import threading
from typing import Any, Callable

# Entries taken, in ID order: bounds the time and memory seeding costs on a
# large vocabulary (about 40 bytes a word in the cache).
MAX_SEED_WORDS = 150_000
# Words of the seed encoded by the tokenizer to check it.
SAMPLE = 512

WORDPIECE_KEYS = {"type", "unk_token", "continuing_subword_prefix", "max_input_chars_per_word", "vocab"}
WORDLEVEL_KEYS = {"type", "unk_token", "vocab"}
PLAIN = re.compile(r"[a-z0-9]+")


def _lowercases(config: dict[str, Any]) -> bool:
    normalizer = config.get("normalizer")
    members = normalizer.get("normalizers", []) if isinstance(normalizer, dict) and normalizer.get(
        "type") == "Sequence" else [normalizer]
    return any(isinstance(n, dict) and (n.get("type") == "Lowercase" or (
        n.get("type") == "BertNormalizer" and n.get("lowercase", True))) for n in members)


def seed_pairs(config: dict[str, Any], isolated: str) -> dict[str, int]:
    """word -> its one token ID, for a pipeline word_separators accepts;
    empty where the model is not a plain WordPiece or WordLevel one."""
    model = config.get("model")
    if not isinstance(model, dict):
        return {}
    kind = model.get("type")
    if not (kind == "WordPiece" and set(model) <= WORDPIECE_KEYS) and not (
            kind == "WordLevel" and set(model) <= WORDLEVEL_KEYS):
        return {}
    vocab = model.get("vocab")
    if not isinstance(vocab, dict):
        return {}
    limit = model.get("max_input_chars_per_word", 100) if kind == "WordPiece" else None
    if limit is not None and not isinstance(limit, int):
        return {}
    # Only an added token of letters and digits can lie inside such a word.
    added = [a for a in (str(t.get("content", "")).lower() for t in config.get("added_tokens") or []
                         if isinstance(t, dict)) if PLAIN.fullmatch(a)]
    lowercases = _lowercases(config)
    entries = sorted((id_, word) for word, id_ in vocab.items()
                     if isinstance(word, str) and type(id_) is int and id_ >= 0)
    pairs: dict[str, int] = {}
    for id_, word in entries:
        if len(pairs) >= MAX_SEED_WORDS:
            break
        if len(word) == 1 and word in isolated:
            pairs[word] = id_
            continue
        if not PLAIN.fullmatch(word) or (limit is not None and len(word) > limit):
            continue
        if added and any(a in word for a in added):
            continue
        pairs[word] = id_
        if lowercases and not word.isdigit():
            pairs.setdefault(word.capitalize(), id_)
            pairs.setdefault(word.upper(), id_)
    return pairs


def agrees(pairs: dict[str, int], encode_words: Callable[[list[str]], tuple[Any, Any]]) -> bool:
    """Whether the tokenizer gives an evenly spread sample of the pairs their one ID."""
    words = list(pairs)
    sample = words[:: max(1, len(words) // SAMPLE)]
    if not sample:
        return True
    ids, offsets = encode_words(sample)
    return bool(offsets.tolist() == list(range(len(sample) + 1)) and ids.tolist() == [pairs[w] for w in sample])


class Seed:
    """Seeds a cache once, on its first use: the first caller works out the
    pairs, checks and stores them; any other thread that comes meanwhile
    waits (tens of milliseconds) and then finds them stored."""

    def __init__(self, pairs: Callable[[], dict[str, int]]) -> None:
        self._pairs: Callable[[], dict[str, int]] | None = pairs
        self._lock = threading.Lock()

    def __call__(self, store: Callable[[dict[str, int]], None]) -> None:
        if self._pairs is None:
            return
        with self._lock:
            if self._pairs is not None:
                # Ctrl-C or a failure midway leaves it undone: the next call tries again.
                pairs = self._pairs()
                if pairs:
                    store(pairs)
                self._pairs = None
