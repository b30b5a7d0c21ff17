"""corvanet/distillation/guards.py: what a run judges about its inputs before it
leans on them: a corpus too small (or too uniform) to help, a line too long
to tokenize, figures that are not numbers, and texts that cannot be
measured at all."""

from __future__ import annotations

import math
import os
from collections.abc import Sequence
from pathlib import Path
from typing import Any

# Distinct corpus lines below which a corpus was measured to be no reliable
# help to all-MiniLM-L6-v2's static model on texts outside it
# (bench/distill_small_corpus.py, Spearman against the teacher on 1,000 help
# topics): 0.733 with no corpus; 0.548 with 1 line, 0.544 with 1 line 500
# times, 0.653 with 10, 0.771 with 20, 0.725 with 50, 0.747 with 70 distinct
# lines (a scatter around no corpus, worse at 1, 10 and 50); from 100 on,
# every size did better: 0.739 with 100, 0.753 with 150, 0.771 with 200,
# 0.789 with 300, 0.788 with 1,000, 0.797 with 3,000.
MIN_HELPFUL_LINES = 100


def distinct(lines: Sequence[str]) -> int:
    return len(set(lines))


def small_corpus_warning(path: str | os.PathLike[str], lines: Sequence[str]) -> str | None:
    """The warning for a corpus of too few distinct lines to help, or None."""
    n = distinct(lines)
    if n >= MIN_HELPFUL_LINES:
        return None
    shown = f"{len(lines):,} line{'s' * (len(lines) != 1)}"
    if n != len(lines):
        shown += f", {n:,} distinct"
    return (f"the corpus {Path(path).name} has {shown}; below {MIN_HELPFUL_LINES} distinct lines a corpus "
            f"was measured to be no reliable help, and can make the model worse than none "
            f"(bench/distill_small_corpus.py)")


def content_warning(path: str | os.PathLike[str], lines: Sequence[str], id_lists: Sequence[Sequence[int]],
                    special: set[int]) -> str | None:
    """The warning for a corpus of too few distinct lines with a content
    token (one that is not special, nor the unknown token), or None."""
    with_content = {line for line, ids in zip(lines, id_lists) if any(t not in special for t in ids)}
    if len(with_content) >= MIN_HELPFUL_LINES:
        return None
    return (f"the corpus {Path(path).name} has {len(with_content):,} distinct line"
            f"{'s' * (len(with_content) != 1)} with a token the teacher knows (the others hold only special "
            f"or unknown tokens); below {MIN_HELPFUL_LINES} distinct lines a corpus was measured to be no "
            f"reliable help, and can make the model worse than none (bench/distill_small_corpus.py)")


def line_number(path: str | os.PathLike[str], text: str) -> int | None:
    """The 1-based line of path that holds text, read in steps (the corpus
    may be larger than memory allows twice)."""
    want = text.encode("utf-8")
    try:
        with open(path, "rb") as f:
            for number, line in enumerate(f, 1):
                if line.rstrip(b"\n").removesuffix(b"\r").removeprefix(b"\xef\xbb\xbf") == want:
                    return number
    except OSError:
        return None
    return None


def judge_longest_line(path: str | os.PathLike[str], lines: Sequence[str], tokenizer: Any) -> None:
    """MemoryError naming the file and the line when tokenizing the corpus's
    longest line cannot fit, before the tokenizer meets it."""
    from corvanet import _memory

    if not lines:
        return
    longest = max(range(len(lines)), key=lambda i: len(lines[i]))
    need = len(lines[longest]) * _memory.bytes_per_character(tokenizer)
    if need < _memory.UNCUT_BYTES:
        return
    try:
        _memory.judge(need, f"tokenizing a line of {len(lines[longest]):,} characters")
    except MemoryError as e:
        number = line_number(path, lines[longest])
        where = f"line {number:,}" if number is not None else f"text {longest + 1:,}"
        raise MemoryError(f"{path}: {where}: {e}; split it into shorter lines") from None


def finite_or_none(value: Any) -> Any:
    """value, with every NaN or infinity in it (nested in dicts and lists) None."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: finite_or_none(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [finite_or_none(v) for v in value]
    return value


def unmeasurable(texts: Sequence[str], student: Any, teacher: Any, minimum: int) -> str | None:
    """Why texts cannot rank pairs of either model, or None: too few
    distinct texts, or too few with a vector that is not zero or the same
    as every other."""
    import numpy as np

    n = distinct(texts)
    if n < minimum:
        return (f"the {len(texts):,} texts hold {n:,} distinct one{'s' * (n != 1)}; an evaluation needs "
                f"{minimum} different texts")
    for who, vectors in (("the static model", student), ("the teacher", teacher)):
        v = np.asarray(vectors)
        nonzero = int(np.count_nonzero(np.any(v != 0, axis=1)))
        if nonzero < minimum:
            return (f"{who} gives {nonzero:,} of the {len(texts):,} texts a vector that is not zero (the others "
                    f"have no content tokens: only special tokens, or none it knows); an evaluation needs "
                    f"{minimum}")
        if len(np.unique(v, axis=0)) < 2:
            return f"{who} gives all {len(texts):,} texts the same vector"
    return None
