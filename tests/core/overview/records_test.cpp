/*
 * Checks the order that categorical_data gives a mixed list: Null, booleans, numbers of both kinds
 * together, then texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "overview/records.hpp"

namespace rozodudo::overview {
namespace {

TEST(CategoricalData, SortsByKindThenValueKeepingEqualsInOrder) {
  std::vector<Value> values = {Value("b"), Value(int64_t{2}), Value(true), Value(),  Value(1.5),
                               Value("a"), Value(false),      Value(2.0),  Value("ab")};
  CategoricalData data = categorical_data(std::move(values));
  std::vector<std::string> shown;
  // The debug form names the kind, so Int(2) and Float(2) can be told apart although they compare
  // equal.
  for (const Value& value : data.distinct_values) shown.push_back(value_debug(value));
  // Int 2 and Float 2.0 compare equal and keep their order; texts by bytes.
  EXPECT_EQ(shown, (std::vector<std::string>{"Null", "Bool(false)", "Bool(true)", "Float(1.5)", "Int(2)", "Float(2)",
                                             "String(\"a\")", "String(\"ab\")", "String(\"b\")"}));
}

}  // namespace
}  // namespace rozodudo::overview
