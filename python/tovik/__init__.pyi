# The package re-exports the extension module _tovik; its types are those of _tovik.

from _tovik import *
from _tovik import __all__ as __all__
