"""corvanet: texts in, embedding vectors out, with a static embedding model.

`TextModel(model_dir)` tokenizes with the model's own `tokenizer.json` and
pools with `corvanet_batch`; model_dir is a folder or a Hugging Face hub
name ("org/name"). Install it with its extra: `pip install ".[text]"`.
`similarity` and `search` compare and rank vectors (numpy only);
`quantize_embeddings` and `Quantizer` make them smaller.
`corvanet.distill(teacher, out_dir)` makes a static model from a sentence
encoder, a folder or a hub name (the extra ".[distill]"), and
`corvanet.evaluate(model_dir, teacher=...)` measures how closely a static
model follows it; the recipe's steps are in `corvanet.distillation`. The failures worth
catching by name are in `corvanet.errors`, all under `CorvanetError`.
"""

from __future__ import annotations

from corvanet._version import VERSION
from corvanet.distillation.api import distill, evaluate
from corvanet.errors import CorvanetError
from corvanet.quantize import Quantizer, quantize_embeddings
from corvanet.ranking import search, similarity
from corvanet.text_model import TextModel

__all__ = ["CorvanetError", "Quantizer", "TextModel", "__version__", "distill", "evaluate", "quantize_embeddings",
           "search", "similarity"]

__version__: str = VERSION
