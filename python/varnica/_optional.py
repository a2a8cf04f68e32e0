"""Access to the optional libraries (pandas, NumPy, SciPy, matplotlib).

The companion itself needs only the standard library and the extension. The functions that take or
return objects of the scientific stack import those libraries on first use through `require`, so
that a missing library is reported as a clear ImportError naming the extra to install. `loaded`
answers "could this object come from that library?" without importing anything: an object can only
be a DataFrame if pandas has already been imported by whoever made it.
"""

from __future__ import annotations

import importlib
import sys
from types import ModuleType

__all__ = ["loaded", "require"]


def require(module: str, feature: str, extra: str | None = None) -> ModuleType:
    """Import `module` for `feature`, or raise an ImportError that says how to install it."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        distribution = module.split(".")[0]
        hint = f"pip install 'varnica[{extra}]'" if extra else f"pip install {distribution}"
        raise ImportError(f"{feature} needs {distribution}; install it with {hint}") from error


def loaded(module: str) -> ModuleType | None:
    """The module if somebody has imported it already, else None (never imports)."""
    return sys.modules.get(module)
