"""Tiny random sentence encoders of the families beside BERT, written to a
folder as they are found on disk, each with the tokenizer its hub models
bring: RoBERTa (byte-level BPE), XLM-RoBERTa (SentencePiece Unigram) and
MPNet (WordPiece between <s> and </s>), with their tensor names, their
positions counted after the padding index and, for MPNet, the relative
position bias."""

from __future__ import annotations

import json
import math
from pathlib import Path

import numpy as np
from safetensors.numpy import save_file

from tiny_bert import WORDS, bert_config, random_weights, write_sentence_modules

SPECIALS = ["<s>", "<pad>", "</s>", "<unk>"]
CLS, PAD, SEP, UNK = range(4)
FAMILIES = ("roberta", "xlm-roberta", "mpnet")
MPNET_RENAMES = (("attention.self.query.", "attention.attn.q."), ("attention.self.key.", "attention.attn.k."),
                 ("attention.self.value.", "attention.attn.v."), ("attention.output.dense.", "attention.attn.o."),
                 ("attention.output.LayerNorm.", "attention.LayerNorm."))


def _added(vocab: list[str], tokens: list[str]) -> list[dict]:
    return [{"id": vocab.index(t), "content": t, "single_word": False, "lstrip": t == "<mask>", "rstrip": False,
             "normalized": False, "special": True} for t in tokens]


def _template(vocab: list[str]) -> dict:
    def special(token: str) -> dict:
        return {"SpecialToken": {"id": token, "type_id": 0}}

    return {"type": "TemplateProcessing",
            "single": [special("<s>"), {"Sequence": {"id": "A", "type_id": 0}}, special("</s>")],
            "pair": [special("<s>"), {"Sequence": {"id": "A", "type_id": 0}}, special("</s>"), special("</s>"),
                     {"Sequence": {"id": "B", "type_id": 0}}, special("</s>")],
            "special_tokens": {t: {"id": t, "ids": [vocab.index(t)], "tokens": [t]} for t in ("<s>", "</s>")}}


def _byte_chars() -> list[str]:
    """The 256 characters byte-level BPE spells bytes with (printable bytes
    as themselves, the others shifted above 255)."""
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    chars, extra = {}, 0
    for b in range(256):
        if b in keep:
            chars[b] = chr(b)
        else:
            chars[b] = chr(256 + extra)
            extra += 1
    return [chars[b] for b in range(256)]


def byte_level_bpe_json() -> tuple[dict, int]:
    """A RoBERTa tokenizer.json: byte-level pre-tokenizer, BPE with merges
    that spell a few words whole, RoBERTa's post-processor; and its vocabulary size."""
    vocab = SPECIALS + _byte_chars()
    merges: list[str] = []
    for word in ["the", "cat", "sat", "on", "mat", "dog", "hello", "world", "red", "blue"]:
        for spelled in (word, "Ġ" + word):
            pieces = list(spelled)
            while len(pieces) > 1:
                merged = pieces[0] + pieces[1]
                if f"{pieces[0]} {pieces[1]}" not in merges:
                    merges.append(f"{pieces[0]} {pieces[1]}")
                if merged not in vocab:
                    vocab.append(merged)
                pieces = [merged] + pieces[2:]
    vocab.append("<mask>")
    config = {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": _added(vocab, SPECIALS + ["<mask>"]),
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": {"type": "RobertaProcessing", "sep": ["</s>", SEP], "cls": ["<s>", CLS],
                           "trim_offsets": True, "add_prefix_space": False},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                  "vocab": {t: i for i, t in enumerate(vocab)}, "merges": merges},
    }
    return config, len(vocab)


def unigram_json() -> tuple[dict, int]:
    """An XLM-RoBERTa tokenizer.json: whitespace split and Metaspace, a
    Unigram model over pieces of several scripts (accented Latin, Cyrillic,
    CJK), unknown characters to <unk>; and its vocabulary size."""
    pieces = ["▁", "▁the", "▁cat", "▁sat", "▁on", "▁mat", "▁le", "▁chat", "▁der", "▁katze", "▁кот", "▁сидит",
              "中", "文", "é", "è", "ü", "s", "ing", "ed", ",", ".", "!", "?", "▁hello", "▁world", "▁é"]
    pieces += [chr(c) for c in range(ord("a"), ord("z") + 1)] + ["к", "о", "т"]
    vocab = SPECIALS + pieces
    rng = np.random.default_rng(7)
    scores = [[t, 0.0] for t in SPECIALS]
    scores += [[t, float(-2 - len(t) * 0.1 - rng.random())] for t in pieces]
    vocab.append("<mask>")
    scores.append(["<mask>", 0.0])
    config = {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": _added(vocab, SPECIALS + ["<mask>"]),
        "normalizer": {"type": "NFKC"},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "WhitespaceSplit"}, {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always",
                                          "split": True}]},
        "post_processor": _template(vocab),
        "decoder": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True},
        "model": {"type": "Unigram", "unk_id": UNK, "vocab": scores, "byte_fallback": False},
    }
    return config, len(vocab)


