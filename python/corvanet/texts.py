"""corvanet/texts.py: the forms texts come in, read a step at a time: a str,
a list or tuple, a numpy str or object array, a pandas.Series, a pyarrow
string array, or any other iterable (a generator is streamed: only one
step of it is held at once).

Every form gives lists of str, each checked (a str, no lone surrogate) with
errors naming the item's position in the whole input.
"""

from __future__ import annotations

import collections.abc
import itertools
import re
from typing import Any, Union

import corvanet_batch

__all__ = ["Texts", "TextSource", "text_source"]

# What encode accepts, for type checkers: a str, or an iterable of them (a
# numpy array, a pandas.Series or a pyarrow array is one).
Texts = Union[str, collections.abc.Iterable[str]]

_POSITION = re.compile(r"texts\[(\d+)\]")


def _check(chunk: list[str], start: int) -> None:
    """check_texts on a step, its message naming the position in the whole input."""
    try:
        corvanet_batch.check_texts(chunk)
    except (TypeError, ValueError) as e:
        if start == 0:
            raise
        message = str(e)
        found = _POSITION.match(message)
        if found is None:
            raise
        raise type(e)(f"texts[{int(found[1]) + start}]{message[found.end():]}") from None


class TextSource:
    """texts as steps of lists of str. count is the number of texts, or None
    for an iterator, whose length is known only at its end."""

    def __init__(self, count: int | None, steps: Any) -> None:
        self.count = count
        self._steps = steps

    def steps(self, size: int) -> collections.abc.Iterator[list[str]]:
        result: collections.abc.Iterator[list[str]] = self._steps(size)
        return result


def _of_sequence(texts: collections.abc.Sequence[Any]) -> TextSource:
    if not isinstance(texts, (list, tuple)):
        # Its items, by reference: slicing is not every sequence's.
        texts = list(texts)
    # All of it checked first: a refused text leaves out= untouched.
    corvanet_batch.check_texts(texts)

    def steps(size: int) -> collections.abc.Iterator[list[str]]:
        for start in range(0, len(texts), size):
            chunk = texts[start:start + size]
            yield chunk if isinstance(chunk, list) else list(chunk)

    return TextSource(len(texts), steps)


def _of_numpy(array: Any) -> TextSource:
    import numpy

    if array.ndim != 1:
        raise ValueError(f"texts must be one-dimensional, not an array of shape {array.shape}")
    if array.dtype.kind == "U":
        # Every item is a str already; only a lone surrogate (which UCS-4
        # can hold) is looked for, across the whole array at once.
        # A strided array is viewed through a contiguous copy.
        codes = numpy.ascontiguousarray(array).view(numpy.uint32)
        if ((codes & 0xFFFFF800) == 0xD800).any():
            per_item = codes.reshape(len(array), -1)
            bad = int(numpy.flatnonzero(((per_item & 0xFFFFF800) == 0xD800).any(axis=1))[0])
            _check([str(array[bad])], bad)

        def steps(size: int) -> collections.abc.Iterator[list[str]]:
            for start in range(0, len(array), size):
                yield array[start:start + size].tolist()

        return TextSource(len(array), steps)
    if array.dtype.kind == "O":
        # The items themselves, without copying a text.
        return _of_sequence(array.tolist())
    raise TypeError(f"texts must be str items, not a numpy array of {array.dtype}")


def _of_arrow(array: Any) -> TextSource:
    import pyarrow  # type: ignore[import-untyped]

    kind = array.type
    if not (pyarrow.types.is_string(kind) or pyarrow.types.is_large_string(kind)
            or getattr(pyarrow.types, "is_string_view", lambda _: False)(kind)):
        raise TypeError(f"texts must be strings, not a pyarrow array of {kind}")
    if array.null_count:
        import pyarrow.compute  # type: ignore[import-untyped]

        first = pyarrow.compute.index(pyarrow.compute.is_null(array), True).as_py()
        raise TypeError(f"texts[{first}] must be str, not null")
    count = len(array)

    # Arrow strings are valid UTF-8, so no item needs a check; a step is
    # sliced (no copy) and only its own items become str.
    def steps(size: int) -> collections.abc.Iterator[list[str]]:
        for start in range(0, count, size):
            yield array.slice(start, size).to_pylist()

    return TextSource(count, steps)


def _of_iterator(texts: collections.abc.Iterable[Any]) -> TextSource:
    iterator = iter(texts)

    def steps(size: int) -> collections.abc.Iterator[list[str]]:
        start = 0
        while True:
            chunk = list(itertools.islice(iterator, size))
            if not chunk:
                return
            _check(chunk, start)
            start += len(chunk)
            yield chunk

    return TextSource(None, steps)


def text_source(texts: Any) -> TextSource:
    """texts in any accepted form; TypeError for what is none."""
    if isinstance(texts, str):
        return _of_sequence([texts])
    if isinstance(texts, (list, tuple)):
        return _of_sequence(texts)
    module = type(texts).__module__.split(".")[0]
    if module == "numpy" and hasattr(texts, "ndim") and hasattr(texts, "dtype"):
        return _of_numpy(texts)
    if module == "pyarrow" and hasattr(texts, "null_count"):
        return _of_arrow(texts)
    if module == "pandas" and hasattr(texts, "to_numpy"):
        if getattr(texts, "ndim", 1) != 1:
            raise ValueError("texts must be one column of text, not a pandas.DataFrame")
        return _of_numpy(texts.to_numpy(dtype=object))
    if isinstance(texts, (bytes, bytearray, memoryview)) or not isinstance(texts, collections.abc.Iterable) \
            or isinstance(texts, collections.abc.Mapping):
        raise TypeError(f"texts must be a str or an iterable of str, not {type(texts).__name__}")
    if isinstance(texts, (set, frozenset)):
        raise TypeError(f"texts must be in an order: a {type(texts).__name__} has none (pass a list, or sorted(texts))")
    if isinstance(texts, collections.abc.Sequence) or (
            isinstance(texts, collections.abc.Sized) and not isinstance(texts, collections.abc.Iterator)):
        # A sequence or sized collection (dict keys, a deque).
        return _of_sequence(texts)  # type: ignore[arg-type]
    return _of_iterator(texts)
