"""A corpus of one document per line into vectors, on Dask: what the
`corvanet embed` command does, callable from Python. Names are imported
when first used, so `corvanet embed --help` needs none of the extras."""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

from .rules import LINE_RULES

if TYPE_CHECKING:
    from .check import CheckReport, check_result
    from .errors import CorpusChanged, ForeignEntries, ModelUnavailable, OutsideOutDir, Refused
    from .job import RunOptions, Summary, embed_corpus
    from .manifest import read_manifest

_WHERE = {
    "CheckReport": "check",
    "check_result": "check",
    "Summary": "job",
    "RunOptions": "job",
    "embed_corpus": "job",
    "read_manifest": "manifest",
    "ModelUnavailable": "errors",
    "CorpusChanged": "errors",
    "Refused": "errors",
    "ForeignEntries": "errors",
    "OutsideOutDir": "errors",
}

__all__ = ["LINE_RULES", "CheckReport", "CorpusChanged", "ForeignEntries", "ModelUnavailable", "OutsideOutDir", "Refused",
           "RunOptions", "Summary", "check_result", "embed_corpus", "read_manifest"]


def __getattr__(name: str) -> Any:
    if name in _WHERE:
        return getattr(importlib.import_module(f".{_WHERE[name]}", __name__), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
