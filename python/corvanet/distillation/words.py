"""corvanet/distillation/words.py: whole words as rows of their own.

A word the tokenizer splits into pieces ("tokenizer" -> token ##izer) gets,
as a static model, the mean of its pieces' rows: each piece's row says what
the piece means alone, and their mean is often far from the word. Short
texts (a term, a query of two words) lose most by it. So the most frequent
such words get a row each, the teacher's vector of the word alone (its
sentence vector of [CLS] pieces [SEP], given the mean length of the pieces'
rows times pieces ** DEFAULT_SCALE, as the word stood for that many rows in
a text's mean), and an entry of their own in the model's tokenizer.json, so
that the tokenizer itself gives the word its ID. (The mean of the states at
the pieces, the token rows' own recipe, measured a little worse.)

Only a WordPiece vocabulary is extended: it matches the longest entry first,
so a word that is an entry is that one entry, and the word cache's reasoning
about vocabulary words (corvanet/_seed.py) holds for the new entries as for
the old. Words are lowercase ASCII letters (for a tokenizer that lowercases)
or ASCII letters, which every normaliser it allows leaves alone.
"""

from __future__ import annotations

import hashlib
import json
import re
from collections import Counter
from collections.abc import Callable, Iterable, Sequence
from typing import Any

import numpy as np

from corvanet import _extras
from corvanet.distillation.defaults import DEFAULT_INPUT, WORDLIST_LANGUAGE
INPUTS = {"pieces": "[CLS] pieces [SEP], the mean of the states at the pieces",
          "sentence": "the teacher's sentence vector of the word, at the mean length of its pieces' rows"}
MIN_COUNT = 2  # a corpus word seen once is noise more often than vocabulary
MAX_CHARS = 40
WORDLIST_SCAN = 400_000  # word-list entries looked at, most frequent first
_WORD = re.compile(r"\w+")
_LETTERS = re.compile(r"[A-Za-z]+")


def can_extend(config: dict[str, Any], vocab_size: int) -> bool:
    """Whether new words can be appended to this tokenizer's vocabulary:
    a WordPiece model whose IDs (added tokens too) lie below vocab_size."""
    model = config.get("model")
    if not isinstance(model, dict) or model.get("type") != "WordPiece" or not isinstance(model.get("vocab"), dict):
        return False
    ids = list(model["vocab"].values()) + [t.get("id", -1) for t in config.get("added_tokens") or []]
    return all(isinstance(i, int) and 0 <= i < vocab_size for i in ids)


def _lowercases(config: dict[str, Any]) -> bool:
    from corvanet._seed import _lowercases as lowercases

    return lowercases(config)


def _plain(config: dict[str, Any]) -> Callable[[str], str | None]:
    """A word as the vocabulary would hold it, or None when it is not one
    of the words this module adds."""
    lower = _lowercases(config)
    added = [str(t.get("content", "")).lower() for t in config.get("added_tokens") or []]

    def plain(word: str) -> str | None:
        if lower:
            word = word.lower()
        if not _LETTERS.fullmatch(word) or len(word) > MAX_CHARS or any(a and a in word.lower() for a in added):
            return None
        return word

    return plain


def corpus_counts(lines: Iterable[str], config: dict[str, Any]) -> Counter[str]:
    """How often each candidate word occurs in the lines."""
    plain = _plain(config)
    counts: Counter[str] = Counter()
    for line in lines:
        counts.update(_WORD.findall(line))
    found: Counter[str] = Counter()
    for word, n in counts.items():
        key = plain(word)
        if key is not None:
            found[key] += n
    return found


def wordlist_counts(config: dict[str, Any]) -> Counter[str]:
    """Candidate words of the wordfreq English list, with its frequencies
    (per word of running text) as counts."""
    from corvanet.distillation.weights import WORDLIST_SIZE

    wordfreq = _extras.require("wordfreq", "corvanet.distill", "distill")
    table = wordfreq.get_frequency_dict(WORDLIST_LANGUAGE, WORDLIST_SIZE)
    plain = _plain(config)
    found: Counter[str] = Counter()
    for word, f in sorted(table.items(), key=lambda item: -item[1])[:WORDLIST_SCAN]:
        key = plain(word)
        if key is not None:
            found[key] += f
    return found


