"""corvanet/_hub.py: where a model comes from. Every place that takes a
model (TextModel, corvanet embed, corvanet distill, corvanet evaluate
--teacher) takes a folder or a Hugging Face hub name, "org/name",
optionally "org/name@revision"; a name is downloaded with huggingface_hub
into its usual cache (HF_HOME, HF_HUB_CACHE, HF_HUB_OFFLINE and the other
HF_* variables are its own), only the files that the model's use needs.

A folder that exists wins over a name that looks the same. A folder inside
the hub's cache (models--org--name/snapshots/COMMIT) is known by its name
and commit as well.
"""

from __future__ import annotations

import dataclasses
import importlib
import json
import os
import re
from pathlib import Path
from typing import Any

from corvanet import _files

__all__ = ["HubError", "NotAStaticModel", "Source", "is_hub_name", "resolve"]

HUB_EXTRA = 'install the "hub" extra: pip install ".[hub]" from a checkout (or pip install huggingface_hub)'
# A repository id as the hub spells them: "org/name", each part of letters,
# digits, "-", "_" and ".", not starting with "." or "-".
_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]{0,95}/[A-Za-z0-9_][A-Za-z0-9_.-]{0,95}")
_REVISION = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_./-]{0,254}")
_SNAPSHOT = re.compile(r"models--([^/]+?)--([^/]+)")

# What each use reads. A teacher: the sentence-encoder pipeline's JSON files
# (modules.json, the Pooling module's config in its sub-folder), then the
# Transformer module's weights, config and tokenizer. A static model: its
# table, tokenizer, config and card.
TEACHER_FIRST = ["modules.json", "config.json", "config_sentence_transformers.json", "sentence_bert_config.json",
                 "tokenizer.json", "tokenizer_config.json", "special_tokens_map.json", "README.md", "*/config.json"]
TEACHER_MODEL_FILES = ["model.safetensors", "config.json", "tokenizer.json", "tokenizer_config.json",
                       "sentence_bert_config.json", "special_tokens_map.json"]
STATIC_FIRST = ["config.json", "modules.json"]
STATIC_FILES = ["model.safetensors", "tokenizer.json", "config.json", "README.md"]
# config.json of a model that corvanet distill wrote (and TextModel.save).
STATIC_FORMAT = "corvanet-distill/1"
# model_type values of transformer checkpoints (config.json): sentence
# encoders and the language models they are made from.
TRANSFORMER_FAMILIES = frozenset({
    "bert", "roberta", "xlm-roberta", "mpnet", "distilbert", "albert", "electra", "deberta", "deberta-v2",
    "camembert", "modernbert", "nomic_bert", "new", "t5", "mt5", "bart", "gpt2", "llama", "mistral", "qwen2",
    "qwen3", "gemma", "gemma2", "gemma3_text", "phi", "phi3", "xlnet", "longformer", "funnel", "layoutlm"})
MAX_JSON_BYTES = 16 * 2**20


class HubError(OSError):
    """A hub name that cannot be had: not on the hub, refused, or no network
    and not in the cache. The message is one line: which, and what to do."""


class NotAStaticModel(ValueError):
    """A sentence encoder (a transformer) where a static table was expected."""


@dataclasses.dataclass(frozen=True)
class Source:
    """A model's folder on this machine and where it came from: name is the
    hub name (or the folder as given), revision the commit of a hub model
    (None for a folder of unknown origin)."""

    path: Path
    name: str
    revision: str | None = None

    @property
    def from_hub(self) -> bool:
        return self.revision is not None

    def label(self) -> str:
        return f"{self.name}@{self.revision}" if self.revision else self.name


def split_name(text: str) -> tuple[str, str | None] | None:
    """(repository id, revision or None) when text is a hub name, else None."""
    name, at, revision = text.partition("@")
    if not _NAME.fullmatch(name) or ".." in name or name.endswith((".git", ".")):
        return None
    if at and not (_REVISION.fullmatch(revision) and ".." not in revision):
        return None
    return name, (revision if at else None)


def is_hub_name(text: Any) -> bool:
    return isinstance(text, str) and split_name(text) is not None


def snapshot_origin(folder: Path) -> tuple[str, str] | None:
    """(name, commit) of a folder that is a snapshot in the hub's cache."""
    parts = folder.resolve().parts if folder.exists() else folder.parts
    for i in range(len(parts) - 2):
        found = _SNAPSHOT.fullmatch(parts[i])
        if found and parts[i + 1] == "snapshots" and re.fullmatch(r"[0-9a-f]{40}", parts[i + 2]):
            return f"{found[1]}/{found[2]}", parts[i + 2]
    return None


