#pragma once
// Builds data types from their display text, so test tables read like messages.
#include <string_view>

#include "core/quorvel/datatypes/data_type.hpp"

namespace rozodudo::testing {

DataType parse_data_type(std::string_view text);

}  // namespace rozodudo::testing