def choose(counts: Counter[str], config: dict[str, Any], encode_batch: Callable[[list[str]], list[list[int]]],
           limit: int, *, min_count: float = 0) -> list[tuple[str, list[int]]]:
    """Up to `limit` (word, its pieces' IDs) pairs: the most frequent words
    of counts that are not in the vocabulary and that the tokenizer splits
    into two pieces or more, none of them the unknown token."""
    if limit <= 0:
        return []
    model = config["model"]
    vocab, unk = model["vocab"], vocab_id(model, model.get("unk_token"))
    ranked = sorted(((n, w) for w, n in counts.items() if n >= min_count and w not in vocab), key=lambda x: (-x[0], x[1]))
    chosen: list[tuple[str, list[int]]] = []
    step = 20_000
    for first in range(0, len(ranked), step):
        words = [w for _, w in ranked[first:first + step]]
        for word, ids in zip(words, encode_batch(words)):
            if len(ids) >= 2 and unk not in ids:
                chosen.append((word, list(ids)))
                if len(chosen) == limit:
                    return chosen
    return chosen


def vocab_id(model: dict[str, Any], token: Any) -> int | None:
    value = model["vocab"].get(token) if isinstance(token, str) else None
    return value if isinstance(value, int) else None


def extended_tokenizer_json(static_json: str, words: Sequence[str], first_id: int) -> str:
    """static_json with words appended to its WordPiece vocabulary, IDs
    first_id, first_id + 1, ..."""
    config = json.loads(static_json)
    vocab = config["model"]["vocab"]
    for i, word in enumerate(words):
        if word in vocab:
            raise ValueError(f"{word!r} is already in the vocabulary")
        vocab[word] = first_id + i
    return json.dumps(config, ensure_ascii=False)


def words_key(words: Sequence[tuple[str, list[int]]]) -> str:
    digest = hashlib.sha256()
    for word, ids in words:
        digest.update(word.encode() + b"\0" + ",".join(map(str, ids)).encode() + b"\n")
    return digest.hexdigest()


def word_vectors(teacher: Any, pieces: Sequence[Sequence[int]], *, batch_tokens: int = 16384,
                 input: str = DEFAULT_INPUT) -> np.ndarray:
    """Each word run as [CLS] pieces [SEP]: the mean of the states at its
    pieces (as a token's row is the state at the token), or with input
    "sentence" the teacher's sentence vector (pooled, normalised where the
    teacher normalises): (n, hidden) float32."""
    if input not in INPUTS:
        raise ValueError(f"input must be one of {', '.join(INPUTS)}, not {input!r}")
    if input == "sentence":
        return np.asarray(teacher.encode_ids([[teacher.cls_id, *p, teacher.sep_id] for p in pieces],
                                             batch_tokens=batch_tokens), dtype=np.float32)
    n = len(pieces)
    out = np.empty((n, teacher.hidden), dtype=np.float32)
    lengths = np.array([len(p) for p in pieces], dtype=np.int64)
    order = np.argsort(lengths, kind="stable")
    first = 0
    while first < n:
        longest = int(lengths[order[min(n - 1, first)]]) + 2
        rows = order[first:first + max(1, batch_tokens // longest)]
        longest = int(lengths[rows].max()) + 2
        ids = np.full((len(rows), longest), teacher.pad_id, dtype=np.int64)
        mask = np.zeros((len(rows), longest), dtype=np.int64)
        for r, i in enumerate(rows.tolist()):
            k = len(pieces[i])
            ids[r, 0], ids[r, 1:k + 1], ids[r, k + 1] = teacher.cls_id, pieces[i], teacher.sep_id
            mask[r, :k + 2] = 1
        states = teacher.forward(ids, mask)
        inside = mask.astype(np.float32)
        inside[:, 0] = 0
        inside[np.arange(len(rows)), lengths[rows] + 1] = 0
        out[rows] = (states * inside[:, :, None]).sum(axis=1) / inside.sum(axis=1, keepdims=True)
        first += len(rows)
    return out


def piece_counts(words: Sequence[tuple[str, list[int]]], vocab_size: int) -> np.ndarray:
    """Teacher tokens per static token ID: 1 for the teacher's own, the
    pieces for a word's ID (for cutting a static text where the teacher's
    truncation cut it)."""
    return np.concatenate([np.ones(vocab_size, dtype=np.int64),
                           np.array([len(ids) for _, ids in words], dtype=np.int64)])


def truncate(id_lists: Sequence[Sequence[int]], pieces: np.ndarray, budget: int) -> list[list[int]]:
    """Each list cut after the last ID whose teacher tokens fit in budget."""
    out = []
    for ids in id_lists:
        ids = list(ids)
        if len(ids) and int(pieces[np.asarray(ids)].sum()) > budget:
            used = np.cumsum(pieces[np.asarray(ids)])
            ids = ids[:int(np.searchsorted(used, budget, side="right"))]
        out.append(ids)
    return out
