#pragma once
// Query failures as Python exceptions: the class named after the failure's kind
// (TypeError for OperationNotApplicable, QueryError for a kind without a class of
// its own), the failure's text as the one argument.
#include <Python.h>

#include "query/error/failure.hpp"

namespace rozodudo::py {

PyObject* failure_exception_type(const query::Failure& failure);
// A new exception instance, not raised (results carry failed elements so).
PyObject* failure_to_exception(const query::Failure& failure);
// The same for the failure `shape` would make at `element`, none made.
PyObject* failure_to_exception_at(const query::Failure& shape, const query::DynIndexOwned& element);
// Raises the failure's exception. Throws PythonError.
[[noreturn]] void raise_failure(const query::Failure& failure);

}  // namespace rozodudo::py
