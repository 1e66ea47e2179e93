"""An attributed graph kept in memory, with a lazy, optimized query engine."""

from rozodudo import _rozodudo

# Raised when the extension finds one of its own invariants broken; a
# BaseException, so that a plain `except Exception` does not swallow it.
InternalFault = _rozodudo.__internal_fault__

# The query exception classes name this package as their home, so that pickle
# (and with it a worker process handing an error back) finds them here.
_query_exceptions = {
    name: cls
    for name, cls in vars(_rozodudo.querying).items()
    if isinstance(cls, type) and issubclass(cls, BaseException) and cls.__module__ == __name__
}
globals().update(_query_exceptions)

__all__ = ["_rozodudo", "InternalFault", *sorted(_query_exceptions)]
del _query_exceptions
