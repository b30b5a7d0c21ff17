"""corvanet_text.WordCache and check_texts seen from Python: what tokenize
gathers and asks for, the encoder's answers it refuses, its cap, threads,
and its surface (also under corvanet_batch's names, kept for older code)."""

from __future__ import annotations

import pickle
import threading

import numpy as np
import pytest

import corvanet_batch
import corvanet_text
from corvanet_text import WordCache


def fake_encode(log: list[list[str]] | None = None):
    """Each word -> [its length, its first code point]."""

    def encode(words: list[str]):
        if log is not None:
            log.append(list(words))
        ids = [x for w in words for x in (len(w), ord(w[0]))]
        return np.array(ids, np.uint32), np.arange(0, 2 * len(words) + 1, 2, dtype=np.int64)

    return encode


def gathered(result) -> list[list[int]]:
    ids, offsets = (np.frombuffer(b, t) for b, t in zip(result, (np.uint32, np.int64)))
    return [ids[offsets[i]:offsets[i + 1]].tolist() for i in range(len(offsets) - 1)]


def test_words_are_asked_once_and_gathered_in_order() -> None:
    cache = WordCache(" \t\u3000")
    log: list[list[str]] = []
    texts = ["hello world", "", "  hello\t\u3000é😀 ", "world", "中"]
    assert gathered(cache.tokenize(texts, fake_encode(log))) == [
        [5, 104, 5, 119], [], [5, 104, 2, 233], [5, 119], [1, 20013]]
    assert log == [["hello", "world", "é😀", "中"]]
    # Known words are not asked again; a call without new words asks nothing.
    assert gathered(cache.tokenize(("world x",), fake_encode(log))) == [[5, 119, 1, 120]]
    assert gathered(cache.tokenize(["x hello"], fake_encode(log))) == [[1, 120, 5, 104]]
    assert log[1:] == [["x"]]
    assert cache.entries == 5 and 0 < cache.memory_bytes <= cache.max_bytes == 64 << 20
    cache.clear()
    assert (cache.entries, cache.memory_bytes) == (0, 0)


def test_isolated_characters_are_words_of_their_own() -> None:
    cache = WordCache(" ", isolated=",.[ ")
    log: list[list[str]] = []
    assert gathered(cache.tokenize(["a,b. [c]", ",,"], fake_encode(log))) == [
        [1, 97, 1, 44, 1, 98, 1, 46, 1, 91, 2, 99], [1, 44, 1, 44]]
    assert log == [["a", ",", "b", ".", "[", "c]"]]
    # Found once per lookup pass, then served from the memo of one-byte words.
    assert gathered(cache.tokenize([", " * 5000 + "."], fake_encode(log))) == [[1, 44] * 5000 + [1, 46]]
    assert len(log) == 1


def test_the_cap_holds() -> None:
    cache = WordCache(" ", max_bytes=8 << 10)
    texts = [" ".join(f"w{i}x{j}" for j in range(50)) for i in range(200)]
    want = gathered(WordCache(" ").tokenize(texts, fake_encode()))
    assert gathered(cache.tokenize(texts, fake_encode())) == want
    assert cache.memory_bytes <= 8 << 10 and cache.resets > 0


ENCODER_FAULTS = [
    (lambda words: [1, 2], TypeError, "encode must return a tuple (ids, offsets), not list"),
    (lambda words: (np.zeros(0, np.uint32), np.zeros(1, np.int64)), ValueError,
     "encode returned 1 offsets for 2 words; it must return one more than words"),
    (lambda words: (np.array([-1, 2], np.int64), np.array([0, 1, 2])), OverflowError,
     "encode returned a token ID out of range for a 32-bit ID at position 0"),
    (lambda words: (np.array([1.5]), np.array([0, 1, 1])), TypeError, None),
    (lambda words: (np.array([1, 2]), np.array([0, 2, 1])), ValueError, None),
    (lambda words: 1 / 0, ZeroDivisionError, None),
]


