"""corvanet/_model_folder.py: the folder of a static model as corvanet
writes it (corvanet distill, TextModel.save): model.safetensors,
tokenizer.json, config.json (the manifest, written last) and README.md,
the model's card. Written under a temporary name beside the target, every
file flushed, then renamed into place; a target that exists is replaced
only when corvanet wrote it, and anything else there is refused by name.
"""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import uuid
from collections.abc import Callable
from pathlib import Path
from typing import Any

from corvanet import _files

FORMAT = "corvanet-distill/1"
WEIGHTS_FILE = "model.safetensors"
TOKENIZER_FILE = "tokenizer.json"
CONFIG_FILE = "config.json"
CARD_FILE = "README.md"
FILES = frozenset({WEIGHTS_FILE, TOKENIZER_FILE, CONFIG_FILE, CARD_FILE})
# Folders written before the card existed hold the other three.
REQUIRED = frozenset({WEIGHTS_FILE, TOKENIZER_FILE, CONFIG_FILE})
# No model's config.json comes near this; a larger one is not read.
MAX_CONFIG_BYTES = 16 * 2**20


def read_config(folder: Path) -> dict[str, Any]:
    """config.json of a model corvanet wrote, or {} where there is none (a
    folder of another origin, whose config.json is not ours to read)."""
    try:
        config = json.loads(_files.read_bounded(folder / CONFIG_FILE, MAX_CONFIG_BYTES, "config file"))
    except (ValueError, RecursionError):  # missing, not a regular file, too large, not JSON
        return {}
    return config if isinstance(config, dict) and config.get("format") == FORMAT else {}


def prompts_of(config: dict[str, Any], path: Path) -> tuple[dict[str, str], str | None]:
    """(named prompts, default prompt name) that config declares, checked."""
    prompts = config.get("prompts") or {}
    default = config.get("default_prompt_name")
    if not isinstance(prompts, dict) or not all(isinstance(k, str) and isinstance(v, str) for k, v in prompts.items()):
        raise ValueError(f"{path}: prompts must be an object of names to texts, not {prompts!r:.80}")
    if default is not None and default not in prompts:
        raise ValueError(f"{path}: default_prompt_name {default!r} is not one of its prompts ({', '.join(prompts) or 'none'})")
    return dict(prompts), default


def is_ours(folder: Path) -> bool:
    """Whether folder is a model folder corvanet wrote: its files and
    nothing else, config.json naming this format."""
    try:
        names = {p.name for p in folder.iterdir()}
    except OSError:
        return False
    return REQUIRED <= names <= FILES and bool(read_config(folder))


def check_target(folder: Path, what: str = "OUT_DIR") -> None:
    """Refuses a target that exists and is not a model folder corvanet
    wrote, naming it and what it holds (an empty folder too: it is the
    user's)."""
    if folder.is_symlink() or (folder.exists() and not folder.is_dir()):
        raise FileExistsError(f"{folder}: exists and is not a folder; choose another {what}")
    if not folder.exists() or is_ours(folder):
        return
    try:
        foreign = sorted(p.name for p in folder.iterdir())
    except OSError as e:
        raise FileExistsError(f"{folder}: cannot be listed ({e.strerror or e}); choose another {what}") from e
    shown = ", ".join(foreign[:5]) + (f" and {len(foreign) - 5} more" if len(foreign) > 5 else "")
    holds = f"it holds {shown}" if foreign else "it is empty"
    raise FileExistsError(f"{folder}: exists and is not a model folder that corvanet wrote ({holds}); "
                          f"it is left as it is: choose another {what} or move it away")


_fsync = _files.sync_path


def temporary_names(folder: Path, tag: str) -> tuple[Path, Path]:
    """(the unfinished folder, the earlier one moved aside) of a publish
    tagged tag, beside folder."""
    return folder.parent / f".{folder.name}.partial-{tag}", folder.parent / f".{folder.name}.old-{tag}"


def _unguarded(path: Path) -> contextlib.AbstractContextManager[None]:
    return contextlib.nullcontext()


