"""corvanet/_tokenizer.py: a tokenizers.Tokenizer set up to encode as asked
(special tokens or none, truncated to a length or not, never padded), on
tokenizers 0.x and 1.x alike, its failures named with where it came from."""

from __future__ import annotations

import contextlib
import functools
import json
from collections.abc import Iterator
from typing import Any

from corvanet import _memory


class Tokenizer:
    """The tokenizer, set to encode without padding, with or without its
    special tokens, truncated to max_length tokens or not at all.
    tokenizers 1.x encodes through a compiled copy and takes padding and
    truncation per call; 0.x encodes with a tokenizer object, so a copy of
    it is configured: the caller's stays as it was in both."""

    def __init__(self, tokenizer: Any, source: str, *, special_tokens: bool = False,
                 max_length: int | None = None) -> None:
        self.source = source  # where it came from, for errors
        self.tokenizer = tokenizer
        self.bytes_per_character = _memory.bytes_per_character(tokenizer)
        encoder: Any
        options: dict[str, Any] = {}
        if hasattr(tokenizer, "compile"):
            if max_length is None:
                encoder = tokenizer.compile()
                options = {"padding": None, "truncation": None}
            else:
                encoder = self._cannot_use(lambda: self._copy(lambda t: _truncate_1x(t, max_length)).compile())
        else:
            def configure(copy: Any) -> None:
                copy.no_padding()
                if max_length is None:
                    copy.no_truncation()
                else:
                    copy.enable_truncation(max_length)
                # A setting of the object that its JSON does not carry.
                if hasattr(tokenizer, "encode_special_tokens"):
                    copy.encode_special_tokens = tokenizer.encode_special_tokens

            encoder = self._copy(configure) if max_length is None else self._cannot_use(lambda: self._copy(configure))
        self._encode_batch = functools.partial(encoder.encode_batch, add_special_tokens=special_tokens, **options)
        self._encode = functools.partial(encoder.encode, add_special_tokens=special_tokens, **options)
        vocab = encoder.get_vocab(with_added_tokens=True)
        # Token IDs the tokenizer can give are below this. The vocabulary is
        # not kept: 250,000 tokens are tens of MB of Python objects.
        self.id_bound: int = max(vocab.values()) + 1 if vocab else 0

    @functools.cached_property
    def config(self) -> dict[str, Any]:
        """The tokenizer's JSON, parsed when first read (TextModel's word
        rules read it; the teacher never does, and a large vocabulary's
        parsed form is hundreds of MB)."""
        config: dict[str, Any] = json.loads(self.tokenizer.to_str())
        return config

    def _copy(self, configure: Any) -> Any:
        copy = type(self.tokenizer).from_str(self.tokenizer.to_str())
        configure(copy)
        return copy

    def _cannot_use(self, make: Any) -> Any:
        try:
            return make()
        except Exception as e:
            raise ValueError(f"{self.source}: the tokenizers library cannot use it: {e}") from e

    def encode_batch(self, texts: list[str]) -> list[list[int]]:
        _memory.judge_tokenizing(texts, self.bytes_per_character)
        with self._failures():
            return [e.ids for e in self._encode_batch(texts)]

    def encode(self, text: str) -> list[int]:
        """One text, on the calling thread: encode_batch's worker threads
        cost more CPU time than they save on a few long texts."""
        _memory.judge_tokenizing((text,), self.bytes_per_character)
        with self._failures():
            return list(self._encode(text).ids)

    @contextlib.contextmanager
    def _failures(self) -> Iterator[None]:
        """The library's failures to encode named with the tokenizer's
        source: its exceptions and its panics, not MemoryError or Ctrl-C."""
        try:
            yield
        except MemoryError:
            raise
        except BaseException as e:
            if not isinstance(e, Exception) and not _is_panic(e):
                raise
            raise tokenizer_failed(self.source, e) from e


def _truncate_1x(tokenizer: Any, max_length: int) -> None:
    import tokenizers

    tokenizer.truncation = tokenizers.Truncation(max_length)
    tokenizer.padding = None


def _is_panic(error: BaseException) -> bool:
    """The library's Rust panic (pyo3's PanicException, a BaseException so
    that `except Exception` misses it): what a malformed part of a
    tokenizer.json, e.g. a char map cut short, gives at encode time."""
    return type(error).__name__ == "PanicException"


def tokenizer_failed(source: str, error: BaseException) -> ValueError:
    """The library's own failure to encode (a plain Exception on 0.x, whose
    text names neither the tokenizer nor the file) as a ValueError that does."""
    return ValueError(f"the tokenizer from {source} cannot encode the texts: {error}")
