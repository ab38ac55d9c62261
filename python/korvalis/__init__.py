"""korvalis: statistical inference with a C++ engine."""

# The core links Arrow C++ from the pyarrow wheel; loading pyarrow first makes
# its shared libraries available to the extension module.
import pyarrow as _pyarrow  # noqa: F401

from . import _core
from ._core import *  # noqa: F401,F403

__version__ = _core.__version__
__all__ = list(_core.__all__)
