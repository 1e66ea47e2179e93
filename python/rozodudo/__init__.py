"""An attributed graph kept in memory, with a lazy, optimized query engine."""

from rozodudo import _rozodudo

__all__ = ["_rozodudo"]
