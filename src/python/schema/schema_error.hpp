#pragma once
// Schema refusals reach Python as the record error's Schema variant: ValueError
// with the refusal's own text.
#include "core/quorvel/errors/error.hpp"
#include "python/errors.hpp"

namespace rozodudo::py {

[[noreturn]] inline void raise_schema_error(SchemaError error) {
  raise_quorvel_error(QuorvelError(quorvel_error::Schema(std::move(error))));
}

template <class T>
T unwrap_schema(Result<T, SchemaError>&& result) {
  if (!result.ok()) raise_schema_error(std::move(result).error());
  return std::move(result).value();
}
inline void unwrap_schema(Result<void, SchemaError>&& result) {
  if (!result.ok()) raise_schema_error(std::move(result).error());
}

}  // namespace rozodudo::py
