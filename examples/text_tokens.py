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


def load_encoder(tokenizer_json: Path | str) -> Callable[[str], list[int]]:
    """A function from text to its token IDs, without padding, truncation or special tokens."""
    tokenizer = Tokenizer.from_file(str(tokenizer_json))
    if hasattr(tokenizer, "compile"):
        # tokenizers 1.x encodes with a compiled copy; padding and truncation
        # are passed per call.
        compiled = tokenizer.compile()
        return lambda text: list(
            compiled.encode(text, add_special_tokens=False, padding=None, truncation=None).ids
        )
    legacy: Any = tokenizer  # tokenizers 0.x: the tokenizer itself encodes
    legacy.no_padding()
    legacy.no_truncation()
    return lambda text: list(legacy.encode(text, add_special_tokens=False).ids)
