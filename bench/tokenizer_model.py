"""A static model folder around a sentence encoder's tokenizer, for the
word cache's differential run (bench/text_differential.py) on tokenizers
that no distilled model here brings yet: the teacher's tokenizer.json made
plain as corvanet distill makes it (no special tokens added, no truncation,
no padding) and a seeded random table of one row per token.

    python bench/tokenizer_model.py TEACHER OUT_DIR [--width 64]

TEACHER is a folder or a Hugging Face hub name (downloaded with
huggingface_hub.snapshot_download, the tokenizer's files only).
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

import numpy as np
from safetensors.numpy import save_file

from corvanet.distillation import tokens


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("teacher")
    parser.add_argument("out_dir", type=Path)
    parser.add_argument("--width", type=int, default=64)
    args = parser.parse_args(argv)
    folder = Path(args.teacher)
    if not folder.is_dir():
        import huggingface_hub

        folder = Path(huggingface_hub.snapshot_download(args.teacher, allow_patterns=["tokenizer.json"]))
    teacher_json = (folder / "tokenizer.json").read_text(encoding="utf-8")
    static = tokens.static_tokenizer_json(teacher_json)
    config = json.loads(static)
    ids = [t["id"] for t in config.get("added_tokens") or []]
    vocab = config["model"]["vocab"]
    ids += list(vocab.values()) if isinstance(vocab, dict) else [len(vocab) - 1]
    rows = max(ids) + 1
    args.out_dir.mkdir(parents=True, exist_ok=False)
    table = np.random.default_rng(0).standard_normal((rows, args.width)).astype(np.float32)
    save_file({"embeddings": table}, str(args.out_dir / "model.safetensors"))
    (args.out_dir / "tokenizer.json").write_text(static, encoding="utf-8")
    print(f"{args.out_dir}: {rows:,} rows x {args.width}, the tokenizer of {args.teacher} "
          f"({config['model'].get('type', 'BPE')})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
