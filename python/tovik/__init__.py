"""Tovik Python module"""

# The extension is a top-level module: loading its shared object under a second name would give a
# second, independent copy of every class. The package only re-exports it.
import _tovik
from _tovik import *  # noqa: F401,F403

__all__ = list(_tovik.__all__)
__doc__ = _tovik.__doc__
