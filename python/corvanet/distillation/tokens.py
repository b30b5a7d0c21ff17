"""corvanet/distillation/tokens.py: the static model's tokenizer: the teacher's,
with no special tokens added, no truncation and no padding, so that every
reader of the model folder (corvanet.TextModel, or a program that feeds
corvanet_py token IDs itself) gives a text its own tokens, all of them."""

from __future__ import annotations

import json
from typing import Any

from corvanet import _extras, _tokenizer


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


class PlainEncoder(_tokenizer.Tokenizer):
    """Encodes texts with a tokenizer.json text exactly as TextModel does."""

    def __init__(self, tokenizer_json: str) -> None:
        tokenizers = _extras.require("tokenizers", "corvanet.distill", "distill")
        super().__init__(tokenizers.Tokenizer.from_str(tokenizer_json), "the static model's tokenizer.json")


def _kept_with_merge_parts(model: dict[str, Any], keep: set[int]) -> set[int]:
    """keep, plus for BPE every token a merge spelling a kept token starts
    from (and so on down), and every single character: BPE reaches a token
    only through its parts, and spells any text from the characters."""
    vocab: dict[str, int] = model["vocab"]
    parts: dict[str, list[tuple[str, str]]] = {}
    for merge in model.get("merges") or []:
        a, b = merge.split(" ", 1) if isinstance(merge, str) else merge
        parts.setdefault(a + b, []).append((a, b))
    found = set(keep) | {i for token, i in vocab.items() if len(token) == 1}
    names = {i: token for token, i in vocab.items()}
    stack = [names[i] for i in found if i in names]
    while stack:
        for a, b in parts.get(stack.pop(), ()):
            for piece in (a, b):
                if piece in vocab and vocab[piece] not in found:
                    found.add(vocab[piece])
                    stack.append(piece)
    return found


def vocabulary_subset(tokenizer_json: str, keep: Any) -> tuple[str, list[int]]:
    """(the tokenizer.json text with only the tokens of `keep` (token IDs),
    numbered anew in their old order, and the old ID of each new one).

    Added tokens (the special ones among them) and the unknown token are
    kept whatever `keep` says. A word whose tokens are all kept is split as
    before: WordPiece's longest match and Unigram's best split only ever
    pick kept tokens for it, and BPE keeps the tokens each kept one is
    merged from. Other models are refused by name."""
    config: dict[str, Any] = json.loads(tokenizer_json)
    model = config.get("model") or {}
    kind = model.get("type") or ("BPE" if "merges" in model else None)  # BPE files may leave the type out
    added = {t["id"] for t in config.get("added_tokens") or [] if isinstance(t.get("id"), int)}
    wanted = {int(i) for i in keep} | added

    def numbered(model_ids: set[int]) -> tuple[list[int], dict[int, int]]:
        # Added tokens outside the model's vocabulary come after it, as before.
        old = sorted(model_ids | added)
        return old, {o: n for n, o in enumerate(old)}

    if kind == "WordPiece":
        vocab = model["vocab"]
        if model.get("unk_token") in vocab:
            wanted.add(vocab[model["unk_token"]])
        old, new_of = numbered({i for i in vocab.values() if i in wanted})
        model["vocab"] = {t: new_of[i] for t, i in sorted(vocab.items(), key=lambda item: item[1]) if i in new_of}
    elif kind == "Unigram":
        pieces = model["vocab"]
        if isinstance(model.get("unk_id"), int):
            wanted.add(model["unk_id"])
        old, new_of = numbered({i for i in range(len(pieces)) if i in wanted})
        model["vocab"] = [pieces[i] for i in old if i < len(pieces)]
        if isinstance(model.get("unk_id"), int):
            model["unk_id"] = new_of[model["unk_id"]]
    elif kind == "BPE":
        vocab = model["vocab"]
        if model.get("unk_token") in vocab:
            wanted.add(vocab[model["unk_token"]])
        wanted = _kept_with_merge_parts(model, wanted)
        old, new_of = numbered({i for i in vocab.values() if i in wanted})
        kept_names = {t for t, i in vocab.items() if i in new_of}
        model["vocab"] = {t: new_of[i] for t, i in sorted(vocab.items(), key=lambda item: item[1]) if i in new_of}
        merges = []
        for merge in model.get("merges") or []:
            a, b = merge.split(" ", 1) if isinstance(merge, str) else merge
            if a in kept_names and b in kept_names and a + b in kept_names:
                merges.append(merge)
        model["merges"] = merges
    else:
        raise ValueError(f"a {kind!r} tokenizer model cannot keep part of its vocabulary; "
                         "the teacher's tokenizer must be WordPiece, Unigram or BPE")
    for token in config.get("added_tokens") or []:
        token["id"] = new_of[token["id"]]
    return json.dumps(config, ensure_ascii=False), old
