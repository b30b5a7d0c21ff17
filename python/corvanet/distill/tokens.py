"""corvanet/distill/tokens.py: the static model's tokenizer: the teacher's,
with no special tokens added, no truncation and no padding, so that every
reader of the model folder (corvanet.TextModel, or a program that feeds
corvanet_py token IDs itself) gives a text its own tokens, all of them."""

from __future__ import annotations

import json
from typing import Any


def static_tokenizer_json(teacher_json: str, *, lowercase: bool = False) -> str:
    """The teacher's tokenizer.json text made plain as above. With
    lowercase, a Lowercase step is put before the teacher's normaliser (for
    checkpoints whose tokenizer config asks for lowercasing that their
    tokenizer.json does not do)."""
    config: dict[str, Any] = json.loads(teacher_json)
    config["truncation"] = None
    config["padding"] = None
    config["post_processor"] = None
    if lowercase:
        normalizer = config.get("normalizer")
        steps = [{"type": "Lowercase"}] + ([normalizer] if normalizer else [])
        config["normalizer"] = {"type": "Sequence", "normalizers": steps}
    return json.dumps(config, ensure_ascii=False)


class PlainEncoder:
    """Encodes texts with a tokenizer.json text exactly as TextModel does."""

    def __init__(self, tokenizer_json: str) -> None:
        from corvanet.distill.checkpoint import require_module
        from corvanet.text_model import _Tokenizer

        tokenizers = require_module("tokenizers")
        self._tokenizer = _Tokenizer(tokenizers.Tokenizer.from_str(tokenizer_json), "the static model's tokenizer.json")

    def encode_batch(self, texts: list[str]) -> list[list[int]]:
        return self._tokenizer.encode_batch(texts)
