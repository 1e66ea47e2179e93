#pragma once
// The structural text forms of the schema records, as repr() shows them:
// Schema { groups: {GroupIndex(Int(1)): GroupSchema { ... }}, ungrouped: ..., type: Provided }.
// Always one line: texts are quoted with their control characters escaped.
#include <string>
#include <string_view>

#include "core/quorvel/schema/schema.hpp"

namespace rozodudo::py {

// Int(7), String("age")
void write_identifier_form(std::string& out, const Identifier& id);
// AttributeDataType { data_type: Option(Int), attribute_type: Continuous }
void write_attribute_data_type_form(std::string& out, const AttributeDataType& entry);
// AttributeSchema({AttributeName(String("age")): AttributeDataType { ... }})
void write_attribute_schema_form(std::string& out, const AttributeSchema& schema);
std::string group_schema_form(const GroupSchema& schema);
std::string schema_form(const Schema& schema);

}  // namespace rozodudo::py
