"""corvanet/distillation/weights.py: per-token weights a / (a + p(t)), p a token's
share of running text, counted on a corpus or taken from a word list.

The weights are multiplied into the rows, so the engine's plain mean of a
text's rows is the weighted mean: frequent tokens (the, of, punctuation)
pull every text towards one direction and so are damped; rare ones, which
carry what a text is about, keep their full row.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence

import numpy as np

from corvanet import _extras
from corvanet.distillation.defaults import DEFAULT_A, DEFAULT_WORDLIST_SHARE, WORDLIST_LANGUAGE
# Share of English running text, per word, of punctuation that a word list
# does not hold (word lists count words only); rounded rates of general
# prose. Apostrophes come from the list's own words ("don't").
PUNCTUATION_PER_WORD = {
    ",": 0.05, ".": 0.045, '"': 0.01, "(": 0.004, ")": 0.004, "-": 0.005, ":": 0.004, ";": 0.002,
    "?": 0.003, "!": 0.002, "/": 0.002, "'": 0.002,
}
WORDLIST_SIZE = "large"
# For a language without a large list, wordfreq's small one.
WORDLIST_FALLBACK = "small"


def token_counts(id_lists: Sequence[Sequence[int]], vocab_size: int) -> np.ndarray:
    """How often each token ID occurs in id_lists: (vocab_size,) float64."""
    counts = np.zeros(vocab_size, dtype=np.float64)
    for ids in id_lists:
        if len(ids):
            counts += np.bincount(np.asarray(ids, dtype=np.int64), minlength=vocab_size)[:vocab_size]
    return counts


def probabilities(counts: np.ndarray) -> np.ndarray:
    """counts scaled to sum to one (all zeros when nothing was counted)."""
    counts = np.asarray(counts, dtype=np.float64)
    total = counts.sum()
    return counts / total if total > 0 else np.zeros_like(counts)


def wordlist_counts(encode_batch: Callable[[list[str]], list[list[int]]], vocab_size: int, *,
                    language: str = WORDLIST_LANGUAGE, wordlist: str = WORDLIST_SIZE,
                    punctuation: dict[str, float] | None = None) -> np.ndarray:
    """Expected token counts per word of running text, from the word
    frequencies the `wordfreq` package ships (several large sources of
    general text: subtitles, Wikipedia, books, news, web), each word's
    frequency added to every token the tokenizer splits it into.

    Punctuation, which word lists leave out, is added at fixed rates per
    word of prose (PUNCTUATION_PER_WORD)."""
    wordfreq = _extras.require("wordfreq", "corvanet.distill", "distill")
    table = wordfreq.get_frequency_dict(language, wordlist)
    words = [w for w in table if "0" not in w]
    # Numbers are listed by shape ("0000" for every four-digit number): their
    # share goes to the ten digits evenly.
    digits = sum(f for w, f in table.items() if "0" in w)
    counts = np.zeros(vocab_size, dtype=np.float64)
    step = 50_000
    for start in range(0, len(words), step):
        chunk = words[start:start + step]
        for w, ids in zip(chunk, encode_batch(chunk)):
            f = table[w]
            for t in ids:
                if 0 <= t < vocab_size:
                    counts[t] += f
    for ids in encode_batch(list("0123456789")):
        for t in ids:
            if 0 <= t < vocab_size:
                counts[t] += digits / 10
    for mark, rate in (PUNCTUATION_PER_WORD if punctuation is None else punctuation).items():
        for t in encode_batch([mark])[0]:
            if 0 <= t < vocab_size:
                counts[t] += rate
    return counts


def _wordlist_of(language: str) -> str:
    """The wordfreq list read for a language: its large one, else its small
    one; ValueError naming the languages wordfreq has otherwise."""
    wordfreq = _extras.require("wordfreq", "corvanet.distill", "distill")
    if language in wordfreq.available_languages(WORDLIST_SIZE):
        return WORDLIST_SIZE
    if language in wordfreq.available_languages(WORDLIST_FALLBACK):
        return WORDLIST_FALLBACK
    known = ", ".join(sorted(wordfreq.available_languages(WORDLIST_FALLBACK)))
    raise ValueError(f"language {language!r}: wordfreq has no word frequencies for it; it has {known}")


def check_languages(languages: Sequence[str]) -> tuple[str, ...]:
    """languages as given, each checked to have a word list (before any slow step)."""
    if isinstance(languages, str) or not languages:
        raise ValueError(f"languages must be a non-empty sequence of language codes, not {languages!r}")
    found = tuple(languages)
    if len(set(found)) != len(found):
        raise ValueError(f"languages name one language twice: {', '.join(found)}")
    for language in found:
        _wordlist_of(language)
    return found


def languages_source(languages: Sequence[str]) -> str:
    """What the word-list shares were taken from, as config.json records it."""
    return " + ".join(f"wordfreq {language}/{_wordlist_of(language)}" for language in languages)


def languages_probabilities(encode_batch: Callable[[list[str]], list[list[int]]], vocab_size: int,
                            languages: Sequence[str]) -> np.ndarray:
    """Each token's share of running text in a mix, in equal parts, of the
    languages named: each language's expected counts (wordlist_counts)
    made shares, then averaged, so a language with a longer list or more
    tokens per word does not outweigh the others: (vocab_size,) float64."""
    mixed = np.zeros(vocab_size, dtype=np.float64)
    for language in check_languages(languages):
        mixed += probabilities(wordlist_counts(encode_batch, vocab_size, language=language,
                                               wordlist=_wordlist_of(language)))
    mixed /= len(languages)
    # wordfreq keeps every list it read (a large one is ~100 MB of Python
    # objects); a run needs each once.
    wordfreq = _extras.require("wordfreq", "corvanet.distill", "distill")
    for cached in (wordfreq.get_frequency_dict, wordfreq.get_frequency_list):
        getattr(cached, "cache_clear", lambda: None)()
    return mixed


def languages_present(encode_batch: Callable[[list[str]], list[list[int]]], vocab_size: int,
                      languages: Sequence[str]) -> np.ndarray:
    """Which tokens running text in these languages uses: those of every
    word of their word lists, as listed (lower case), capitalised and in
    capitals (a cased tokenizer splits "Haus", "haus" and "HAUS" apart),
    of the digits and of the punctuation marks: (vocab_size,) bool."""
    wordfreq = _extras.require("wordfreq", "corvanet.distill", "distill")
    present = np.zeros(vocab_size, dtype=bool)

    def mark(texts: list[str]) -> None:
        for ids in encode_batch(texts):
            present[[t for t in ids if 0 <= t < vocab_size]] = True

    mark(list("0123456789") + list(PUNCTUATION_PER_WORD))
    for language in check_languages(languages):
        words = [w for w in wordfreq.get_frequency_dict(language, _wordlist_of(language)) if "0" not in w]
        for start in range(0, len(words), 50_000):
            chunk = words[start:start + 50_000]
            for forms in (chunk, [w.capitalize() for w in chunk], [w.upper() for w in chunk]):
                mark(forms)
    for cached in (wordfreq.get_frequency_dict, wordfreq.get_frequency_list):
        getattr(cached, "cache_clear", lambda: None)()
    return present


def mixed(corpus: np.ndarray, listed: np.ndarray, share: float) -> np.ndarray:
    """(1 - share) x the corpus's token shares + share x the word lists'."""
    return (1 - share) * np.asarray(corpus, dtype=np.float64) + share * np.asarray(listed, dtype=np.float64)


def sif_weights(p: np.ndarray, *, a: float = DEFAULT_A) -> np.ndarray:
    """a / (a + p), float32: near 1 for rare tokens, small for frequent ones."""
    if not a > 0:
        raise ValueError(f"a must be positive, not {a}")
    p = np.asarray(p, dtype=np.float64)
    w: np.ndarray = (a / (a + p)).astype(np.float32)
    return w
