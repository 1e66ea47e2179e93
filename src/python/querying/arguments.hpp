#pragma once
// The conversion of a query method's Python arguments into call arguments, by the
// rule of each parameter: value, mask, scalar, set, expression, count, attribute
// name, group index, cast target, value target, edge direction.
#include <Python.h>

#include <cstdint>
#include <optional>

#include "query/dynamic/argument.hpp"

namespace rozodudo::py {

enum class ArgumentRule : std::uint8_t {
  None,
  Value,
  Mask,
  Scalar,
  Set,
  Expression,
  Count,
  AttributeName,
  GroupIndex,
  CastTarget,
  ValueTarget,
  EdgeDirection,
};

// Converts one parameter; `receiver` is the receiving expression's descriptor,
// whose innermost value role decides how a literal is read. Throws PythonError.
query::CallArgument convert_argument(ArgumentRule rule, PyObject* object, const query::LaneDescriptor& receiver,
                                     const char* parameter);

// A PySeries (its own copy, checked by the series shape rule) or a PyExpression.
std::optional<query::ArgumentSource> extract_expression_source(PyObject* object);

// `on_missing_drop()` and `on_missing_replace(replacement)` of a source.
query::DynArgumentRef missing_drop(query::ArgumentSource source);
query::DynArgumentRef missing_replace(query::ArgumentSource source, PyObject* replacement);

}  // namespace rozodudo::py
