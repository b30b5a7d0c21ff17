"""The corpus command's refusals: what it will not do to an output folder or
a machine, said before any work and without touching anything."""

from __future__ import annotations

from ..errors import CorpusChanged, ModelUnavailable, Refused

__all__ = ["CorpusChanged", "ForeignEntries", "ModelUnavailable", "OutsideOutDir", "Refused"]


class ForeignEntries(Refused):
    """OUT_DIR holds entries this program did not write."""

    def __init__(self, out_dir: str, entries: list[str]) -> None:
        shown = ", ".join(entries[:10]) + (f" and {len(entries) - 10} more" if len(entries) > 10 else "")
        super().__init__(
            f"{out_dir} holds {len(entries)} entr{'y' if len(entries) == 1 else 'ies'} that corvanet embed did not "
            f"write: {shown}; nothing is deleted, moved or overwritten: move them away, or choose another OUT_DIR"
        )
        self.entries = entries


class OutsideOutDir(Refused):
    """A manifest or a run record names a file outside OUT_DIR."""
