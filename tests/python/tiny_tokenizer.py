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

def bert_pipeline(cls_id: int, sep_id: int) -> dict:
    """BERT's normalizer (lowercasing), pre-tokenizer and post-processor
    ([CLS] text [SEP]), as a tokenizer.json holds them."""
    return {
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
            "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [cls_id], "tokens": ["[CLS]"]},
                               "[SEP]": {"id": "[SEP]", "ids": [sep_id], "tokens": ["[SEP]"]}},
        },
    }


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
    **bert_pipeline(VOCAB["[CLS]"], VOCAB["[SEP]"]),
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



def ids_of(model, texts: list[str]) -> list[list[int]]:
    """Each text's IDs as TextModel.tokenize gives them."""
    ids, offsets = model.tokenize(texts)
    return [ids[offsets[i]:offsets[i + 1]].tolist() for i in range(len(texts))]


def served_exactly(model_dir: Path, texts: list[str]):
    """TextModel(model_dir), checked to be served by its word cache with the
    tokenizer's own IDs of texts on its first call and again once warm:
    (the model, the tokenizer's encoder, the IDs wanted)."""
    import corvanet

    reference = reference_encoder(model_dir / "tokenizer.json")
    want = [reference(t) for t in texts]
    model = corvanet.TextModel(model_dir)
    assert model._cache is not None
    for state in ("fresh", "warm"):
        got = ids_of(model, texts)
        bad = [(t, g, w) for t, g, w in zip(texts, got, want) if g != w]
        assert not bad, f"{state}: {len(bad)} texts differ, first {bad[0]!r}"
    return model, reference, want


# ---- a SentencePiece-style tokenizer: Precompiled normalizer, Metaspace, Unigram

def char_map(replacements: dict[str, str]) -> str:
    """A Precompiled normalizer's precompiled_charsmap (base64) for key ->
    replacement: a double-array trie of the keys' UTF-8 bytes, laid out
    greedily, then the replacements, each ended by a zero byte."""
    import base64
    import struct

    # The trie: node -> {byte: child}, and which nodes end a key.
    children: list[dict[int, int]] = [{}]
    value_of: dict[int, int] = {}
    texts = b""
    for key, replacement in replacements.items():
        node = 0
        for byte in key.encode():
            node = children[node].setdefault(byte, len(children))
            if node == len(children):
                children.append({})
        value_of[node] = len(texts)
        texts += replacement.encode() + b"\0"
    units: dict[int, int] = {1: 0, **{1 ^ x: 0 for x in children[0]}}  # the root's base and children's places
    base_of = {0: 1}
    pending = [0]
    while pending:
        node = pending.pop(0)
        base = base_of[node]
        for byte, child in sorted(children[node].items()):
            index = base ^ byte
            child_base = next(b for b in range(1, 1 << 20) if b not in units and all(
                (b ^ x) not in units for x in children[child]))
            for x in children[child]:
                units[child_base ^ x] = 0  # its children's places, kept from the others
            units[index] = ((index ^ child_base) << 10) | ((child in value_of) << 8) | byte
            units[child_base] = (value_of[child] | (1 << 31)) if child in value_of else 0
            base_of[child] = child_base
            pending.append(child)
    units[0] = base_of[0] << 10
    # Whole blocks of 256, as the library reads a node's every child place.
    array = [units.get(i, 0) for i in range((max(units) // 256 + 1) * 256)]
    blob = struct.pack("<I", 4 * len(array)) + struct.pack(f"<{len(array)}I", *array) + texts
    return base64.b64encode(blob).decode()


PIECES = ["<s>", "<pad>", "</s>", "<unk>", "\u2581", "\u2581a", "\u2581b", "\u2581hello", "\u2581world", "a", "b",
          "\u0301", "\u2581\u0301", "fi", "\u2581fi", "A", "\u2581A", "\u2581he", "llo", "x", "\u2581x", "\u4e2d"]
CHAR_MAP = {"\u00a0": " ", "\u2000": " ", "\u3000": " ", "\t": " ", "\n": " ", "\x0b": "", "\uff21": "A",
            "\u00b4": " \u0301", "\ufb01": "fi", "\u00ad": ""}

UNIGRAM = {
    "version": "1.0",
    "truncation": None,
    "padding": None,
    "added_tokens": [
        {"id": i, "content": t, "single_word": False, "lstrip": t == "<mask>", "rstrip": False, "normalized": False,
         "special": True}
        for i, t in [(0, "<s>"), (1, "<pad>"), (2, "</s>"), (3, "<unk>"), (len(PIECES), "<mask>")]
    ],
    "normalizer": {"type": "Precompiled", "precompiled_charsmap": char_map(CHAR_MAP)},
    "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
        {"type": "WhitespaceSplit"}, {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always",
                                      "split": True}]},
    "post_processor": None,
    "decoder": None,
    "model": {"type": "Unigram", "unk_id": 3,
              "vocab": [[p, 0.0 if i < 4 else -float(len(p)) - i / 100] for i, p in enumerate(PIECES)]},
}


def unigram_config() -> dict:
    return copy.deepcopy(UNIGRAM)


# ---- a byte-level BPE tokenizer, as RoBERTa's --------------------------------

def byte_alphabet() -> list[str]:
    """Byte-level BPE's character for each byte: the printable ones stand
    for themselves, the others for 256 and up, in order."""
    printable = [*range(33, 127), *range(161, 173), *range(174, 256)]
    others = iter(range(256, 512))
    return [chr(b) if b in printable else chr(next(others)) for b in range(256)]


BYTE_MERGES = [("\u0120", "a"), ("\u0120", "b"), ("h", "e"), ("l", "l"), ("he", "ll"), ("hell", "o"),
               ("\u0120", "hello"), ("\u0120", "\u0120"), ("\u010a", "\u010a"), ("'", "s"), ("\u0120", "<")]


def byte_level_config() -> dict:
    vocab = {t: i for i, t in enumerate(["<s>", "<pad>", "</s>", "<unk>"])}
    for c in byte_alphabet():
        vocab.setdefault(c, len(vocab))
    for a, b in BYTE_MERGES:
        vocab.setdefault(a + b, len(vocab))
    added = [{"id": vocab[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": True, "special": True} for t in ["<s>", "<pad>", "</s>", "<unk>"]]
    added.append({"id": len(vocab), "content": "<mask>", "single_word": False, "lstrip": True, "rstrip": False,
                  "normalized": True, "special": True})
    vocab["<mask>"] = len(vocab)
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": {"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0], "trim_offsets": True,
                           "add_prefix_space": False},
        "decoder": None,
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "vocab": vocab,
                  "merges": [f"{a} {b}" for a, b in BYTE_MERGES]},
    }
