#pragma once
// The structural debug form of an attribute summary:
// AttributeOverview { data_type: String, data: Unstructured { distinct_count: 3 } }
#include <string>

#include "overview/records.hpp"

namespace rozodudo::overview {

std::string attribute_overview_debug(const AttributeOverview& attribute);

// Shortest digits that read back to the same number, always with a fraction or
// an exponent: 1.0, 0.1, 1e16, 1.5e-7, NaN, inf, -inf.
void write_float_debug(double value, std::string& out);

}  // namespace rozodudo::overview