def publish(folder: Path, fill: Callable[[Path], None], what: str = "OUT_DIR", *, tag: str | None = None,
            guard: Callable[[Path], contextlib.AbstractContextManager[None]] = _unguarded) -> Path:
    """Makes folder atomically: fill(work) writes the files into a new
    folder beside it (config.json last), which is flushed and renamed into
    place; an earlier model folder there is moved aside first and removed
    after. Returns folder. tag names the temporaries (a random one by
    default; a run's token, so that a later run can tell them its own);
    guard(path) wraps each step that writes path (say, to name it and the
    free space in an error)."""
    folder = Path(folder).absolute()
    check_target(folder, what)
    with guard(folder):
        folder.parent.mkdir(parents=True, exist_ok=True)
    work, old = temporary_names(folder, tag or uuid.uuid4().hex[:12])
    with guard(work):
        work.mkdir()
    try:
        fill(work)
        for entry in work.iterdir():
            with guard(entry):
                _fsync(entry)
        _fsync(work)
        if folder.exists():
            check_target(folder, what)  # again: it may have changed meanwhile
            os.rename(folder, old)
        os.rename(work, folder)
        _fsync(folder.parent)
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        if old.exists() and not folder.exists():
            os.rename(old, folder)
        raise
    shutil.rmtree(old, ignore_errors=True)
    return folder


# ---- the card -------------------------------------------------------------------


def _figure(value: Any, digits: int = 3) -> str:
    return f"{value:.{digits}f}" if isinstance(value, (int, float)) and not isinstance(value, bool) else "-"


def model_card(config: dict[str, Any]) -> str:
    """README.md of a model folder: what it is, where it came from, how it
    was made, how well it follows its teacher, and how to use it."""
    teacher = config.get("teacher") or {}
    table = config.get("table") or {}
    recipe = config.get("recipe") or {}
    name = teacher.get("name") or "a sentence encoder"
    revision = teacher.get("revision")
    lines = ["---", "library_name: corvanet_py", "tags:", "- static-embeddings", "- sentence-similarity"]
    if teacher.get("name") and revision:
        lines.append(f"base_model: {name}")
    lines += ["---", "", f"# A static embedding model of {name}", ""]
    lines += [f"Made by {config.get('created_by') or 'corvanet_py'} (`corvanet distill`) from the sentence encoder "
              f"[{name}](https://huggingface.co/{name})" + (f" at commit `{revision}`" if revision else "")
              + ("" if teacher.get("weights_sha256") is None else f" (weights SHA-256 `{teacher['weights_sha256']}`)")
              + ". A text's vector is the mean of its tokens' rows in `model.safetensors`: no network runs at "
              "embedding time.", ""]
    if table:
        lines += [f"Table: {table.get('rows', 0):,} rows x {table.get('width', 0)} {table.get('dtype', '')}.", ""]
    lines += ["## Use", "", "```python", "import corvanet", "", 'model = corvanet.TextModel("path/to/this/folder")',
              'vectors = model.encode(["A first text.", "A second one."])', "print(model.similarity(vectors, vectors))",
              "```", ""]
    prompts = config.get("prompts") or {}
    if prompts:
        lines += ["Prompts (`model.encode(texts, prompt_name=NAME)` puts the text before each):", ""]
        lines += [f"- `{key}`: `{value!r}`" for key, value in prompts.items()]
        if config.get("default_prompt_name"):
            lines.append(f"- default: `{config['default_prompt_name']}`")
        lines.append("")
    lines += ["## Recipe", ""]
    weights = recipe.get("weights") or {}
    fit = recipe.get("fit")
    lines += [f"- token input: {recipe.get('token_input', '-')}",
              f"- centred: {recipe.get('centre', '-')}",
              f"- weights: {weights.get('form', '-')}, a = {weights.get('a', '-')}, p from {weights.get('p', '-')}",
              "- fit: " + ("none" if not fit else f"{fit.get('loss', '')}, {fit.get('optimizer', '')}, "
                                                    f"{fit.get('epochs', '-')} epochs"),
              f"- common directions removed: {recipe.get('common_directions_removed', '-')}",
              f"- principal columns kept: {recipe.get('dim', '-')} (variance kept {_figure(recipe.get('variance_kept'))})",
              f"- seed: {recipe.get('seed', '-')}"]
    corpus = config.get("corpus")
    if corpus:
        lines.append(f"- corpus: {corpus.get('file')} ({corpus.get('lines', 0):,} lines, SHA-256 `{corpus.get('sha256')}`)")
    lines.append("")
    evaluation = config.get("evaluation")
    lines += ["## How closely it follows the teacher", ""]
    if evaluation:
        speedup = evaluation.get("speedup")
        lines += [f"On {evaluation.get('on', 'held-out texts')}:", "",
                  "| figure | value |", "|---|---|",
                  f"| Spearman of pair cosines | {_figure(evaluation.get('spearman'))} |",
                  f"| recall@10 of the teacher's neighbours | {_figure(evaluation.get('recall_at_10'))} |",
                  f"| texts per second over the teacher's, one thread | "
                  f"{'-' if not speedup else f'{speedup:,.0f}x'} |", ""]
    else:
        lines += ["Not measured (`corvanet evaluate MODEL --teacher TEACHER --texts FILE` measures it).", ""]
    return "\n".join(lines)
