"""corvanet/_extras.py: the optional packages, imported where they are used,
and a missing one named with the extra of this package that brings it."""

from __future__ import annotations

import importlib
from types import ModuleType


def install_hint(extra: str) -> str:
    return f'pip install "corvanet_py[{extra}]" (from a checkout: pip install ".[{extra}]")'


def missing(who: str, module: str, extra: str, *, say_extra: bool = True) -> str:
    """The text of a missing package's ImportError: who needs which package
    (the top of a dotted name), and how to install it. say_extra names the
    extra in words; else the command line alone says it."""
    package = module.split(".")[0]
    if say_extra:
        return f'{who} needs the {package!r} package; install the "{extra}" extra: {install_hint(extra)}'
    return f"{who} needs the {package!r} package, which is not installed: {install_hint(extra)}"


def require(module: str, who: str, extra: str, *, say_extra: bool = True) -> ModuleType:
    """The module, imported; an ImportError naming who needs it and the extra
    otherwise."""
    try:
        return importlib.import_module(module)
    except ImportError as e:
        raise ImportError(missing(who, module, extra, say_extra=say_extra)) from e
