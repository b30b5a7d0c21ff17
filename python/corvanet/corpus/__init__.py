"""A corpus of one document per line into vectors, on Dask: what the
`corvanet embed` command does, callable from Python."""

from .check import CheckReport, check_result
from .job import Summary, embed_corpus
from .lines import LINE_RULES
from .manifest import read_manifest
from .task import ModelUnavailable

__all__ = ["LINE_RULES", "CheckReport", "ModelUnavailable", "Summary", "check_result", "embed_corpus", "read_manifest"]
