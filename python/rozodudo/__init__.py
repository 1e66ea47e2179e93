"""An attributed graph kept in memory, with a lazy, optimized query engine."""

from rozodudo import _rozodudo

# Raised when the extension finds one of its own invariants broken; a
# BaseException, so that a plain `except Exception` does not swallow it.
InternalFault = _rozodudo.__internal_fault__

__all__ = ["_rozodudo", "InternalFault"]
