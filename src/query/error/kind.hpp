#pragma once
// The kind of a query failure: the identity of its cause's payload type and the
// catalogue name. Kinds are equal exactly when their identifiers are; several
// payload types may share one name and still be distinct kinds.
#include <string_view>

#include "query/type_identity.hpp"

namespace rozodudo::query {

struct FailureKind {
  TypeId128 identifier;
  std::string_view name;

  friend bool operator==(const FailureKind& a, const FailureKind& b) { return a.identifier == b.identifier; }
};

}  // namespace rozodudo::query
