"""The word cache's cut at each separator, checked against a tokenizer code
point by code point: for every separator s the cache cuts at and every
code point c (surrogates aside), the IDs of "a" + s + c + "b" against those
of "a" and of c + "b" encoded alone, and of "a" + c + s + "b" against "a" + c
and "b". A difference where corvanet/_words.py's clusters do not hold the
separator (c a character that may join it in a grapheme cluster) is a fault
of the cache's reasoning about that tokenizer's normalizer; differences where
they do are the cases the held separators are there for. Prints both counts
per separator; exit status 1 on a fault.

    python bench/cluster_check.py MODEL_DIR_OR_TOKENIZER_JSON

About 7 s a separator on one core, 24 separators for xlm-roberta's tokenizer.
"""

from __future__ import annotations

import bisect
import json
import sys
import time
from pathlib import Path


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if len(args) != 1:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    import tokenizers

    from corvanet._words import clusters, separators_kept, word_separators

    path = Path(args[0])
    path = path / "tokenizer.json" if path.is_dir() else path
    tokenizer = tokenizers.Tokenizer.from_file(str(path))
    config = json.loads(tokenizer.to_str())
    separators = word_separators(config)
    if separators is None or separators_kept(config):
        print(f"{path}: the word cache does not cut this pipeline's texts at dropped separators; nothing to check")
        return 0
    held = clusters(config) or ((), ())
    if hasattr(tokenizer, "compile"):
        compiled = tokenizer.compile()

        def encode(texts: list[str]) -> list[list[int]]:
            return [e.ids for e in compiled.encode_batch(texts, add_special_tokens=False, padding=None,
                                                         truncation=None)]
    else:
        tokenizer.no_padding()
        tokenizer.no_truncation()

        def encode(texts: list[str]) -> list[list[int]]:
            return [e.ids for e in tokenizer.encode_batch(texts, add_special_tokens=False)]

    def within(ranges: tuple[tuple[int, int], ...], c: str) -> bool:
        i = bisect.bisect_right(ranges, (ord(c), 0x10FFFF)) - 1
        return i >= 0 and ranges[i][0] <= ord(c) <= ranges[i][1]

    points = [chr(c) for c in range(0x110000) if not 0xD800 <= c < 0xE000 and chr(c) not in separators]
    alone_after = encode([c + "b" for c in points])
    alone_before = encode(["a" + c for c in points])
    a, b = encode(["a"])[0], encode(["b"])[0]
    faults = 0
    start = time.perf_counter()
    for s in separators:
        after = encode(["a" + s + c + "b" for c in points])
        before = encode(["a" + c + s + "b" for c in points])
        counts = {"held": 0, "fault": 0}
        for c, x, y, xa, yb in zip(points, after, before, alone_after, alone_before):
            if x != a + xa:
                counts["held" if within(held[0], c) else "fault"] += 1
                if not within(held[0], c) and counts["fault"] <= 3:
                    print(f"FAULT: {('a' + s + c + 'b')!r}: {x} != {a + xa}")
            if y != yb + b:
                counts["held" if within(held[1], c) else "fault"] += 1
                if not within(held[1], c) and counts["fault"] <= 3:
                    print(f"FAULT: {('a' + c + s + 'b')!r}: {y} != {yb + b}")
        faults += counts["fault"]
        print(f"U+{ord(s):04X}: {counts['held']} differences where the separator is held, "
              f"{counts['fault']} elsewhere ({time.perf_counter() - start:.0f} s)", flush=True)
    print(f"{len(points):,} code points, {len(separators)} separators, tokenizers {tokenizers.__version__}: "
          f"{faults} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
