"""corvanet.distill: a static embedding model made from a sentence encoder
(the teacher, run in numpy), and how closely it follows the teacher.

    corvanet.distill(TEACHER, OUT_DIR, corpus=None, dim=None, dtype="F32")
    corvanet.distill.evaluate(MODEL_DIR, teacher=TEACHER, texts=FILE)

TEACHER is a sentence encoder's folder or its Hugging Face hub name
("sentence-transformers/all-MiniLM-L6-v2", "org/name@revision").
The package is callable: `corvanet.distill(...)` is `corvanet.distill.distill(...)`,
so the recipe's modules (teacher, weights, fit, ...) stay importable under it.
Install its needs with the extra: pip install ".[distill]" from a checkout.
"""

from __future__ import annotations

import sys
import types
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:  # at run time __getattr__ imports them on first use
    from corvanet.distill.api import distill, evaluate
    from corvanet.distill.figures import Evaluation
    from corvanet.distill.summary import DistillSummary

__all__ = ["distill", "evaluate", "DistillSummary", "Evaluation"]


def __getattr__(name: str) -> Any:
    # The recipe imports numpy and friends; `import corvanet.distill` alone
    # (as `corvanet --help` does) stays light.
    if name in ("distill", "evaluate"):
        from corvanet.distill import api

        return getattr(api, name)
    if name == "DistillSummary":
        from corvanet.distill import summary

        return summary.DistillSummary
    if name == "Evaluation":
        from corvanet.distill import figures

        return figures.Evaluation
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


class _CallableModule(types.ModuleType):
    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        from corvanet.distill.api import distill

        return distill(*args, **kwargs)


sys.modules[__name__].__class__ = _CallableModule
