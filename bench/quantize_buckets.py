"""bench/quantize_buckets.py: how many int8 buckets corvanet's quantiser and
the field's usual float32 one put differently, on the same ranges.

    python bench/quantize_buckets.py MODEL_DIR [--docs 5000]

corvanet: bucket = floor((v - low) * 255 / (high - low)) in float64, a value
at the top of its range in bucket 255. The usual one: step = (high - low) /
255 and bucket = floor((v - low) / step), both in float32. The vectors are
MODEL_DIR's of the machine's documents (bench/real_corpus.py), the ranges
theirs (Quantizer.fit); every differing element is counted, with how many of
them are a column's maximum.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))


def usual_float32(vectors: np.ndarray, low: np.ndarray, high: np.ndarray) -> np.ndarray:
    step = (high - low) / np.float32(255)
    step = np.where(step > 0, step, np.float32(1))
    buckets = np.floor((vectors - low) / step).astype(np.float32)
    return np.clip(buckets, 0, 255).astype(np.int16) - 128


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("model_dir", type=Path)
    parser.add_argument("--docs", type=int, default=5000)
    args = parser.parse_args()

    import real_corpus

    import corvanet

    model = corvanet.TextModel(args.model_dir)
    vectors = model.encode(real_corpus.documents("paragraphs", args.docs))
    quantizer = corvanet.Quantizer.fit(vectors)
    ours = quantizer.quantize(vectors, "int8").astype(np.int16)
    low, high = quantizer.ranges
    theirs = usual_float32(vectors, low, high)
    differ = ours != theirs
    at_max = differ & (vectors == high)
    print(f"{vectors.shape[0]:,} vectors x {vectors.shape[1]} = {vectors.size:,} elements; "
          f"{int(differ.sum()):,} in different buckets ({int(at_max.sum()):,} of them a column's maximum, "
          f"which the usual one puts in bucket {int(theirs[at_max].max()) + 128 if at_max.any() else '-'}); "
          f"largest difference {int(np.abs(ours - theirs).max())} bucket")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
