"""bench/quality/sources.py: real text that ships with this machine, read without
importing or running anything: man pages (troff source), package documentation
under /usr/share/doc, installed packages' descriptions and Python's docstrings.

Every reader returns plain str records in a fixed order (sorted paths), so a
seeded sample of them is the same on every run of the same machine.
"""

from __future__ import annotations

import ast
import gzip
import hashlib
import re
import sys
from pathlib import Path

MAN_ROOT = Path("/usr/share/man")
DOC_ROOT = Path("/usr/share/doc")
DPKG_STATUS = Path("/var/lib/dpkg/status")
# Pages past this size are generated references (perl's, Tk's) that one page
# would dominate a sample with.
MAX_FILE_BYTES = 400_000

_ESCAPES = [
    (re.compile(r"\\f(\[[^\]]*\]|\(..|.)"), ""),  # font changes
    (re.compile(r"\\s[+-]?\d"), ""),  # size changes
    (re.compile(r"\\\((em|en)"), " - "),
    (re.compile(r"\\(\(aq|\[aq\])"), "'"),
    (re.compile(r"\\\((lq|rq|dq)"), '"'),
    (re.compile(r"\\\((bu|bv)"), " "),
    (re.compile(r"\\(\(..|\[[^\]]*\])"), ""),
    (re.compile(r"\\\*(\(..|\[[^\]]*\]|.)"), ""),  # strings
    (re.compile(r"\\[-]"), "-"),
    (re.compile(r"\\e"), "\\\\"),
    (re.compile(r"\\[&|^%:c]"), ""),
    (re.compile(r"\\[ ~0]"), " "),
    (re.compile(r"\\[nkwhvzlLoxXNbDHSY]('[^']*'|\[[^\]]*\]|\(..|.)?"), ""),
    (re.compile(r"\\(.)"), r"\1"),
]
_BREAKS = {"PP", "LP", "P", "TP", "IP", "SH", "SS", "sp", "br", "HP", "RS", "RE", "TQ", "nf", "fi", "EX", "EE", "Pp", "Sh", "Ss", "Bl", "El", "It", "Bd", "Ed"}
# Macros whose arguments are text of the paragraph (man and mdoc fonts).
_TEXT_MACROS = {"B", "I", "BR", "RB", "IR", "RI", "BI", "IB", "SM", "SB", "Nm", "Nd", "Ar", "Fl", "Cm", "Pa", "Xr", "Em", "Sy", "Dq", "Sq", "Ql", "Li", "Va", "Ev", "Fn", "Ic"}
_ALTERNATING = {"BR", "RB", "IR", "RI", "BI", "IB"}


def _unescape(text: str) -> str:
    for pattern, repl in _ESCAPES:
        text = pattern.sub(repl, text)
    return text


def _macro_args(rest: str) -> list[str]:
    return [a.strip('"') for a in re.findall(r'"[^"]*"|\S+', rest)]


def man_paragraphs(source: str) -> list[tuple[str, str]]:
    """(section, paragraph) of one troff page, paragraphs as single lines."""
    out: list[tuple[str, str]] = []
    section, words = "", []

    def flush() -> None:
        if words:
            text = " ".join(" ".join(words).split())
            if text:
                out.append((section, text))
            words.clear()

    for line in source.splitlines():
        if line.startswith(('.\\"', "'\\\"", '\\"')):
            continue
        if line.startswith((".", "'")):
            name, _, rest = line[1:].strip().partition(" ")
            if name in ("SH", "Sh", "SS", "Ss"):
                flush()
                if name in ("SH", "Sh"):
                    section = _unescape(" ".join(_macro_args(rest))).upper()
                continue
            if name in _BREAKS:
                flush()
                if name in ("TP", "IP") and rest and name == "IP":
                    pass
                continue
            if name in _TEXT_MACROS:
                args = _macro_args(rest)
                words.append(_unescape(("" if name in _ALTERNATING else " ").join(args)))
            continue
        if not line.strip():
            flush()
            continue
        words.append(_unescape(line))
    flush()
    return out


def man_pages(root: Path = MAN_ROOT) -> list[tuple[str, str]]:
    """(page file name, troff source) of the English pages, sorted by path."""
    pages = []
    for path in sorted(root.glob("man[1-8]/*")):
        if not path.is_file() or path.stat().st_size > MAX_FILE_BYTES:
            continue
        raw = path.read_bytes()
        if path.suffix == ".gz":
            try:
                raw = gzip.decompress(raw)
            except (OSError, EOFError):
                continue
        text = raw.decode("utf-8", errors="replace")
        if text.startswith(".so "):  # a link to another page
            continue
        pages.append((path.name, text))
    return pages


def doc_paragraphs(root: Path = DOC_ROOT) -> list[tuple[str, str]]:
    """(file, paragraph) of READMEs, NEWS and text/markdown files, one line each."""
    out = []
    names = re.compile(r"^(README|NEWS|TODO|FAQ|USAGE|HISTORY)|\.(txt|md|rst)(\.gz)?$", re.I)
    for path in sorted(root.rglob("*")):
        if not path.is_file() or path.is_symlink() or not names.search(path.name):
            continue
        if path.stat().st_size > MAX_FILE_BYTES:
            continue
        raw = path.read_bytes()
        if path.name.endswith(".gz"):
            try:
                raw = gzip.decompress(raw)
            except (OSError, EOFError):
                continue
        text = raw.decode("utf-8", errors="replace")
        for block in re.split(r"\n\s*\n", text):
            line = " ".join(block.split())
            if line:
                out.append((str(path.relative_to(root)), line))
    return out


def package_descriptions(path: Path = DPKG_STATUS) -> list[tuple[str, str, str]]:
    """(package, synopsis, long description) of every installed package."""
    out = []
    if not path.is_file():
        return out
    for stanza in path.read_text(encoding="utf-8", errors="replace").split("\n\n"):
        name = re.search(r"^Package: (.+)$", stanza, re.M)
        desc = re.search(r"^Description: (.*)\n((?: .*\n?)*)", stanza, re.M)
        if not name or not desc:
            continue
        body = " ".join(line.strip() for line in desc.group(2).splitlines() if line.strip() != ".")
        out.append((name.group(1), desc.group(1).strip(), " ".join(body.split())))
    return out


def python_docstrings(roots: list[Path] | None = None) -> list[tuple[str, str, str]]:
    """(qualified name, summary, body) of documented functions and classes in
    Python's standard library, read with ast (nothing imported)."""
    if roots is None:
        import sysconfig

        roots = [Path(sysconfig.get_paths()["stdlib"])]
    out = []
    for root in roots:
        for path in sorted(root.rglob("*.py")):
            parts = path.relative_to(root).parts
            if any(p in ("test", "tests", "site-packages", "idlelib", "lib2to3") for p in parts):
                continue
            try:
                tree = ast.parse(path.read_bytes())
            except (SyntaxError, ValueError):
                continue
            for node in ast.walk(tree):
                if not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                    continue
                doc = ast.get_docstring(node)
                if not doc:
                    continue
                summary, _, body = doc.strip().partition("\n\n")
                summary, body = " ".join(summary.split()), " ".join(body.split())
                if summary and body:
                    out.append((f"{'.'.join(parts)}:{node.name}", summary, body))
    return out


def stable_fraction(key: str) -> float:
    """A number in [0, 1) fixed by key: splits sources between fitting and testing."""
    return int.from_bytes(hashlib.sha256(key.encode()).digest()[:8], "little") / 2**64


if __name__ == "__main__":
    print(len(man_pages()), "man pages", file=sys.stderr)