def local_source(folder: str | os.PathLike[str]) -> Source:
    path = Path(folder)
    origin = snapshot_origin(path.absolute())
    if origin is not None:
        return Source(path=path, name=origin[0], revision=origin[1])
    return Source(path=path, name=os.fspath(folder))


def _revision(name: str, given: str | None, revision: str | None) -> str | None:
    if revision is not None and not isinstance(revision, str):
        raise TypeError(f"revision must be a str or None, not {type(revision).__name__}")
    if given is not None and revision is not None and given != revision:
        raise ValueError(f"{name}@{given} names revision {given!r}, and revision={revision!r} another; give one")
    return given if given is not None else revision


def resolve(source: Any, *, kind: str, revision: str | None = None,
            cache_dir: str | os.PathLike[str] | None = None) -> Source | None:
    """The Source of source (a folder or a hub name), for kind "static"
    (TextModel, corvanet embed) or "teacher" (distill, evaluate); None
    when source is neither an existing path nor a hub name (the caller's
    own message about a missing folder applies)."""
    if not isinstance(source, (str, os.PathLike)):
        return None
    text = os.fspath(source)
    if os.path.exists(text):
        if revision is not None:
            raise ValueError(f"{text} is a folder here; revision={revision!r} applies to hub names only")
        found = local_source(text)
        if kind == "static":
            refuse_sentence_encoder(found.path, found.name)
        return found
    parts = split_name(text) if isinstance(text, str) else None
    if parts is None:
        return None
    name, given = parts
    wanted = _revision(name, given, revision)
    hub = _require_hub(text)
    label = f"{name}@{wanted}" if wanted else name
    first = STATIC_FIRST if kind == "static" else TEACHER_FIRST
    folder = _download(hub, name, label, wanted, cache_dir, first)
    commit = folder.name if re.fullmatch(r"[0-9a-f]{40}", folder.name) else (wanted or "unknown")
    if kind == "static":
        refuse_sentence_encoder(folder, name)
        files = STATIC_FILES
    else:
        prefix = _transformer_folder(folder)
        files = [prefix + f for f in TEACHER_MODEL_FILES]
    # The rest at the commit just found, so that both downloads are one revision.
    folder = _download(hub, name, label, commit if commit != "unknown" else wanted, cache_dir, files)
    return Source(path=folder, name=name, revision=commit)


def _transformer_folder(folder: Path) -> str:
    """The sub-folder of the Transformer module ("" for the root), as
    modules.json lists it; the teacher's reader checks the rest."""
    try:
        listed = json.loads((folder / "modules.json").read_text(encoding="utf-8"))
        path = listed[0].get("path", "") if isinstance(listed, list) and listed and isinstance(listed[0], dict) else ""
    except (OSError, ValueError):
        return ""
    if not isinstance(path, str) or not path or path.startswith("/") or ".." in Path(path).parts:
        return ""
    return path.rstrip("/") + "/"


def _small_json(path: Path) -> Any:
    try:
        return json.loads(_files.read_bounded(path, MAX_JSON_BYTES, "JSON file"))
    except (ValueError, RecursionError):  # missing, not a regular file, too large, not JSON
        return None


def is_sentence_encoder(folder: Path) -> bool:
    """Whether folder holds a transformer checkpoint rather than a static
    table: a sentence-transformers pipeline that starts with a Transformer
    module (modules.json), or a config.json of a transformer family. Other
    folders are left to the table's own checks."""
    modules = _small_json(folder / "modules.json")
    if isinstance(modules, list) and modules and isinstance(modules[0], dict):
        kind = modules[0].get("type")
        if isinstance(kind, str) and kind.rsplit(".", 1)[-1] == "Transformer":
            return True
    config = _small_json(folder / "config.json")
    return (isinstance(config, dict) and config.get("format") != STATIC_FORMAT
            and config.get("model_type") in TRANSFORMER_FAMILIES)


def distill_line(name: str) -> str:
    out = re.sub(r"[^A-Za-z0-9_.-]+", "-", name.rstrip("/").rsplit("/", 1)[-1].partition("@")[0]) or "model"
    quoted = name if re.fullmatch(r"[A-Za-z0-9_./@:-]+", name) else repr(name)
    return f"corvanet distill {quoted} {out}-static"