def mpnet_wordpiece_json() -> tuple[dict, int]:
    """An MPNet tokenizer.json: BERT's lowercasing WordPiece, with <s> and
    </s> around a text (RoBERTa's post-processor); and its vocabulary size."""
    vocab = SPECIALS + ["[UNK]"] + WORDS + ["<mask>"]
    config = {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": _added(vocab, SPECIALS + ["[UNK]", "<mask>"]),
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {"type": "RobertaProcessing", "sep": ["</s>", SEP], "cls": ["<s>", CLS],
                           "trim_offsets": True, "add_prefix_space": False},
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": {t: i for i, t in enumerate(vocab)}},
    }
    return config, len(vocab)


TOKENIZERS = {"roberta": byte_level_bpe_json, "xlm-roberta": unigram_json, "mpnet": mpnet_wordpiece_json}


def family_weights(family: str, *, hidden: int, layers: int, heads: int, intermediate: int, vocab_size: int,
                   max_positions: int, buckets: int, seed: int, prefix: str) -> dict[str, np.ndarray]:
    """BERT's random tensors, named and shaped as the family stores them."""
    tensors = random_weights(hidden=hidden, layers=layers, intermediate=intermediate, vocab_size=vocab_size,
                             max_positions=max_positions, seed=seed)
    if family == "mpnet":
        del tensors["embeddings.token_type_embeddings.weight"]
        renamed = {}
        for name, array in tensors.items():
            for bert_piece, own in MPNET_RENAMES:
                name = name.replace(bert_piece, own)
            renamed[name] = array
        tensors = renamed
        # A bias of the scale of the scores themselves, so that a wrong
        # bucket or a missing bias shows.
        rng = np.random.default_rng(seed + 100)
        tensors["encoder.relative_attention_bias.weight"] = rng.standard_normal((buckets, heads)).astype(np.float32)
    else:
        tensors["embeddings.token_type_embeddings.weight"] = tensors["embeddings.token_type_embeddings.weight"][:1]
    return {prefix + name: array for name, array in tensors.items()}


def write_tiny_family(directory: str | Path, family: str, *, hidden: int = 32, layers: int = 2, heads: int = 4,
                      intermediate: int = 64, pooling: str = "mean", normalize: bool = True, seed: int = 0,
                      max_length: int = 24, max_positions: int | None = None, buckets: int = 32,
                      prefix: str = "", plain: bool = False) -> Path:
    """directory as a random sentence encoder of `family` (roberta,
    xlm-roberta, mpnet); positions count after the padding index (1), so
    max_positions defaults to max_length + 2. Returns the directory."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    tokenizer, vocab_size = TOKENIZERS[family]()
    max_positions = max_length + PAD + 1 if max_positions is None else max_positions
    save_file(family_weights(family, hidden=hidden, layers=layers, heads=heads, intermediate=intermediate,
                             vocab_size=vocab_size, max_positions=max_positions, buckets=buckets, seed=seed,
                             prefix=prefix), str(directory / "model.safetensors"), metadata={"format": "pt"})
    config = bert_config(hidden=hidden, layers=layers, heads=heads, intermediate=intermediate,
                         vocab_size=vocab_size, max_positions=max_positions)
    config.update(model_type=family, pad_token_id=PAD, bos_token_id=CLS, eos_token_id=SEP, layer_norm_eps=1e-5,
                  architectures=[{"roberta": "RobertaModel", "xlm-roberta": "XLMRobertaModel",
                                  "mpnet": "MPNetModel"}[family]])
    if family == "mpnet":
        del config["type_vocab_size"], config["position_embedding_type"]
        config["relative_attention_num_buckets"] = buckets
    else:
        config["type_vocab_size"] = 1
    (directory / "config.json").write_text(json.dumps(config, indent=2), encoding="utf-8")
    (directory / "tokenizer.json").write_text(json.dumps(tokenizer, ensure_ascii=False), encoding="utf-8")
    if plain:
        return directory
    return write_sentence_modules(directory, hidden=hidden, pooling=pooling, normalize=normalize,
                                  max_length=max_length)


def long_text(words: int) -> str:
    """A text of about `words` tokens in every tiny tokenizer above."""
    return " ".join(["the cat sat on the mat"] * math.ceil(words / 6))
