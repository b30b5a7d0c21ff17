"""Text to token IDs with the `tokenizers` library, ready for pooling.

A tokenizer.json written for a transformer usually pads every text to a fixed
length and adds [CLS] and [SEP]. Pooled by a static model, the pad rows and
the two special rows would be averaged into every sentence and pull all
embeddings towards one another, so the encoder made here adds neither and
does not truncate either.
"""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path
from typing import Any

from tokenizers import Tokenizer


def _configured(tokenizer_json: Path | str) -> tuple[Any, bool]:
    """The object that encodes, and whether it is a tokenizers 1.x compiled copy."""
    tokenizer = Tokenizer.from_file(str(tokenizer_json))
    if hasattr(tokenizer, "compile"):
        # tokenizers 1.x encodes with a compiled copy; padding and truncation
        # are passed per call.
        return tokenizer.compile(), True
    legacy: Any = tokenizer  # tokenizers 0.x: the tokenizer itself encodes
    legacy.no_padding()
    legacy.no_truncation()
    return legacy, False


def load_encoder(tokenizer_json: Path | str) -> Callable[[str], list[int]]:
    """A function from text to its token IDs, without padding, truncation or special tokens."""
    encoder, compiled = _configured(tokenizer_json)
    if compiled:
        return lambda text: list(encoder.encode(text, add_special_tokens=False, padding=None, truncation=None).ids)
    return lambda text: list(encoder.encode(text, add_special_tokens=False).ids)


def load_batch_encoder(tokenizer_json: Path | str) -> Callable[[list[str]], list[list[int]]]:
    """The same encoding for a list of texts at once; each result matches load_encoder's."""
    encoder, compiled = _configured(tokenizer_json)
    if compiled:
        return lambda texts: [
            list(encoder.encode(text, add_special_tokens=False, padding=None, truncation=None).ids) for text in texts
        ]
    return lambda texts: [e.ids for e in encoder.encode_batch(texts, add_special_tokens=False)]
