"""Real documents from this machine, per kind, built the same way on every run:

- help: CPython's help topics (pydoc's topic texts), one to three sentences
  per document, drawn with a fixed seed;
- docstrings: the standard library's docstring paragraphs and comment lines;
- man: man-page paragraphs (section 1 to 8, English, roff stripped);
- paragraphs: man-page paragraphs and package documentation paragraphs
  (READMEs, changelogs, NEWS under /usr/share/doc): longer, with more
  identifiers, versions and addresses.

Files are read in sorted order and documents taken in order, so a count
gives the same documents on the same machine. Where a kind has fewer
documents than asked, it is taken again from the start.

    python bench/real_corpus.py [--docs N] [--kind KIND]   (prints counts and a sample)
"""

from __future__ import annotations

import argparse
import ast
import gzip
import io
import itertools
import random
import re
import sys
import sysconfig
import tokenize
from collections.abc import Callable, Iterator
from pathlib import Path

MAN_ROOT = Path("/usr/share/man")
DOC_ROOT = Path("/usr/share/doc")
# Shorter pieces are headings or stray words, longer ones are dumps.
MIN_CHARS, MAX_CHARS = 20, 4_000

# roff: font changes and escapes, and the macros whose arguments are text.
_ESCAPES = re.compile(r"\\f(\[[^\]]*\]|\(..|.)|\\\*(\[[^\]]*\]|\(..|.)|\\\((..)|\\\[[^\]]*\]|\\s[-+]?\d+|\\[&|^%:]")
_TEXT_MACROS = re.compile(r"^\.(B|I|BI|BR|IB|IR|RB|RI|SM|SB|SH|SS|TP|IP|Nm|Ar|Fl|Op|Xr)\b\s*")
_BREAKS = {".PP", ".P", ".LP", ".SH", ".SS", ".TP", ".IP", ".sp", ".Pp", ".Sh", ".br"}


def _roff_paragraphs(source: str) -> Iterator[str]:
    lines: list[str] = []
    for raw in source.splitlines():
        macro = raw.split(" ", 1)[0]
        if macro in _BREAKS or not raw.strip():
            if lines:
                yield " ".join(lines)
                lines = []
            if macro not in (".SH", ".SS", ".TP", ".IP"):
                continue
        if raw.startswith(("'", '.\\"', "\\\"")):
            continue
        if raw.startswith("."):
            match = _TEXT_MACROS.match(raw)
            if match is None:
                continue
            raw = raw[match.end():].replace('"', "")
        text = _ESCAPES.sub("", raw).replace("\\-", "-").replace("\\e", "\\").replace("\\ ", " ")
        if text.strip():
            lines.append(text.strip())
    if lines:
        yield " ".join(lines)


def _fit(paragraphs: Iterator[str]) -> Iterator[str]:
    for p in paragraphs:
        p = " ".join(p.split())
        if MIN_CHARS <= len(p) <= MAX_CHARS:
            yield p


def man_pages() -> Iterator[str]:
    for path in sorted(MAN_ROOT.glob("man[1-8]/*.gz")):
        try:
            source = gzip.decompress(path.read_bytes()).decode("utf-8", "replace")
        except (OSError, EOFError, gzip.BadGzipFile):
            continue
        if source.startswith(".so "):
            continue  # a link to another page
        yield from _fit(_roff_paragraphs(source))


def package_docs() -> Iterator[str]:
    names = re.compile(r"(readme|changelog|news|changes)", re.IGNORECASE)
    for path in sorted(DOC_ROOT.glob("*/*")):
        if not path.is_file() or not names.match(path.name):
            continue
        try:
            data = path.read_bytes()
            if path.suffix == ".gz":
                data = gzip.decompress(data)
        except (OSError, EOFError, gzip.BadGzipFile):
            continue
        text = data.decode("utf-8", "replace")
        yield from _fit(re.split(r"\n\s*\n", text))


def docstrings() -> Iterator[str]:
    for path in sorted(Path(sysconfig.get_paths()["stdlib"]).rglob("*.py")):
        if "site-packages" in path.parts:
            continue
        try:
            source = path.read_text(encoding="utf-8")
            tree = ast.parse(source)
        except (OSError, UnicodeDecodeError, SyntaxError, ValueError):
            continue
        for node in ast.walk(tree):
            if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                doc = ast.get_docstring(node)
                if doc:
                    yield from _fit(re.split(r"\n\s*\n", doc))
        try:
            for token in tokenize.generate_tokens(io.StringIO(source).readline):
                if token.type == tokenize.COMMENT:
                    yield from _fit([token.string.lstrip("#").strip()])
        except (tokenize.TokenError, SyntaxError):
            continue


def help_texts() -> Iterator[str]:
    import pydoc_data.topics

    sentences = [s for text in pydoc_data.topics.topics.values()
                 for s in re.split(r"(?<=[.!?])\s+", " ".join(text.split())) if len(s) >= MIN_CHARS]
    rng = random.Random(0)
    while True:
        yield " ".join(rng.choices(sentences, k=rng.randint(1, 3)))


def paragraphs() -> Iterator[str]:
    """Man-page and package-doc paragraphs, alternating."""
    for pair in itertools.zip_longest(man_pages(), package_docs()):
        yield from (p for p in pair if p is not None)


KINDS: dict[str, Callable[[], Iterator[str]]] = {
    "help": help_texts,
    "docstrings": docstrings,
    "man": man_pages,
    "paragraphs": paragraphs,
}


def documents(kind: str, count: int) -> list[str]:
    """The first count documents of a kind (taken again from the start where there are fewer)."""
    first = list(itertools.islice(KINDS[kind](), count))
    if not first:
        raise SystemExit(f"no documents of kind {kind!r} on this machine")
    return list(itertools.islice(itertools.cycle(first), count))


def mixed(count: int) -> list[str]:
    """count documents, an equal share of each kind, interleaved."""
    share = -(-count // len(KINDS))
    parts = [documents(kind, share) for kind in KINDS]
    return [doc for group in zip(*parts) for doc in group][:count]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--docs", type=int, default=150_000, help="documents per kind (default 150,000)")
    parser.add_argument("--kind", choices=sorted(KINDS), action="append")
    args = parser.parse_args(argv)
    for kind in args.kind or list(KINDS):
        distinct = sum(1 for _ in itertools.islice(KINDS[kind](), args.docs))
        docs = documents(kind, args.docs)
        chars = sum(map(len, docs))
        print(f"{kind}: {len(docs):,} documents ({distinct:,} distinct before repeating), "
              f"{chars / len(docs):.0f} characters each on average; e.g. {docs[len(docs) // 2][:120]!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
