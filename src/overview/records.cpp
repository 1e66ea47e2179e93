/*
 * Orders the values with value_total_cmp and moves them into the result; duplicates are not
 * removed here.
 */
#include "overview/records.hpp"

#include <algorithm>

namespace rozodudo::overview {

CategoricalData categorical_data(std::vector<Value> values) {
  std::stable_sort(values.begin(), values.end(),
                   [](const Value& a, const Value& b) { return value_total_cmp(a, b) < 0; });
  return CategoricalData{std::move(values)};
}

}  // namespace rozodudo::overview
