#pragma once
// Small builders for schema tests: data types from their text, attribute maps and
// attribute schemas from initializer lists.
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "core/quorvel/schema/schema.hpp"
#include "data_type_parse.hpp"

namespace rozodudo::testing {

inline DataType T(std::string_view text) { return parse_data_type(text); }
inline Value I(int64_t number) { return Value(number); }

inline AttributeMap attrs(std::initializer_list<std::pair<AttributeName, Value>> entries) {
  AttributeMap map;
  for (const auto& [name, value] : entries) map.insert_or_assign(name, value);
  return map;
}

struct Entry {
  AttributeName name;
  std::string_view type;
  AttributeType attribute_type = AttributeType::Unstructured;
};

inline AttributeSchema schema_of(std::initializer_list<Entry> entries) {
  AttributeSchema schema;
  for (const Entry& e : entries) schema.insert_or_assign(e.name, AttributeDataType{T(e.type), e.attribute_type});
  return schema;
}

}  // namespace rozodudo::testing
