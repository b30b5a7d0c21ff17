"""corvanet/_registry.py: the models this process has loaded, found again by
what they were loaded from. A TextModel unpickled for the same files
(device, inode, size and modification time of model.safetensors and of its
tokenizer.json) and the same settings as one this process holds shares its
loaded table, tokenizer and word cache instead of reading them again: a Dask
task that receives a pickled model then costs what its encoding costs. A
model made directly reads its files, so that it starts as its own, with a
cache of its own.

Entries are held weakly, by the models that use them; the one a model was
last unpickled with is also held here, since a worker process unpickles a
model per task and drops it afterwards."""

from __future__ import annotations

import os
import threading
import weakref
from typing import Any, Callable, Hashable

_lock = threading.Lock()
_loaded: weakref.WeakValueDictionary[Hashable, Loaded] = weakref.WeakValueDictionary()
_last_unpickled: list[Loaded] = []
_unpickling = threading.local()


class Loaded:
    """What a TextModel loaded: its attributes, shared by every model made
    from the same files and settings (each is read-only or safe for threads)."""

    __slots__ = ("state", "__weakref__")

    def __init__(self, state: dict[str, Any]) -> None:
        self.state = state


def file_identity(path: str) -> tuple[int, int, int, int] | None:
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return None
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def shared(key: Hashable | None, identity: Callable[[], Hashable | None], load: Callable[[], dict[str, Any]]) -> Loaded:
    """While unpickling, the entry for key if there is one; else load()'s
    state as a new entry. A file that changed while it was loaded (its
    identity() is then not the key's) is not kept for others."""
    if key is not None and getattr(_unpickling, "active", False):
        with _lock:
            found = _loaded.get(key)
        if found is not None:
            return found
    made = Loaded(load())
    if key is None or identity() != key:
        return made
    with _lock:
        found = _loaded.setdefault(key, made)
    return found if getattr(_unpickling, "active", False) else made


def rebuild(cls: type, args: tuple[Any, ...]) -> Any:
    """Unpickles a model: cls(*args), its entry kept until the next unpickling."""
    _unpickling.active = True
    try:
        model = cls(*args)
    finally:
        _unpickling.active = False
    with _lock:
        _last_unpickled[:] = [model._loaded]
    return model