@pytest.mark.parametrize(("encode", "error", "message"), ENCODER_FAULTS)
def test_a_faulty_encoder_is_refused(encode, error, message) -> None:
    cache = WordCache(" ")
    with pytest.raises(error) as caught:
        cache.tokenize(["a b"], encode)
    if message is not None:
        assert str(caught.value) == message
    assert cache.entries == 0
    assert gathered(cache.tokenize(["a b"], fake_encode())) == [[1, 97, 1, 98]]


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: corvanet_text.check_texts(["a", 3]), TypeError, "texts[1] must be str, not int"),
        (lambda: corvanet_text.check_texts(5), TypeError, "texts must be a str or a sequence of str, not int"),
        (lambda: corvanet_text.check_texts("ab"), TypeError, "texts must be a str or a sequence of str, not str"),
        (lambda: corvanet_text.check_texts([b"a"]), TypeError, "texts[0] must be str, not bytes"),
        (lambda: corvanet_text.check_texts(["ok", "a\udc80"]), ValueError,
         "texts[1] holds a lone surrogate (U+DC80 at position 1), which has no UTF-8 form: the tokenizer cannot "
         "read it"),
        (lambda: corvanet_text.check_texts(["\U0001F600\ud800"]), ValueError,
         "texts[0] holds a lone surrogate (U+D800 at position 1), which has no UTF-8 form: the tokenizer cannot "
         "read it"),
        (lambda: WordCache(" ").tokenize([1], fake_encode()), TypeError, "texts[0] must be str, not int"),
        (lambda: WordCache(" ").tokenize(["a"], 5), TypeError, "encode must be callable, not int"),
        (lambda: WordCache(5), TypeError, "'int' object is not an instance of 'str'"),
        (lambda: WordCache(" ", -1), OverflowError, None),
        (lambda: WordCache(" ", isolated=5), TypeError, "'int' object is not an instance of 'str'"),
        (lambda: WordCache(" ", isolated=",\u0100"), ValueError,
         "isolated characters must be below U+0100, not U+0100"),
        (lambda: pickle.dumps(WordCache(" ")), TypeError,
         "cannot pickle 'corvanet_text.WordCache' object: make a new one where it is needed"),
    ],
)
def test_refusals(call, error, message) -> None:
    with pytest.raises(error) as caught:
        call()
    if message is not None:
        assert str(caught.value) == message
    assert corvanet_text.check_texts(("fine", "ünïcödé 😀")) is None


def test_threads_share_one_cache_while_another_changes_the_list() -> None:
    cache = WordCache(" ", max_bytes=16 << 10)  # emptied while the threads run
    texts = [" ".join(f"t{(i * 7 + j) % 300}" for j in range(20)) for i in range(300)]
    want = gathered(WordCache(" ").tokenize(texts, fake_encode()))
    shared = list(texts)
    failures: list[object] = []

    def work() -> None:
        for _ in range(20):
            if gathered(cache.tokenize(texts, fake_encode())) != want:
                failures.append("differs")

    def churn() -> None:
        # The list handed in is copied: emptying it meanwhile frees nothing in use.
        for _ in range(200):
            cache.tokenize(shared, fake_encode())
            shared[:] = [t + " " for t in texts]

    threads = [threading.Thread(target=work) for _ in range(8)] + [threading.Thread(target=churn)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
    assert cache.memory_bytes <= 16 << 10


def test_one_byte_words_are_looked_up_again_after_a_writer() -> None:
    """A text longer than one lookup pass lets writers in between passes; one
    that empties the table must not leave the next pass a stale entry."""
    cache = WordCache(" ", max_bytes=8 << 10, isolated=",")
    long_text = ", a" * 400_000  # more code points than one pass takes
    want = [[1, 44, 1, 97] * 400_000]
    stop = threading.Event()

    def churn() -> None:
        i = 0
        while not stop.is_set():
            cache.tokenize([" ".join(f"c{i}x{j}" for j in range(200))], fake_encode())
            i += 1

    writer = threading.Thread(target=churn)
    writer.start()
    try:
        for _ in range(4):
            assert gathered(cache.tokenize([long_text], fake_encode())) == want
    finally:
        stop.set()
        writer.join()
    assert cache.resets > 0


def test_corvanet_batch_keeps_the_names() -> None:
    assert corvanet_batch.WordCache is corvanet_text.WordCache
    assert corvanet_batch.check_texts is corvanet_text.check_texts
    assert corvanet_text.__all__ == ["WordCache", "check_texts"]
