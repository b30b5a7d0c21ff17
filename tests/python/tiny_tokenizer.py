"""A small BERT-style tokenizer.json, written as JSON so that tokenizers 0.x
and 1.x read the same file, with a random table of one row per token."""

from __future__ import annotations

import copy
import json
from pathlib import Path

import numpy as np
from safetensors.numpy import save_file

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]"]
WORDS = ["hello", "world", "a", "text", "second", "the", "cat", "##s", "##ing", "sleep", ",", ".", "!", "é", "e",
         "中", "ab", "##c", "x", "y"]
VOCAB = {token: i for i, token in enumerate(SPECIALS + WORDS)}

BERT = {
    "version": "1.0",
    # Both on, as a transformer's tokenizer.json often has them: TextModel must turn them off.
    "truncation": {"max_length": 3, "strategy": "LongestFirst", "stride": 0},
    "padding": {"strategy": {"Fixed": 8}, "direction": "Right", "pad_to_multiple_of": None, "pad_id": 0,
                "pad_type_id": 0, "pad_token": "[PAD]"},
    "added_tokens": [
        {"id": VOCAB[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False, "normalized": False,
         "special": True}
        for t in SPECIALS
    ],
    "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True, "strip_accents": None,
                   "lowercase": True},
    "pre_tokenizer": {"type": "BertPreTokenizer"},
    "post_processor": {
        "type": "TemplateProcessing",
        "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                   {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
        "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                 {"SpecialToken": {"id": "[SEP]", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}},
                 {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
        "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]},
                           "[SEP]": {"id": "[SEP]", "ids": [3], "tokens": ["[SEP]"]}},
    },
    "decoder": None,
    "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
              "max_input_chars_per_word": 12, "vocab": VOCAB},
}


def bert_config() -> dict:
    return copy.deepcopy(BERT)


def write_model_dir(directory: Path, config: dict | None = None, rows: int | None = None, seed: int = 3,
                    dtype=np.float32) -> Path:
    """directory with model.safetensors (random rows, one per token unless
    rows says otherwise) and tokenizer.json (config, the BERT one by default)."""
    config = bert_config() if config is None else config
    directory.mkdir(parents=True, exist_ok=True)
    count = len(config["model"]["vocab"]) if rows is None else rows
    table = np.random.default_rng(seed).standard_normal((count, 6)).astype(dtype)
    save_file({"embeddings": table}, str(directory / "model.safetensors"))
    (directory / "tokenizer.json").write_text(json.dumps(config), encoding="utf-8")
    return directory


def reference_encoder(tokenizer_json: Path):
    """text -> the tokenizer's own IDs, one text per call, padding,
    truncation and special tokens off: what TextModel must reproduce,
    without any of its code."""
    import tokenizers

    tokenizer = tokenizers.Tokenizer.from_file(str(tokenizer_json))
    if hasattr(tokenizer, "compile"):
        compiled = tokenizer.compile()
        return lambda text: list(compiled.encode(text, add_special_tokens=False, padding=None, truncation=None).ids)
    tokenizer.no_padding()
    tokenizer.no_truncation()
    return lambda text: list(tokenizer.encode(text, add_special_tokens=False).ids)
