"""Text to token IDs, ready for pooling: a thin layer over corvanet.TextModel.

TextModel runs the model's own tokenizer without padding, truncation or
special tokens (a transformer's tokenizer.json usually pads every text to a
fixed length and adds [CLS] and [SEP], whose rows would pull all embeddings
towards one another), on tokenizers 0.x and 1.x alike. These helpers give
the IDs for code that pools them itself, such as corvanet_py.
"""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path

import corvanet


def _model(tokenizer_json: Path | str) -> corvanet.TextModel:
    path = Path(tokenizer_json)
    return corvanet.TextModel(path.parent, tokenizer=path)


def load_batch_encoder(tokenizer_json: Path | str) -> Callable[[list[str]], list[list[int]]]:
    """texts -> the token IDs of each, for the model folder that holds tokenizer_json."""
    model = _model(tokenizer_json)

    def encode(texts: list[str]) -> list[list[int]]:
        ids, offsets = model.tokenize(texts)
        return [ids[offsets[i]:offsets[i + 1]].tolist() for i in range(len(texts))]

    return encode


def load_encoder(tokenizer_json: Path | str) -> Callable[[str], list[int]]:
    """text -> its token IDs; the same IDs as load_batch_encoder gives."""
    encode = load_batch_encoder(tokenizer_json)
    return lambda text: encode([text])[0]
