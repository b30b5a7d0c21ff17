"""Real text in many languages from this machine, built the same way on every run:

- man: the translated man pages (/usr/share/man/LANG/man1-8), paragraphs
  with roff stripped, as bench/real_corpus.py reads the English ones;
- messages: the translated messages of every language's catalogues;
- translations: the messages of the programs' message catalogues
  (/usr/share/locale/LANG/LC_MESSAGES/*.mo): an English original and its
  translation in each language asked for, the same sentence in several
  languages.

Files are read in sorted order, so a count gives the same texts on the same
machine.

    python bench/multilingual_corpus.py [--languages de,fr,ru] [--docs N]   (prints counts and samples)
"""

from __future__ import annotations

import argparse
import gettext
import gzip
import itertools
import re
import sys
from collections.abc import Iterator
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import real_corpus  # noqa: E402

LOCALE_ROOT = Path("/usr/share/locale")
# Languages with translated man pages here, most pages first.
MAN_LANGUAGES = ("de", "fr", "es", "pl", "pt_BR", "ru", "ro", "nl", "it", "uk", "sv", "cs", "ja", "ko", "hu",
                 "fi", "tr", "da", "id", "sr", "pt", "zh_CN", "vi")
# Messages kept: whole sentences of a few words, not format strings.
_FORMAT = re.compile(r"%|\{|\}|\\|\n|\t|_[A-Za-z]|&|<|>|\$")


def man_pages(language: str) -> Iterator[str]:
    for path in sorted((real_corpus.MAN_ROOT / language).glob("man[1-8]/*.gz")):
        try:
            source = gzip.decompress(path.read_bytes()).decode("utf-8", "replace")
        except (OSError, EOFError, gzip.BadGzipFile):
            continue
        if source.startswith(".so "):
            continue
        yield from real_corpus._fit(real_corpus._roff_paragraphs(source))


def messages() -> Iterator[str]:
    """Every translated message of every catalogue, language after language
    (over a hundred languages and scripts), format strings left out."""
    for folder in sorted(LOCALE_ROOT.glob("*/LC_MESSAGES")):
        for path in sorted(folder.glob("*.mo")):
            for text in _catalogue(folder.parent.name, path.stem).values():
                text = " ".join(text.split())
                if len(text) >= real_corpus.MIN_CHARS and not _FORMAT.search(text):
                    yield text


def lines(count: int, languages: tuple[str, ...] = MAN_LANGUAGES) -> list[str]:
    """count texts: translated man-page paragraphs, the languages taken in
    turn (those with fewer pages drop out when they run dry), alternating
    with translated messages of every language; repeated from the start
    when there are fewer."""
    sources = [man_pages(lang) for lang in languages if (real_corpus.MAN_ROOT / lang).is_dir()]
    pages = (p for group in itertools.zip_longest(*sources) for p in group if p is not None)
    found = list(itertools.islice((t for pair in itertools.zip_longest(pages, messages()) for t in pair
                                   if t is not None), count))
    if not found:
        raise SystemExit("no translated man pages or messages on this machine")
    return list(itertools.islice(itertools.cycle(found), count))


def _catalogue(language: str, domain: str) -> dict[str, str]:
    path = LOCALE_ROOT / language / "LC_MESSAGES" / f"{domain}.mo"
    try:
        with open(path, "rb") as f:
            found = gettext.GNUTranslations(f)._catalog  # type: ignore[attr-defined]
    except (OSError, ValueError, UnicodeDecodeError, LookupError):
        return {}
    return {k: v for k, v in found.items() if isinstance(k, str) and isinstance(v, str)}


def translations(languages: tuple[str, ...], *, min_words: int = 6, limit: int | None = None) -> list[tuple[str, ...]]:
    """(English, translation in each language) for the messages every
    language's catalogue translates: sentences of min_words words or more."""
    domains = None
    for lang in languages:
        here = {p.stem for p in (LOCALE_ROOT / lang / "LC_MESSAGES").glob("*.mo")}
        domains = here if domains is None else domains & here
    found: list[tuple[str, ...]] = []
    for domain in sorted(domains or ()):
        catalogues = [_catalogue(lang, domain) for lang in languages]
        for english in sorted(catalogues[0]):
            if len(english.split()) < min_words or _FORMAT.search(english):
                continue
            translated = [c.get(english, "") for c in catalogues]
            if all(t and t != english and not _FORMAT.search(t) for t in translated):
                found.append((english, *translated))
                if limit is not None and len(found) >= limit:
                    return found
    return found


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--languages", default="de,fr")
    parser.add_argument("--docs", type=int, default=10_000)
    args = parser.parse_args(argv)
    docs = lines(args.docs)
    print(f"texts: {len(docs):,}, {len(set(docs)):,} distinct; e.g. {docs[len(docs) // 2][:120]!r}")
    languages = tuple(args.languages.split(","))
    pairs = translations(languages)
    print(f"translations into {', '.join(languages)}: {len(pairs):,} messages; e.g. {pairs[len(pairs) // 2]!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
