#include "query/error/causes.hpp"

namespace rozodudo::query {

std::optional<std::string> QuorvelErrorPayload::hint() const {
  switch (error.kind()) {
    case QuorvelErrorKind::GroupNotFound:
      return std::string("add the group first or check `groups()` before querying");
    case QuorvelErrorKind::IncompatibleValueOperands:
    case QuorvelErrorKind::IncompatibleIdentifierOperands:
      return std::string(
          "narrow the values down first using is_string(), is_int(), is_float(), is_bool(), is_datetime() or "
          "is_duration()");
    default:
      return std::nullopt;
  }
}

const ErrorCause* QuorvelErrorPayload::source() const {
  UnderlyingError under = error.underlying();
  if (const auto* cause = std::get_if<const ErrorCause*>(&under)) return *cause;
  return nullptr;
}

}  // namespace rozodudo::query
