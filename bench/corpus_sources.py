"""A corpus of real documents, one per line, built from this machine's own
text: man-page paragraphs (the roff source, its markup stripped), the
READMEs, changelogs and other notes under /usr/share/doc, and the docstrings
and comments of Python's standard library with its help topics. Nothing is
fetched. The sources are read in a fixed order and the documents shuffled
with a fixed seed, so one machine gives the same file every time; the
header line printed says how many documents each source gave.

    python bench/corpus_sources.py OUT.txt [--lines N] [--seed S]
"""

from __future__ import annotations

import argparse
import ast
import gzip
import io
import random
import re
import sys
import sysconfig
import tokenize
from collections.abc import Iterator
from pathlib import Path

MIN_CHARS, MAX_CHARS = 20, 2000
MAN = Path("/usr/share/man")
DOC = Path("/usr/share/doc")
DOC_NAMES = re.compile(r"(readme|changelog|changes|news|copyright|todo|authors|faq|\.txt)", re.IGNORECASE)
ROFF_ESCAPE = re.compile(r"\\f[BIRP1-4]|\\f\(..|\\f\[[^]]*\]|\\\*\(..|\\\*.|\\\(..|\\[&|^,/%:]|\\s[-+]?\d")


def _read(path: Path) -> str:
    data = path.read_bytes()
    if path.suffix == ".gz":
        try:
            data = gzip.decompress(data)
        except (OSError, EOFError):
            return ""
    return data.decode("utf-8", errors="replace")


def _flat(text: str) -> str:
    return " ".join(text.split())


def _paragraphs(text: str) -> Iterator[str]:
    for block in re.split(r"\n\s*\n", text):
        flat = _flat(block)
        if MIN_CHARS <= len(flat) <= MAX_CHARS:
            yield flat


def man_paragraphs() -> Iterator[str]:
    """Each paragraph of each man page: text lines between paragraph macros."""
    for path in sorted(MAN.glob("man*/*")):
        if not path.is_file():
            continue
        words: list[str] = []
        for line in _read(path).splitlines():
            if line.startswith((".", "'")):
                macro = line[1:3]
                if macro in ("PP", "P", "LP", "SH", "SS", "TP", "IP", "HP", "Sh", "Pp"):
                    if words:
                        yield from _paragraphs(" ".join(words))
                    words = []
                elif macro in ("B ", "I ", "BR", "IR", "RB", "BI", "IB", "RI"):
                    words.append(ROFF_ESCAPE.sub("", line[3:]).replace('"', ""))
                continue
            words.append(ROFF_ESCAPE.sub("", line).replace("\\-", "-").replace("\\e", "\\"))
        if words:
            yield from _paragraphs(" ".join(words))


def doc_paragraphs() -> Iterator[str]:
    for path in sorted(DOC.rglob("*")):
        if path.is_file() and DOC_NAMES.search(path.name) and path.stat().st_size < 4 << 20:
            yield from _paragraphs(_read(path))


def python_texts() -> Iterator[str]:
    """Docstring paragraphs and comments of the standard library, then the help topics."""
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    for path in sorted(stdlib.rglob("*.py")):
        if "site-packages" in path.parts or "test" in path.parts or "tests" in path.parts:
            continue
        source = _read(path)
        try:
            tree = ast.parse(source)
        except (SyntaxError, ValueError):
            continue
        for node in ast.walk(tree):
            if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                doc = ast.get_docstring(node)
                if doc:
                    yield from _paragraphs(doc)
        try:
            comment = []
            for token in tokenize.generate_tokens(io.StringIO(source).readline):
                if token.type == tokenize.COMMENT:
                    comment.append(token.string.lstrip("#").strip())
                elif token.type not in (tokenize.NL, tokenize.NEWLINE) and comment:
                    text = _flat(" ".join(comment))
                    if MIN_CHARS <= len(text) <= MAX_CHARS:
                        yield text
                    comment = []
        except (tokenize.TokenError, SyntaxError):
            pass
    import pydoc_data.topics

    for _, text in sorted(pydoc_data.topics.topics.items()):
        yield from _paragraphs(text)


SOURCES = {"man pages": man_paragraphs, "package docs": doc_paragraphs, "python": python_texts}


def build(lines: int, seed: int = 0) -> tuple[list[str], dict[str, int]]:
    """`lines` documents (fewer if the machine has less text), shuffled, and the count per source."""
    documents: list[str] = []
    counts = {}
    for name, source in SOURCES.items():
        before = len(documents)
        documents.extend(source())
        counts[name] = len(documents) - before
    random.Random(seed).shuffle(documents)
    del documents[lines:]
    return documents, counts


def write_corpus(path: Path | str, lines: int = 600_000, seed: int = 0) -> dict[str, int]:
    documents, counts = build(lines, seed)
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w", encoding="utf-8", errors="surrogatepass", newline="\n") as f:
        for d in documents:
            f.write(d.replace("\n", " ") + "\n")
    return {**counts, "written": len(documents)}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out", type=Path)
    parser.add_argument("--lines", type=int, default=600_000)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    counts = write_corpus(args.out, args.lines, args.seed)
    print(", ".join(f"{k}: {v:,}" for k, v in counts.items()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
