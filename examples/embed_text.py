"""Embeds real sentences with corvanet_py and prints their cosine similarities.

The model folder is one written by make_static_model.py: model.safetensors
with tokenizer.json beside it. Text is tokenised with the `tokenizers`
library; corvanet_py only ever sees the token IDs.

    python examples/embed_text.py MODEL_DIR
"""

from __future__ import annotations

import argparse
import math
import sys
import time
from pathlib import Path

import corvanet_py
from text_tokens import load_encoder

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


def cosine(a: list[float], b: list[float]) -> float:
    dot = sum(x * y for x, y in zip(a, b))
    return dot / (math.sqrt(sum(x * x for x in a)) * math.sqrt(sum(y * y for y in b)))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("model_dir", type=Path, help="folder with model.safetensors and tokenizer.json")
    args = parser.parse_args(argv)

    token_ids = load_encoder(args.model_dir / "tokenizer.json")
    model = corvanet_py.StaticEmbedding(str(args.model_dir), normalize=True)

    # The first call reads the whole weights file; later calls only decode
    # rows they have not seen yet.
    first_ids = token_ids(PAIRS[0][1])
    start = time.perf_counter()
    model.embed_tokens(first_ids)
    first_call = time.perf_counter() - start

    cache: dict[str, list[float]] = {}

    def embed(text: str) -> list[float]:
        if text not in cache:
            cache[text] = model.embed_tokens(token_ids(text))
        return cache[text]

    print(f"{'pair':<10} {'cosine':>7}  sentences")
    for label, a, b in PAIRS:
        print(f"{label:<10} {cosine(embed(a), embed(b)):7.3f}  {a!r} / {b!r}")
    related = [cosine(embed(a), embed(b)) for label, a, b in PAIRS if label == "related"]
    unrelated = [cosine(embed(a), embed(b)) for label, a, b in PAIRS if label == "unrelated"]
    print(f"mean cosine: related {sum(related) / len(related):.3f}, unrelated {sum(unrelated) / len(unrelated):.3f}")

    # Every row is cached by now, so this is the steady per-call cost.
    start = time.perf_counter()
    for _ in range(TIMED_CALLS):
        model.embed_tokens(first_ids)
    per_call = (time.perf_counter() - start) / TIMED_CALLS
    print(
        f"first call (reads the weights file): {first_call * 1e3:.1f} ms; "
        f"later calls ({len(first_ids)} tokens, rows cached): {per_call * 1e6:.1f} us each"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
