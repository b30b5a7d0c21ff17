"""An independent numpy reference for the pooled embedding, in binary32."""

import numpy as np


def embed(rows: np.ndarray, tokens, normalize: bool) -> np.ndarray:
    """Sequential binary32 sum of the rows, mean, optional L2 normalisation."""
    rows = np.asarray(rows).astype(np.float32)
    width = rows.shape[1]
    with np.errstate(all="ignore"):
        acc = np.zeros(width, dtype=np.float32)
        for token in tokens:
            acc = acc + rows[token]
        acc = acc / np.float32(len(tokens))
        if width == 0 or not normalize:
            return acc
        total = np.float32(0)
        for x in acc:
            total = np.float32(total + np.float32(x * x))
        norm = np.sqrt(total)
        if not norm > np.float32(1e-12):
            norm = np.float32(1e-12)
        return acc / norm

