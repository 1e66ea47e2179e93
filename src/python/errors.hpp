#pragma once
// Record errors as Python exceptions, and Python exceptions carried through the
// core inside record errors (a plugin hook or writer that raised).
#include <Python.h>

#include "core/quorvel/errors/error.hpp"
#include "core/result.hpp"

namespace rozodudo::py {

// Raises the exception of a record error: a Python exception or query failure in
// its cause chain comes back out unchanged, otherwise the class of its variant
// with the error's text. Throws PythonError.
[[noreturn]] void raise_quorvel_error(const QuorvelError& error);

// Unwraps a Result of the core, raising its error.
template <class T>
T unwrap(Result<T, QuorvelError>&& result) {
  if (!result.ok()) raise_quorvel_error(result.error());
  return std::move(result).value();
}
inline void unwrap(Result<void, QuorvelError>&& result) {
  if (!result.ok()) raise_quorvel_error(result.error());
}

// Takes the pending Python exception into a cause that the core can carry.
SharedErrorCause take_python_exception();

// A link of a cause chain that stands for a Python exception (a raised one, or a
// query failure's exception) answers with a new reference to it; null otherwise.
using CauseToException = PyObject* (*)(const ErrorCause& cause);
void register_cause_converter(CauseToException converter);

}  // namespace rozodudo::py