def refuse_sentence_encoder(folder: Path, name: str) -> None:
    if is_sentence_encoder(folder):
        raise NotAStaticModel(
            f"{name} is a sentence encoder (a transformer), not a static model (a table of one row per token); "
            f"make a static model of it once with: {distill_line(name)}, then load that folder")


# ---- the download -------------------------------------------------------------


def _require_hub(text: str) -> Any:
    try:
        return importlib.import_module("huggingface_hub")
    except ImportError as e:
        raise ImportError(
            f"{text} is not a folder here, so it is a Hugging Face hub name, and downloading it needs the "
            f"'huggingface_hub' package: {HUB_EXTRA}; or give the folder of a model") from e


def _offline() -> bool:
    return os.environ.get("HF_HUB_OFFLINE", "").strip().upper() in ("1", "ON", "YES", "TRUE")


def _cache_of(hub: Any, cache_dir: str | os.PathLike[str] | None) -> str:
    if cache_dir is not None:
        return os.fspath(cache_dir)
    constants = getattr(hub, "constants", None)
    return str(getattr(constants, "HF_HUB_CACHE", "the Hugging Face cache"))


def _download(hub: Any, name: str, label: str, revision: str | None, cache_dir: Any, patterns: list[str]) -> Path:
    try:
        folder = hub.snapshot_download(name, revision=revision, cache_dir=cache_dir, allow_patterns=patterns)
    except KeyboardInterrupt:
        raise
    except Exception as e:
        raise explain(e, label, revision, _cache_of(hub, cache_dir)) from e
    return Path(folder)


def _status(error: BaseException) -> int | None:
    response = getattr(error, "response", None)
    code = getattr(response, "status_code", None)
    return code if isinstance(code, int) else None


def _chain(error: BaseException) -> list[BaseException]:
    """error and what caused it: snapshot_download reports a failed request
    as "not in the cache", the request's own error as its cause."""
    seen: list[BaseException] = []
    current: BaseException | None = error
    while current is not None and current not in seen and len(seen) < 16:
        seen.append(current)
        current = current.__cause__ or current.__context__
    return seen


def explain(error: BaseException, label: str, revision: str | None, cache: str) -> HubError:
    """One line for a failed download: which failure, and what to do."""
    names = {t.__name__ for e in _chain(error) for t in type(e).__mro__}
    codes = [c for c in map(_status, _chain(error)) if c is not None]
    code = codes[0] if codes else None
    where = "give the folder of a model instead"
    if "RevisionNotFoundError" in names or (code == 404 and revision is not None and "RepositoryNotFoundError" not in names):
        return HubError(f"{label}: the Hugging Face hub has no revision {revision!r} of this model (404); give a branch, "
                        f"tag or commit it has, or no revision for its main branch")
    if "GatedRepoError" in names or code in (401, 403):
        return HubError(f"{label}: the Hugging Face hub refuses this model ({code or 403}: gated, private or not "
                        f"served here); accept its terms on its page and log in (hf auth login or HF_TOKEN), "
                        f"or {where}")
    if "RepositoryNotFoundError" in names or code == 404:
        return HubError(f"{label}: no folder of that name here, and no model of that name on the Hugging Face hub "
                        f"(404); check the name (org/name, as on the model's page), or {where}")
    if "OfflineModeIsEnabled" in names or (_offline() and ("LocalEntryNotFoundError" in names or "FileNotFoundError" in names)):
        return HubError(f"{label}: not in the Hugging Face cache ({cache}), and HF_HUB_OFFLINE is set; download it "
                        f"once with the network on (HF_HUB_OFFLINE unset), or {where}")
    if code is not None:
        return HubError(f"{label}: the Hugging Face hub answered {code} ({_first_line(error)}); try again later, or {where}")
    if "LocalEntryNotFoundError" in names or any(isinstance(e, (ConnectionError, TimeoutError)) for e in _chain(error)) \
            or names & {"ConnectError", "ConnectTimeout", "ReadTimeout", "ConnectionError", "Timeout", "NetworkError"}:
        return HubError(f"{label}: cannot reach the Hugging Face hub ({_first_line(_chain(error)[-1])}), and the model "
                        f"is not in its cache ({cache}); check the network (or HF_ENDPOINT), or {where}")
    return HubError(f"{label}: the download from the Hugging Face hub failed: {type(error).__name__}: {_first_line(error)}")


def _first_line(error: BaseException) -> str:
    text = str(error).strip().splitlines()
    return text[0][:200] if text else type(error).__name__
