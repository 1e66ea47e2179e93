#pragma once
// PyExpression (an unbound query), PySeries (a query bound to one record) and
// PyArgument (a query with a missing-value policy). Their values live in the
// query engine; these classes only convert, invoke by name and wrap.
#include <Python.h>

#include "core/quorvel/record.hpp"
#include "python/binding/classes.hpp"
#include "query/dynamic/argument.hpp"
#include "query/execution.hpp"

namespace rozodudo::py {

struct ExpressionContent {
  query::DynExpressionHandle handle;
};
struct SeriesContent {
  query::SeriesRef series;
};
struct ArgumentContent {
  query::DynArgumentRef argument;
};

ClassBehaviour expression_behaviour();
ClassBehaviour series_behaviour();
ClassBehaviour argument_behaviour();

PyObject* expression_to_python(query::DynExpressionHandle handle);
PyObject* series_to_python(query::SeriesRef series);

// `PyQuorvel.query(expression)`: a new PySeries holding a copy of the
// expression's handle, bound to `record` with the default optimizer. Raises the
// binding layer's cast TypeError, reworded for the parameter `expression`, when
// the object is not a PyExpression. Throws PythonError.
PyObject* make_series(PyObject* expression, const Quorvel& record);
// `PyQuorvel.nodes()`, `edges()`, `groups()`: a PySeries over all entities of a
// kind of `record`. Throws PythonError.
PyObject* make_root_series(query::EntityKind kind, const Quorvel& record);

}  // namespace rozodudo::py
