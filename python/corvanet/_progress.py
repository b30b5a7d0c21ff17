"""corvanet/_progress.py: a tqdm bar where there is somewhere to draw it.

A process without standard error (a daemon, a cron job, `2>&-`, or
`sys.stderr = None`) still does its work, without a bar."""

from __future__ import annotations

import os
import sys
from typing import Any, Callable

from corvanet import _extras


def progress_bar(make: Callable[..., Any], **options: Any) -> Any:
    """make(**options) (tqdm's class, say), or None when its stream (file=,
    standard error by default) is missing or closed."""
    stream = options.get("file", sys.stderr)
    if stream is None or getattr(stream, "closed", False):
        return None
    try:
        fd = stream.fileno()
    except (AttributeError, OSError, ValueError):
        fd = None  # an in-memory stream: drawable
    if fd is not None:
        try:
            os.fstat(fd)
        except OSError:  # the descriptor was closed under the stream
            return None
    options.setdefault("file", stream)
    return make(**options)


def tqdm_bar(who: str, extra: str, *, say_extra: bool = False, **options: Any) -> Any:
    """A tqdm bar (progress_bar), tqdm named with its extra when missing
    (_extras.missing); imported only where the bar can be drawn."""

    def make(**chosen: Any) -> Any:
        return _extras.require("tqdm", who, extra, say_extra=say_extra).tqdm(**chosen)

    return progress_bar(make, **options)
