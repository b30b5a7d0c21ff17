"""corvanet/errors.py: the failures a caller may want to catch by name. Each
is a CorvanetError and also the built-in exception it was before it had a
name, so `except ValueError` and `except RuntimeError` still catch it."""

from __future__ import annotations


class CorvanetError(Exception):
    """Any failure of this package that has a name of its own."""


# ---- the corpus command --------------------------------------------------


class Refused(CorvanetError, RuntimeError):
    """The corpus run was refused before it did anything (the command exits 2)."""


class CorpusChanged(CorvanetError, RuntimeError):
    """The corpus is not the file the run was planned on: it changed while
    it was planned or embedded."""


class ModelUnavailable(CorvanetError, RuntimeError):
    """A worker that cannot load or use the model."""


class SchedulerUnreachable(CorvanetError, ConnectionError):
    """No Dask scheduler answers at the address."""


class Stalled(CorvanetError, RuntimeError):
    """A worker made no progress on a partition for the stall time."""


# ---- distillation --------------------------------------------------------


class CheckpointError(CorvanetError, ValueError):
    """A teacher folder that cannot be distilled."""


class UnsupportedCheckpoint(CheckpointError):
    """A teacher of a kind the distillation does not read (another model
    family, a pickle instead of safetensors, pooling it cannot follow)."""


class InconsistentCheckpoint(CheckpointError):
    """A teacher whose files disagree with each other or with themselves
    (shapes against the config, token IDs against the rows, a damaged file)."""


class CorpusError(CorvanetError, ValueError):
    """A corpus file that cannot be read as the run asks."""


__all__ = ["CheckpointError", "CorpusChanged", "CorpusError", "CorvanetError", "InconsistentCheckpoint",
           "ModelUnavailable", "Refused", "SchedulerUnreachable", "Stalled", "UnsupportedCheckpoint"]
