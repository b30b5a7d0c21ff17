"""The real sentence encoder that some tests, the docs' blocks and the
benches need: sentence-transformers/all-MiniLM-L6-v2, downloaded by name
with huggingface_hub into a cache this checkout owns (build/hf-cache, laid
out as HF_HOME; CORVANET_HF_HOME names another), once. The HF_HUB_*
variables of the environment (timeouts, offline mode) apply as they are.

A test that needs it and cannot get it fails under CI=true, saying so, and
is skipped elsewhere, saying why (need_minilm)."""

from __future__ import annotations

import functools
import os
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
HF_HOME = Path(os.environ.get("CORVANET_HF_HOME") or ROOT / "build" / "hf-cache")
HUB_CACHE = HF_HOME / "hub"
MINILM = "sentence-transformers/all-MiniLM-L6-v2"
# What the tests read of a sentence encoder: the pipeline's JSON files, the
# weights and the tokenizer (not the ONNX and OpenVINO copies beside them).
FILES = ["*.json", "model.safetensors", "README.md", "vocab.txt"]


class HubUnavailable(Exception):
    """The model cannot be had here: no huggingface_hub, or the hub out of reach."""


def hub_env(env: dict[str, str] | None = None) -> dict[str, str]:
    """env (default os.environ) with the cache above as the hub's cache, for
    a child that downloads by name as a user's command would."""
    return {**(os.environ if env is None else env), "HF_HOME": str(HF_HOME), "HF_HUB_CACHE": str(HUB_CACHE)}


@functools.cache
def _download(name: str) -> Path | str:
    try:
        import huggingface_hub
    except ImportError:
        return "the huggingface_hub package is not installed (it is in the test extra)"
    try:
        return Path(huggingface_hub.snapshot_download(name, cache_dir=HUB_CACHE, allow_patterns=FILES))
    except Exception as e:  # any failure of the download is the reason to report
        cause = e.__cause__ or e.__context__
        detail = f"{type(e).__name__}: {e}" + (f" (caused by {type(cause).__name__}: {cause})" if cause else "")
        return " ".join(detail.split())[:600]


def download(name: str = MINILM) -> Path:
    """The model's folder in the cache; HubUnavailable saying why not."""
    found = _download(name)
    if isinstance(found, str):
        raise HubUnavailable(f"{name} cannot be downloaded from the Hugging Face hub into {HUB_CACHE}: {found}")
    return found


def on_ci() -> bool:
    return os.environ.get("CI", "").strip().lower() in ("1", "true", "yes")


def need_minilm() -> Path:
    """all-MiniLM-L6-v2's folder, for a test: fails under CI=true when the
    hub cannot be reached, skips elsewhere, saying why either way."""
    import pytest

    try:
        return download(MINILM)
    except HubUnavailable as e:
        if on_ci():
            pytest.fail(f"this test needs the real model from the Hugging Face hub, and CI=true: {e}", pytrace=False)
        pytest.skip(f"needs the real model from the Hugging Face hub: {e}")
