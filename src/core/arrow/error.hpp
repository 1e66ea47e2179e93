#pragma once
// Errors of the Arrow layer: malformed foreign data, failed streams, failed
// exports. Callers show the message as it is.
#include <string>

namespace rozodudo::arrow {

struct ArrowError {
  std::string message;
};

}  // namespace rozodudo::arrow
