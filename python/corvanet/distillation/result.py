"""corvanet/distillation/result.py: the model folder a distillation writes:
model.safetensors (one row per token ID), tokenizer.json, the card
README.md and config.json, the manifest, written last.

The folder is built under a temporary name beside OUT_DIR, every file
flushed, then renamed into place; an OUT_DIR this command wrote before is
moved aside first and removed after. Anything else at OUT_DIR is refused:
it is the user's."""

from __future__ import annotations

import json
import os
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np

from corvanet import _extras, _memory, _model_folder
from corvanet.distillation.defaults import DTYPES

FORMAT = _model_folder.FORMAT
WEIGHTS_FILE = _model_folder.WEIGHTS_FILE
TOKENIZER_FILE = _model_folder.TOKENIZER_FILE
CONFIG_FILE = _model_folder.CONFIG_FILE
CARD_FILE = _model_folder.CARD_FILE
TENSOR = "embeddings"
FILES = _model_folder.FILES


def is_earlier_result(out_dir: Path) -> bool:
    """Whether out_dir is a folder this command wrote: its files and
    nothing else, config.json naming this format."""
    return _model_folder.is_ours(out_dir)


def check_out_dir(out_dir: Path) -> None:
    """Refuses an OUT_DIR that exists and is not an earlier result, naming it."""
    _model_folder.check_target(out_dir)


def stored(table: np.ndarray, dtype: str) -> np.ndarray:
    """The table as stored: F32, or F16 rounded to nearest, ties to even."""
    if dtype not in DTYPES:
        raise ValueError(f"dtype must be one of {', '.join(DTYPES)}, not {dtype!r}")
    table = np.ascontiguousarray(table, dtype=np.float32)
    if dtype == "F16":
        with np.errstate(over="ignore"):
            half = table.astype(np.float16)
        if not np.isfinite(half).all():
            raise ValueError("the table has values beyond F16's range; write it as F32")
        return half
    return table


def write_model(out_dir: Path, table: np.ndarray | list[np.ndarray], tokenizer_json: str, config: dict[str, Any], *,
                before_config: Callable[[Path], None] | None = None, tag: str | None = None) -> Path:
    """Writes the model folder at out_dir atomically (_model_folder.publish,
    its temporaries named by tag); returns out_dir.

    before_config(folder) runs when the table and tokenizer are written in
    the unfinished folder (a TextModel can load it) and may still add to
    config, which is written after it, after the card (README.md) made
    from it. A table handed over in a one-item list is taken out of it and
    let go once written, so that before_config runs without it in memory."""
    held = table if isinstance(table, list) else [table]
    save_file = _extras.require("safetensors.numpy", "corvanet.distill", "distill").save_file
    from corvanet.distillation.guards import finite_or_none
    from corvanet.distillation.writing import ordinary_mode, writing

    def fill(work: Path) -> None:
        with writing(work / WEIGHTS_FILE):
            save_file({TENSOR: held[-1]}, str(work / WEIGHTS_FILE), metadata={"format": FORMAT})
            # The library makes its file private (0600); the model is as
            # readable as any file the user makes.
            os.chmod(work / WEIGHTS_FILE, ordinary_mode())
        held.clear()
        _memory.release()
        with writing(work / TOKENIZER_FILE):
            (work / TOKENIZER_FILE).write_text(tokenizer_json, encoding="utf-8")
        if before_config is not None:
            before_config(work)
        # JSON has no NaN or infinity: a figure that is not a number is null.
        text = json.dumps(finite_or_none(config), indent=2, ensure_ascii=False, allow_nan=False) + "\n"
        with writing(work / CARD_FILE):
            (work / CARD_FILE).write_text(_model_folder.model_card(finite_or_none(config)), encoding="utf-8")
        with writing(work / CONFIG_FILE):
            (work / CONFIG_FILE).write_text(text, encoding="utf-8")

    return _model_folder.publish(out_dir, fill, tag=tag, guard=writing)
