"""Embeds real sentences with corvanet.TextModel and prints their cosine similarities.

The model folder is one written by make_static_model.py: model.safetensors
with tokenizer.json beside it. TextModel tokenizes with the model's own
tokenizer and pools the tokens' rows; vectors are unit length, so a dot
product is a cosine.

    python examples/embed_text.py MODEL_DIR
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

import corvanet

# Each pair is (label, first, second). The related pairs share a topic but few
# words; the unrelated pairs share neither.
PAIRS = [
    ("related", "A man is playing a guitar.", "Someone is playing music on an instrument."),
    ("related", "The cat is sleeping on the sofa.", "A kitten naps on the couch."),
    ("related", "Stock prices fell sharply today.", "Investors sold shares as markets fell."),
    ("related", "How do I bake bread at home?", "What is a good recipe for homemade bread?"),
    ("related", "The team won the football match.", "The soccer players celebrated their victory."),
    ("unrelated", "A man is playing a guitar.", "Stock prices fell sharply today."),
    ("unrelated", "The cat is sleeping on the sofa.", "Investors sold shares as markets fell."),
    ("unrelated", "How do I bake bread at home?", "The team won the football match."),
    ("unrelated", "A kitten naps on the couch.", "The soccer players celebrated their victory."),
]

TIMED_CALLS = 2000


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("model_dir", type=Path, help="folder with model.safetensors and tokenizer.json")
    args = parser.parse_args(argv)

    start = time.perf_counter()
    model = corvanet.TextModel(args.model_dir)  # reads the table and the tokenizer now
    loading = time.perf_counter() - start

    texts = sorted({t for _, a, b in PAIRS for t in (a, b)})
    vectors = dict(zip(texts, model.encode(texts)))

    def cosine(a: str, b: str) -> float:
        return float(np.dot(vectors[a], vectors[b]))

    print(f"{'pair':<10} {'cosine':>7}  sentences")
    for label, a, b in PAIRS:
        print(f"{label:<10} {cosine(a, b):7.3f}  {a!r} / {b!r}")
    related = [cosine(a, b) for label, a, b in PAIRS if label == "related"]
    unrelated = [cosine(a, b) for label, a, b in PAIRS if label == "unrelated"]
    print(f"mean cosine: related {sum(related) / len(related):.3f}, unrelated {sum(unrelated) / len(unrelated):.3f}")

    # The words are in the model's word cache by now: the steady cost of one text.
    start = time.perf_counter()
    for _ in range(TIMED_CALLS):
        model.encode(PAIRS[0][1])
    per_call = (time.perf_counter() - start) / TIMED_CALLS
    start = time.perf_counter()
    model.encode(texts * 100)
    per_text = (time.perf_counter() - start) / (len(texts) * 100)
    print(f"loading: {loading * 1e3:.0f} ms; one text per call: {per_call * 1e6:.1f} us; "
          f"{len(texts) * 100} texts in one call: {per_text * 1e6:.2f} us each")
    return 0


if __name__ == "__main__":
    sys.exit(main())
