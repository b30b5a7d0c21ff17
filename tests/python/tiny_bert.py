"""A tiny random BERT sentence encoder written to a folder as one is found on
disk: model.safetensors (the safetensors library), config.json, a WordPiece
tokenizer.json, and the sentence-encoder files (modules.json,
1_Pooling/config.json, sentence_bert_config.json) unless plain."""

from __future__ import annotations

import json
from collections.abc import Sequence
from pathlib import Path

import numpy as np
from safetensors.numpy import save_file
from tiny_tokenizer import bert_pipeline

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
WORDS = ["the", "a", "cat", "dog", "sat", "on", "mat", "hello", "world", "text", "second", "sleep", "fast", "slow",
         "red", "blue", "green", "one", "two", "three", "is", "was", "and", "or", "not", ",", ".", "!", "?",
         "##s", "##ing", "##ed", "##er", "##ly", "é", "中"] + [chr(c) for c in range(ord("b"), ord("z") + 1)]
VOCAB = SPECIALS + WORDS


def tokenizer_json(vocab: Sequence[str]) -> dict:
    """A BERT WordPiece tokenizer.json (lowercasing, [CLS] text [SEP]) with
    truncation and padding switched on, as a checkpoint's often are: the
    teacher must set its own."""
    ids = {token: i for i, token in enumerate(vocab)}
    specials = [t for t in SPECIALS if t in ids]
    return {
        "version": "1.0",
        "truncation": {"max_length": 7, "strategy": "LongestFirst", "stride": 0},
        "padding": {"strategy": {"Fixed": 16}, "direction": "Right", "pad_to_multiple_of": None, "pad_id": 0,
                    "pad_type_id": 0, "pad_token": "[PAD]"},
        "added_tokens": [
            {"id": ids[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True}
            for t in specials
        ],
        **bert_pipeline(ids["[CLS]"], ids["[SEP]"]),
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": ids},
    }


def bert_config(*, hidden: int, layers: int, heads: int, intermediate: int, vocab_size: int,
                max_positions: int) -> dict:
    return {
        "architectures": ["BertModel"], "model_type": "bert", "hidden_act": "gelu",
        "hidden_size": hidden, "num_hidden_layers": layers, "num_attention_heads": heads,
        "intermediate_size": intermediate, "vocab_size": vocab_size, "max_position_embeddings": max_positions,
        "type_vocab_size": 2, "layer_norm_eps": 1e-12, "pad_token_id": 0, "position_embedding_type": "absolute",
    }


def random_weights(*, hidden: int, layers: int, intermediate: int, vocab_size: int, max_positions: int,
                   seed: int, prefix: str = "") -> dict[str, np.ndarray]:
    """BERT tensors of a trained model's scale: weights ~ N(0, 0.05), LayerNorm
    gains near 1, so that activations stay in a realistic range."""
    rng = np.random.default_rng(seed)

    def normal(*shape: int, scale: float = 0.05) -> np.ndarray:
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    def norm(name: str) -> dict[str, np.ndarray]:
        return {name + ".weight": (1 + normal(hidden, scale=0.1)), name + ".bias": normal(hidden, scale=0.1)}

    tensors = {
        "embeddings.word_embeddings.weight": normal(vocab_size, hidden, scale=1.0),
        "embeddings.position_embeddings.weight": normal(max_positions, hidden, scale=0.5),
        "embeddings.token_type_embeddings.weight": normal(2, hidden, scale=0.5),
        **norm("embeddings.LayerNorm"),
        "embeddings.position_ids": np.arange(max_positions, dtype=np.int64)[None, :],
        "pooler.dense.weight": normal(hidden, hidden), "pooler.dense.bias": normal(hidden),
    }
    for n in range(layers):
        layer = f"encoder.layer.{n}."
        for part in ("query", "key", "value"):
            # Larger query and key weights give peaked attention, which a
            # wrong mask or softmax shows more clearly.
            scale = 0.3 if part != "value" else 0.2
            tensors[layer + f"attention.self.{part}.weight"] = normal(hidden, hidden, scale=scale)
            tensors[layer + f"attention.self.{part}.bias"] = normal(hidden, scale=0.1)
        tensors[layer + "attention.output.dense.weight"] = normal(hidden, hidden, scale=0.2)
        tensors[layer + "attention.output.dense.bias"] = normal(hidden, scale=0.1)
        tensors.update(norm(layer + "attention.output.LayerNorm"))
        tensors[layer + "intermediate.dense.weight"] = normal(intermediate, hidden, scale=0.3)
        tensors[layer + "intermediate.dense.bias"] = normal(intermediate, scale=0.5)
        tensors[layer + "output.dense.weight"] = normal(hidden, intermediate, scale=0.2)
        tensors[layer + "output.dense.bias"] = normal(hidden, scale=0.1)
        tensors.update(norm(layer + "output.LayerNorm"))
    return {prefix + name: array for name, array in tensors.items()}


def write_tiny_bert(directory: str | Path, *, hidden: int = 32, layers: int = 2, heads: int = 4,
                    intermediate: int = 64, vocab: Sequence[str] = VOCAB, pooling: str = "mean",
                    normalize: bool = True, seed: int = 0, plain: bool = False, max_length: int = 24,
                    max_positions: int = 40, prefix: str = "") -> Path:
    """directory as a random BERT sentence encoder: pooling "mean" or
    "cls", a Normalize module or not; plain writes a bare BERT folder
    (no modules.json, no pooling or max length files). Tensor names carry
    prefix (such as "bert."). Returns the directory."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    vocab = list(vocab)
    save_file(random_weights(hidden=hidden, layers=layers, intermediate=intermediate, vocab_size=len(vocab),
                             max_positions=max_positions, seed=seed, prefix=prefix),
              str(directory / "model.safetensors"), metadata={"format": "pt"})
    config = bert_config(hidden=hidden, layers=layers, heads=heads, intermediate=intermediate,
                         vocab_size=len(vocab), max_positions=max_positions)
    (directory / "config.json").write_text(json.dumps(config, indent=2), encoding="utf-8")
    (directory / "tokenizer.json").write_text(json.dumps(tokenizer_json(vocab)), encoding="utf-8")
    if plain:
        return directory
    return write_sentence_modules(directory, hidden=hidden, pooling=pooling, normalize=normalize,
                                  max_length=max_length)


def write_sentence_modules(directory: Path, *, hidden: int, pooling: str, normalize: bool, max_length: int) -> Path:
    """The sentence-transformers files beside a checkpoint: modules.json
    (transformer, pooling, and Normalize if asked), the pooling's config and
    sentence_bert_config.json."""
    modules = [
        {"idx": 0, "name": "0", "path": "", "type": "sentence_transformers.models.Transformer"},
        {"idx": 1, "name": "1", "path": "1_Pooling", "type": "sentence_transformers.models.Pooling"},
    ]
    if normalize:
        modules.append({"idx": 2, "name": "2", "path": "2_Normalize", "type": "sentence_transformers.models.Normalize"})
    (directory / "modules.json").write_text(json.dumps(modules, indent=2), encoding="utf-8")
    (directory / "1_Pooling").mkdir(exist_ok=True)
    (directory / "1_Pooling" / "config.json").write_text(json.dumps({
        "word_embedding_dimension": hidden,
        "pooling_mode_cls_token": pooling == "cls",
        "pooling_mode_mean_tokens": pooling == "mean",
        "pooling_mode_max_tokens": pooling == "max",
        "pooling_mode_mean_sqrt_len_tokens": False,
    }, indent=2), encoding="utf-8")
    (directory / "sentence_bert_config.json").write_text(
        json.dumps({"max_seq_length": max_length, "do_lower_case": False}), encoding="utf-8")
    return directory
