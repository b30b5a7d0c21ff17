"""corvanet.distillation: a static embedding model made from a sentence
encoder (the teacher, run in numpy), and how closely it follows the teacher.

    corvanet.distill(TEACHER, OUT_DIR, corpus=None, dim=None, dtype="F32")
    corvanet.evaluate(MODEL_DIR, teacher=TEACHER, texts=FILE)

TEACHER is a sentence encoder's folder or its Hugging Face hub name
("sentence-transformers/all-MiniLM-L6-v2", "org/name@revision").
The recipe's steps are its modules (teacher, weights, fit, run, ...); this
package and the modules named below import no numpy, so `import corvanet`
stays light. Install its needs with the extra: pip install ".[distill]"
from a checkout.
"""

from __future__ import annotations

from corvanet.distillation.api import distill, evaluate
from corvanet.distillation.figures import Evaluation, Retrieval
from corvanet.distillation.params import DistillParams
from corvanet.distillation.summary import DistillSummary

__all__ = ["DistillParams", "DistillSummary", "Evaluation", "Retrieval", "distill", "evaluate"]
