"""corvanet/distillation/origin.py: where a teacher comes from: a folder as it
is, or a Hugging Face hub name downloaded (the files a teacher reads,
nothing else); distill and evaluate both take one."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any

from corvanet import _hub


def teacher_is_hub_name(teacher: Any) -> bool:
    return (isinstance(teacher, str) and not os.path.exists(teacher)
            and _hub.is_hub_name(teacher))


def resolve_teacher(teacher: Any, *, revision: str | None = None,
                    cache_dir: str | os.PathLike[str] | None = None) -> _hub.Source:
    """The teacher's folder and origin: a folder as it is, a hub name
    downloaded (the files a teacher reads, nothing else)."""
    if not isinstance(teacher, (str, os.PathLike)):
        raise TypeError(f"teacher must be a folder or a hub name (str), not {type(teacher).__name__}")
    found = _hub.resolve(teacher, kind="teacher", revision=revision, cache_dir=cache_dir)
    if found is None:
        if revision is not None:
            raise ValueError(f"{os.fspath(teacher)!r} is neither a folder nor a hub name (org/name); "
                             "revision= applies to hub names")
        path = Path(teacher).absolute()
        if not os.path.lexists(path):
            raise ValueError(f"{path}: no such folder, and {os.fspath(teacher)!r} is not a Hugging Face hub name "
                             "(org/name); give a sentence encoder's folder or its hub name, such as "
                             "sentence-transformers/all-MiniLM-L6-v2")
        # The reader's own message says what the path is instead.
        return _hub.Source(path=path, name=path.name)
    if not found.from_hub:
        return _hub.Source(path=found.path, name=Path(found.name).absolute().name)
    return found
