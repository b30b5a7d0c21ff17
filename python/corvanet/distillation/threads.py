"""corvanet/distillation/threads.py: the thread count of numpy's BLAS, set at run
time. numpy's wheels carry OpenBLAS, whose setter is found through ctypes in
the library this process already loaded; another BLAS is left as it is."""

from __future__ import annotations

import contextlib
import ctypes
import threading
from collections.abc import Iterator
from pathlib import Path
from typing import Any

# The setter's name differs by build: plain OpenBLAS, its 64-bit-integer
# builds, and the scipy-openblas builds in numpy's wheels.
_SETTERS = ("scipy_openblas_set_num_threads64_", "scipy_openblas_set_num_threads", "openblas_set_num_threads64_",
            "openblas_set_num_threads")
_GETTERS = ("scipy_openblas_get_num_threads64_", "scipy_openblas_get_num_threads", "openblas_get_num_threads64_",
            "openblas_get_num_threads")
_lock = threading.Lock()
_found: list[Any] = []


def _openblas() -> tuple[Any, Any] | None:
    """(set, get) of the OpenBLAS that numpy loaded, or None."""
    with _lock:
        if _found:
            known: tuple[Any, Any] | None = _found[0]
            return known
        import numpy  # noqa: F401  (loads its BLAS)

        functions = None
        try:
            maps = Path("/proc/self/maps").read_text()
        except OSError:
            maps = ""
        libraries = sorted({line.split()[-1] for line in maps.splitlines()
                            if "openblas" in line.rsplit("/", 1)[-1].lower() and line.split()[-1].startswith("/")})
        for library in libraries:
            try:
                handle = ctypes.CDLL(library)
            except OSError:
                continue
            setter = next((getattr(handle, n) for n in _SETTERS if hasattr(handle, n)), None)
            getter = next((getattr(handle, n) for n in _GETTERS if hasattr(handle, n)), None)
            if setter is not None and getter is not None:
                setter.argtypes, setter.restype = [ctypes.c_int], None
                getter.argtypes, getter.restype = [], ctypes.c_int
                functions = (setter, getter)
                break
        _found.append(functions)
        return functions


def blas_threads() -> int | None:
    """numpy's BLAS thread count, or None when it cannot be told."""
    functions = _openblas()
    return int(functions[1]()) if functions else None


_held = {"depth": 0, "saved": 0}


@contextlib.contextmanager
def limit_blas_threads(count: int | None) -> Iterator[None]:
    """numpy's BLAS at `count` threads inside the block (None: unchanged).
    The count is the process's: blocks open in several threads at once set
    it in turn, and the count from before the first is restored when the
    last one closes."""
    functions = _openblas() if count is not None else None
    if functions is None:
        yield
        return
    setter, getter = functions
    with _lock:
        if _held["depth"] == 0:
            _held["saved"] = int(getter())
        _held["depth"] += 1
        setter(int(count))  # type: ignore[arg-type]
    try:
        yield
    finally:
        with _lock:
            _held["depth"] -= 1
            if _held["depth"] == 0:
                setter(_held["saved"])
