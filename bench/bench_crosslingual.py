"""bench/bench_crosslingual.py: the same sentence in several languages, by
static models (and their teacher): how close the vectors of a sentence and
its translations come.

    python bench/bench_crosslingual.py MODEL_DIR... [--teacher NAME_OR_DIR] [--languages fr,de] [--limit 2000]

The sentences are the messages of this machine's programs that every
language named translates (bench/multilingual_corpus.py: the English
original and its translations, from /usr/share/locale). Prints per model
and pair of languages: the mean cosine of a sentence and its translation,
the mean cosine of a sentence and the other sentences' translations (what
an unrelated pair gives), and the share of sentences whose translation is
the nearest of all the translations (top-1 retrieval).
"""

from __future__ import annotations

import argparse
import itertools
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import multilingual_corpus  # noqa: E402

import corvanet  # noqa: E402


def normalised(vectors: np.ndarray) -> np.ndarray:
    v = vectors.astype(np.float64)
    return v / np.maximum(np.linalg.norm(v, axis=1, keepdims=True), 1e-12)


def figures(by_language: dict[str, np.ndarray]) -> list[tuple[str, float, float, float]]:
    rows = []
    for a, b in itertools.combinations(by_language, 2):
        x, y = normalised(by_language[a]), normalised(by_language[b])
        cos = x @ y.T
        same = float(np.diag(cos).mean())
        other = float((cos.sum() - np.trace(cos)) / (cos.size - len(cos)))
        top1 = float((cos.argmax(axis=1) == np.arange(len(cos))).mean())
        rows.append((f"{a}-{b}", same, other, top1))
    return rows


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("models", nargs="+")
    parser.add_argument("--teacher", help="also the sentence encoder itself (a folder or a hub name)")
    parser.add_argument("--languages", default="fr,de")
    parser.add_argument("--limit", type=int, default=2000)
    args = parser.parse_args(argv)
    languages = tuple(args.languages.split(","))
    messages = multilingual_corpus.translations(languages, limit=args.limit)
    names = ("en", *languages)
    print(f"{len(messages):,} messages in {', '.join(names)}, e.g. {messages[len(messages) // 2]}")
    encoders = [(folder, corvanet.TextModel(folder).encode) for folder in args.models]
    if args.teacher:
        from corvanet.distillation.teacher import Teacher

        folder = Path(args.teacher)
        if not folder.is_dir():
            import huggingface_hub

            folder = Path(huggingface_hub.snapshot_download(
                args.teacher, allow_patterns=["*.json", "model.safetensors", "1_Pooling/*", "2_Normalize/*"]))
        encoders.append((f"teacher {args.teacher}", Teacher.open(folder).encode))
    print(f"{'model':<48} {'pair':<6} {'same':>6} {'other':>6} {'top-1':>6}")
    for label, encode in encoders:
        vectors = {lang: encode([m[i] for m in messages]) for i, lang in enumerate(names)}
        for pair, same, other, top1 in figures(vectors):
            print(f"{str(label)[-48:]:<48} {pair:<6} {same:>6.3f} {other:>6.3f} {top1:>6.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
