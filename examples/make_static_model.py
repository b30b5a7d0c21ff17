"""Turns a BERT-family sentence checkpoint into a static embedding model: the
quick route, and the weaker one.

The static model is the checkpoint's input token embedding matrix (one row per
token of its vocabulary) saved alone as model.safetensors, with the
checkpoint's tokenizer.json beside it. It takes seconds, but those rows are
what the transformer starts from, not what it computes: for vectors that
follow the sentence model closely, distil it instead (`corvanet distill
CHECKPOINT OUT_DIR`, see docs/distill.md), which measured about half again as
good on retrieval and pair similarity. The checkpoint is a folder or a
Hugging Face hub name, downloaded with huggingface_hub into its cache; by
default sentence-transformers/all-MiniLM-L6-v2.

    python examples/make_static_model.py OUT_DIR [--dtype F32|F16|BF16] [--checkpoint DIR_OR_NAME]
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
from pathlib import Path

import numpy as np
from safetensors import safe_open
from safetensors.numpy import save_file

DEFAULT_CHECKPOINT = "sentence-transformers/all-MiniLM-L6-v2"
WEIGHTS_FILE = "model.safetensors"
TOKENIZER_FILE = "tokenizer.json"
# BERT checkpoints name the input embedding "embeddings.word_embeddings.weight",
# sometimes under a prefix such as "bert.".
WORD_EMBEDDINGS_SUFFIX = "embeddings.word_embeddings.weight"
OUTPUT_TENSOR = "embeddings"
DTYPES = ("F32", "F16", "BF16")


def checkpoint_folder(source: str | os.PathLike[str] = DEFAULT_CHECKPOINT,
                      cache_dir: str | os.PathLike[str] | None = None) -> Path:
    """The folder of a checkpoint: source itself when it is a folder, else
    a Hugging Face hub name, whose weights and tokenizer (nothing else) are
    downloaded into the hub's cache (or cache_dir) and found there."""
    if os.path.isdir(source):
        return Path(source)
    try:
        from huggingface_hub import snapshot_download
    except ImportError:
        raise FileNotFoundError(f"{source} is not a folder here, and downloading it from the Hugging Face hub "
                                f"needs huggingface_hub: pip install huggingface_hub") from None
    folder = Path(snapshot_download(str(source), cache_dir=cache_dir,
                                    allow_patterns=[WEIGHTS_FILE, TOKENIZER_FILE, "config.json"]))
    if not (folder / WEIGHTS_FILE).is_file() or not (folder / TOKENIZER_FILE).is_file():
        raise FileNotFoundError(f"{source} holds no {WEIGHTS_FILE} and {TOKENIZER_FILE} side by side")
    return folder


def word_embedding_name(names: list[str]) -> str:
    matches = [n for n in names if n == WORD_EMBEDDINGS_SUFFIX or n.endswith("." + WORD_EMBEDDINGS_SUFFIX)]
    if len(matches) != 1:
        raise ValueError(f"expected one tensor named *{WORD_EMBEDDINGS_SUFFIX}, found {matches or 'none'}")
    return matches[0]


def convert(table: np.ndarray, dtype: str) -> np.ndarray:
    """The table in the stored element type; both narrowings round to nearest, ties to even."""
    table = np.ascontiguousarray(table, dtype=np.float32)
    if dtype == "F32":
        return table
    if dtype == "F16":
        return table.astype(np.float16)
    if dtype == "BF16":
        import ml_dtypes  # only this element type needs it

        return table.astype(ml_dtypes.bfloat16)
    raise ValueError(f"unknown dtype {dtype!r}; choose one of {', '.join(DTYPES)}")


def make_static_model(checkpoint: Path | str, out_dir: Path | str, dtype: str = "F32") -> Path:
    """Writes out_dir/model.safetensors and out_dir/tokenizer.json; returns out_dir.

    model.safetensors is written last and moved into place whole, so a folder
    that has it is complete even after an interrupted run.
    """
    checkpoint, out_dir = Path(checkpoint), Path(out_dir)
    if dtype not in DTYPES:
        raise ValueError(f"unknown dtype {dtype!r}; choose one of {', '.join(DTYPES)}")
    with safe_open(checkpoint / WEIGHTS_FILE, framework="np") as f:
        name = word_embedding_name(list(f.keys()))
        table = f.get_tensor(name)
    if table.ndim != 2:
        raise ValueError(f"{name} has shape {table.shape}, expected rows x width")
    stored = convert(table, dtype)

    out_dir.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(checkpoint / TOKENIZER_FILE, out_dir / TOKENIZER_FILE)
    partial = out_dir / (WEIGHTS_FILE + ".partial")
    save_file({OUTPUT_TENSOR: stored}, str(partial), metadata={"source": name})
    os.replace(partial, out_dir / WEIGHTS_FILE)
    return out_dir


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out_dir", type=Path, help="folder to write the static model into")
    parser.add_argument("--dtype", choices=DTYPES, default="F32", help="stored element type (default F32)")
    parser.add_argument(
        "--checkpoint", default=DEFAULT_CHECKPOINT,
        help=f"checkpoint folder or Hugging Face hub name (default: {DEFAULT_CHECKPOINT})"
    )
    args = parser.parse_args(argv)
    try:
        checkpoint = checkpoint_folder(args.checkpoint)
        out = make_static_model(checkpoint, args.out_dir, args.dtype)
    except (OSError, ValueError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    size = (out / WEIGHTS_FILE).stat().st_size
    print(f"wrote {out / WEIGHTS_FILE} ({args.dtype}, {size / 1e6:.1f} MB) and {TOKENIZER_FILE}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
