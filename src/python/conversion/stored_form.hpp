#pragma once
// The byte forms that the schema classes and edge indices pickle live in the
// core; the binding layer reads them through the core's cursor.
#include "core/quorvel/persist/byte_schema.hpp"

namespace rozodudo::py {

using ByteReader = ByteCursor;

}  // namespace rozodudo::py
