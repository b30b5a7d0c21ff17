"""corvanet/distillation/needs.py: the packages a distillation or an evaluation
will import, checked before any slow step, so that a missing one is named
at once rather than after the teacher's pass."""

from __future__ import annotations

import importlib.util

EXTRA = ('install the "distill" extra: pip install ".[distill]" from a checkout of corvanet_py '
         '(it holds the "text" and "hub" extras too)')


def missing(names: list[str]) -> list[str]:
    """The names (top-level packages) that cannot be imported here."""
    gone = []
    for name in names:
        try:
            found = importlib.util.find_spec(name)
        except (ImportError, ValueError):
            found = None
        if found is None:
            gone.append(name)
    return gone


def require(names: list[str], what: str) -> None:
    """ImportError naming every package of names that is missing."""
    gone = missing(list(dict.fromkeys(names)))
    if gone:
        listed = ", ".join(repr(n) for n in gone)
        error = ImportError(f"{what} needs the package{'s' * (len(gone) > 1)} {listed}, not installed here; {EXTRA}")
        error.name = gone[0]
        raise error


def for_distill(*, hub: bool, corpus: bool, fit: bool, evaluate: bool, progress: bool,
                wordlists: bool = False) -> list[str]:
    """What distill() imports on the way, for its arguments."""
    names = ["numpy", "safetensors", "tokenizers"]
    if progress:
        names.append("tqdm")
    if not corpus or wordlists:
        names.append("wordfreq")  # token frequencies from its word lists
    if (corpus and fit) or evaluate:
        names.append("scipy")  # the sparse fit, the rank statistics
    if hub:
        names.append("huggingface_hub")
    return names


def for_evaluate(*, hub: bool, progress: bool) -> list[str]:
    return ["numpy", "safetensors", "tokenizers", "scipy", *(["tqdm"] if progress else []),
            *(["huggingface_hub"] if hub else [])]
