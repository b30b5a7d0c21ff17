"""corvanet/_version.py: the installed package's version, for
corvanet.__version__ and for the created_by of what the package writes."""

from __future__ import annotations

import importlib.metadata


def _installed() -> str:
    try:
        return importlib.metadata.version("corvanet_py")
    except importlib.metadata.PackageNotFoundError:
        pass
    for name in importlib.metadata.packages_distributions().get("corvanet", ()):
        return importlib.metadata.version(name)
    return "0+unknown"


VERSION: str = _installed()
