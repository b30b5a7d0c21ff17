"""corvanet: texts in, embedding vectors out, with a static embedding model.

`TextModel(model_dir)` tokenizes with the model's own `tokenizer.json` and
pools with `corvanet_batch`; install it with its extra: `pip install ".[text]"`.
`similarity` and `search` compare and rank vectors (numpy only);
`quantize_embeddings` and `Quantizer` make them smaller.
"""

from __future__ import annotations

import importlib.metadata

from corvanet.quantize import Quantizer, quantize_embeddings
from corvanet.ranking import search, similarity
from corvanet.text_model import TextModel

__all__ = ["Quantizer", "TextModel", "__version__", "quantize_embeddings", "search", "similarity"]


def _version() -> str:
    try:
        return importlib.metadata.version("corvanet_py")
    except importlib.metadata.PackageNotFoundError:
        pass
    for name in importlib.metadata.packages_distributions().get(__name__, ()):
        return importlib.metadata.version(name)
    return "0+unknown"


__version__: str = _version()
