"""The model loaded once per machine for the workers of a local cluster: the
fork server that starts them imports this module, which loads the model
named in its environment, so each worker forked from it starts with the
table already in memory, its pages shared with the others until written.

The table is read into anonymous memory (the engine never maps the file),
so a model file cut or rewritten after the load changes nothing a worker
holds: no signal, no other vectors. A worker takes the preloaded model only
when the files' hash, taken by the server after its load, is the one the
client took for the run; otherwise it loads its own, as it would without
this module."""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any

ENVIRONMENT = "CORVANET_PRELOAD_MODEL"

_loaded: tuple[str, bool, str, Any] | None = None  # (model_dir, normalize, sha256, TextModel)


def _load_from_environment() -> None:
    global _loaded
    wanted = os.environ.get(ENVIRONMENT)
    if not wanted:
        return
    try:
        named = json.loads(wanted)
        model_dir, normalize = str(named["model_dir"]), bool(named["normalize"])
        # The forks must not inherit a tokenizer whose threads have started.
        os.environ["TOKENIZERS_PARALLELISM"] = "false"
        from .. import TextModel
        from .manifest import model_sha256

        model = TextModel(model_dir, normalize=normalize)
        _loaded = (model_dir, normalize, model_sha256(Path(model_dir)), model)
    except Exception:
        _loaded = None  # the workers load their own and report what is wrong


def take(model_dir: str, normalize: bool, sha256: str | None) -> Any:
    """The preloaded model if it is this model, with these files; else None."""
    if _loaded is None or sha256 is None:
        return None
    loaded_dir, loaded_normalize, loaded_sha, model = _loaded
    if (loaded_dir, loaded_normalize, loaded_sha) != (model_dir, normalize, sha256):
        return None
    return model


_load_from_environment()
