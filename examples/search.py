"""Semantic search over Python's own help texts with corvanet.TextModel and usearch.

The corpus ships with every CPython: the help topics of the language
(`pydoc_data.topics`, what `help("yield")` prints) and the docstrings of the
built-in functions and types. Each is embedded once, put into a usearch
index with the cosine metric, and every query is answered with its three
nearest help texts.

    python examples/search.py MODEL_DIR ["QUERY" ...]
"""

from __future__ import annotations

import argparse
import builtins
import inspect
import sys
import time
from pathlib import Path

import numpy as np
import pydoc_data.topics
from usearch.index import Index

import corvanet

QUERIES = [
    "how do I open a file",
    "what does yield do",
    "how do I catch an exception",
    "sort a list",
    "absolute value of a number",
    "read input from the user",
]

# A help text says what it is about in its opening lines; its long tail of
# grammar and examples is mostly common words, which pull every mean towards
# the same direction. So each text is embedded by its head.
HEAD_CHARS = 600


def help_texts() -> list[tuple[str, str]]:
    """(name, text) of every language topic and every documented built-in."""
    texts = [(f"topic {name}", text) for name, text in sorted(pydoc_data.topics.topics.items())]
    for name in dir(builtins):
        obj = getattr(builtins, name)
        # The many exception classes share one docstring shape and crowd the
        # results; two stand for them all.
        is_exception = isinstance(obj, type) and issubclass(obj, BaseException)
        if name.startswith("_") or (is_exception and name not in ("BaseException", "Exception")):
            continue
        doc = inspect.getdoc(obj)
        if doc:
            texts.append((f"builtin {name}", doc))
    return texts


def head(text: str, limit: int = HEAD_CHARS) -> str:
    if len(text) <= limit:
        return text
    cut = text.rfind(" ", 0, limit)
    return text[: cut if cut > 0 else limit]


class HelpSearch:
    """The help texts embedded into a cosine index; `search` answers a query."""

    def __init__(self, model_dir: Path) -> None:
        self.model = corvanet.TextModel(model_dir)
        texts = help_texts()
        vectors = self.model.encode([head(text) for _, text in texts])
        # A text without tokens has a row of zeros, close to nothing.
        keep = vectors.any(axis=1)
        self.names = [name for (name, _), kept in zip(texts, keep) if kept]
        table = np.ascontiguousarray(vectors[keep])
        self.index = Index(ndim=table.shape[1], metric="cos", dtype="f32")
        self.index.add(np.arange(len(self.names)), table)

    def search(self, query: str, count: int = 3) -> list[tuple[str, float]]:
        """The `count` nearest help texts with their cosine similarity to the query."""
        vector = self.model.encode(query)
        if not vector.any():
            return []
        # A few hundred vectors: exact search costs nothing and leaves no
        # doubt about the ranking.
        matches = self.index.search(vector, count, exact=True)
        return [(self.names[key], 1.0 - float(distance)) for key, distance in zip(matches.keys, matches.distances)]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("model_dir", type=Path, help="folder with model.safetensors and tokenizer.json")
    parser.add_argument("queries", nargs="*", help=f"queries (default: {len(QUERIES)} sample questions)")
    args = parser.parse_args(argv)

    start = time.perf_counter()
    searcher = HelpSearch(args.model_dir)
    print(f"indexed {len(searcher.names)} help texts in {time.perf_counter() - start:.2f} s")
    print(f"{'query':<30} {'rank':>4}  {'cosine':>6}  help text")
    for query in args.queries or QUERIES:
        for rank, (name, cosine) in enumerate(searcher.search(query), 1):
            print(f"{query if rank == 1 else '':<30} {rank:>4}  {cosine:6.3f}  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
