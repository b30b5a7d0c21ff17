"""corvanet/distillation/params.py: every choice of a distillation as one frozen
value, checked once where it is built (distill()'s keywords or the command
line) and recorded whole in the model's config.json. Imports nothing heavy:
`import corvanet` reads it."""

from __future__ import annotations

import dataclasses
import os
import types
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from corvanet.distillation.defaults import (COMMON_DIRECTIONS, DEFAULT_A, DEFAULT_BATCH, DEFAULT_BATCH_TOKENS,
                                                 DEFAULT_EPOCHS, DEFAULT_INPUT, DEFAULT_L2, DEFAULT_LEARNING_RATE,
                                                 DEFAULT_SCALE, DEFAULT_SHARE, DEFAULT_UNITS, DEFAULT_WORDS, DTYPES,
                                                 UNFITTED_SHARE, VOCABULARY_FROM, WORDLIST_LANGUAGE, DEFAULT_WORDLIST_SHARE)

def _whole(value: Any) -> bool:
    return not isinstance(value, bool) and isinstance(value, int) and value >= 0


@dataclasses.dataclass(frozen=True)
class DistillParams:
    """What distill() makes a model from, as its keywords name it (see
    distill()); teacher and corpus as given, prompts a read-only mapping."""
    teacher: str | os.PathLike[str]
    corpus: str | os.PathLike[str] | None = None
    dim: int | None = None
    dtype: str = "F32"
    sif_a: float = DEFAULT_A
    fit_corpus: bool = True
    epochs: int = DEFAULT_EPOCHS
    learning_rate: float = DEFAULT_LEARNING_RATE
    l2: float = DEFAULT_L2
    batch_size: int = DEFAULT_BATCH
    common_directions: int = COMMON_DIRECTIONS
    seed: int = 0
    threads: int | None = None
    batch_tokens: int = DEFAULT_BATCH_TOKENS
    vocabulary_size: int = DEFAULT_WORDS
    short_units: int = DEFAULT_UNITS
    unit_share: float = DEFAULT_SHARE
    common_directions_after_fit: int = 0
    word_scale: float = DEFAULT_SCALE
    word_input: str = DEFAULT_INPUT
    unfitted_share: float = UNFITTED_SHARE
    wordlist_share: float = DEFAULT_WORDLIST_SHARE
    run_evaluation: bool = True
    progress: bool = True
    prompts: Mapping[str, str] = dataclasses.field(default_factory=dict)
    default_prompt_name: str | None = None
    revision: str | None = None
    cache_dir: str | os.PathLike[str] | None = None
    languages: tuple[str, ...] = (WORDLIST_LANGUAGE,)
    vocabulary_from: str = "all"

    def __post_init__(self) -> None:
        # The checks that need no teacher, before any slow step; dim is
        # checked against the teacher's width once it is open.
        if self.dtype not in DTYPES:
            raise ValueError(f"dtype must be one of {', '.join(DTYPES)}, not {self.dtype!r}")
        object.__setattr__(self, "prompts", _prompts(self.prompts, self.default_prompt_name))
        if not 0 <= self.wordlist_share <= 1:
            raise ValueError(f"wordlist_share must lie in [0, 1], not {self.wordlist_share!r}")
        _require_packages(self)
        if self.vocabulary_from not in VOCABULARY_FROM:
            raise ValueError(f"vocabulary_from must be one of {', '.join(VOCABULARY_FROM)}, "
                             f"not {self.vocabulary_from!r}")
        if self.vocabulary_from == "corpus" and self.corpus is None:
            raise ValueError('vocabulary_from="corpus" needs a corpus')
        if self.corpus is None or self.vocabulary_from == "languages" or self.wordlist_share:
            from corvanet.distillation.weights import check_languages

            object.__setattr__(self, "languages", check_languages(self.languages))
        else:
            object.__setattr__(self, "languages", tuple(self.languages))
        if not _whole(self.vocabulary_size):
            raise ValueError(f"vocabulary_size must be a whole number of words, 0 or more, not {self.vocabulary_size!r}")
        if not _whole(self.short_units):
            raise ValueError(f"short_units must be a whole number, 0 or more, not {self.short_units!r}")
        if not 0 <= self.unfitted_share <= 1:
            raise ValueError(f"unfitted_share must lie in [0, 1], not {self.unfitted_share!r}")
        if not 0 <= self.unit_share < 1:
            raise ValueError(f"unit_share must lie in [0, 1), not {self.unit_share!r}")

    def record(self) -> dict[str, Any]:
        """Every field for config.json. A path is recorded by its last part
        only (the teacher's folder by its name, as "teacher" records it), so
        a model that is shared names no folder of the machine that made it."""
        from corvanet.distillation.origin import teacher_is_hub_name

        fields = {f.name: getattr(self, f.name) for f in dataclasses.fields(self)}
        fields["teacher"] = (self.teacher if teacher_is_hub_name(self.teacher) else _last_part(self.teacher))
        fields["corpus"] = _last_part(self.corpus)
        fields["cache_dir"] = _last_part(self.cache_dir)
        fields["prompts"] = dict(self.prompts)
        fields["languages"] = list(self.languages)
        return fields


def _last_part(path: Any) -> Any:
    return Path(path).absolute().name if isinstance(path, (str, os.PathLike)) else path


def _prompts(prompts: Any, default: Any) -> Mapping[str, str]:
    if prompts is None:
        prompts = {}
    if not isinstance(prompts, (dict, types.MappingProxyType)) or not all(
            isinstance(k, str) and k and isinstance(v, str) for k, v in prompts.items()):
        raise TypeError("prompts must be a dict of names (non-empty str) to texts (str)")
    if default is not None and not isinstance(default, str):
        raise TypeError(f"default_prompt_name must be a str or None, not {type(default).__name__}")
    return types.MappingProxyType(dict(prompts))


def _require_packages(params: DistillParams) -> None:
    """Every package the run will import, named before the teacher's pass."""
    from corvanet.distillation import needs
    from corvanet.distillation.origin import teacher_is_hub_name

    needs.require(needs.for_distill(hub=teacher_is_hub_name(params.teacher), corpus=params.corpus is not None,
                                    fit=params.fit_corpus, evaluate=params.run_evaluation,
                                    progress=params.progress, wordlists=bool(params.wordlist_share)),
                  "corvanet distill")

