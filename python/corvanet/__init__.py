"""corvanet: texts in, embedding vectors out, with a static embedding model.

`TextModel(model_dir)` tokenizes with the model's own `tokenizer.json` and
pools with `corvanet_batch`; model_dir is a folder or a Hugging Face hub
name ("org/name"). Install it with its extra: `pip install ".[text]"`.
`similarity` and `search` compare and rank vectors (numpy only);
`quantize_embeddings` and `Quantizer` make them smaller.
`corvanet.distill(teacher, out_dir)` makes a static model from a sentence
encoder, a folder or a hub name (the extra ".[distill]"). The failures worth
catching by name are in `corvanet.errors`, all under `CorvanetError`.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from corvanet._version import VERSION
from corvanet.errors import CorvanetError
from corvanet.quantize import Quantizer, quantize_embeddings
from corvanet.ranking import search, similarity
from corvanet.text_model import TextModel

if TYPE_CHECKING:  # at run time __getattr__ imports it on first use
    from corvanet import distill as distill

__all__ = ["CorvanetError", "Quantizer", "TextModel", "__version__", "distill", "quantize_embeddings", "search", "similarity"]


def __getattr__(name: str) -> object:
    # corvanet.distill (callable: the recipe) is imported on first use, so
    # that `import corvanet` stays as light as TextModel needs.
    if name == "distill":
        import corvanet.distill

        return corvanet.distill
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__version__: str = VERSION
