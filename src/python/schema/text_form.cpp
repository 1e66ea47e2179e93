/*
 * Builds the repr text of schemas by appending to one string, outer records calling the writers of
 * inner ones. Maps share write_map, which takes a key writer and a value writer, so the output
 * follows each map's own iteration order.
 */
#include "python/schema/text_form.hpp"

#include "core/quorvel/datatypes/char_class.hpp"

namespace rozodudo::py {
namespace {

template <class Map, class WriteKey, class WriteValue>
void write_map(std::string& out, const Map& map, WriteKey write_key, WriteValue write_value) {
  out += '{';
  // The separator is written before each entry but the first, so an empty map gives `{}` and no
  // text ends in a comma.
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    write_key(out, key);
    out += ": ";
    write_value(out, value);
  }
  out += '}';
}

void write_group_schema_form(std::string& out, const GroupSchema& schema) {
  out += "GroupSchema { nodes: ";
  write_attribute_schema_form(out, schema.nodes);
  out += ", edges: ";
  write_attribute_schema_form(out, schema.edges);
  out += " }";
}

}  // namespace

// The tag keeps the number 7 and the text "7" apart: Int(7) against String("7").
void write_identifier_form(std::string& out, const Identifier& id) {
  if (id.is_int()) {
    out += "Int(";
    out += std::to_string(id.as_int());
  } else {
    out += "String(";
    write_quoted(out, id.as_string());
  }
  out += ')';
}

void write_attribute_data_type_form(std::string& out, const AttributeDataType& entry) {
  out += "AttributeDataType { data_type: ";
  write_data_type_debug(out, entry.data_type);
  out += ", attribute_type: ";
  out += attribute_type_name(entry.attribute_type);
  out += " }";
}

void write_attribute_schema_form(std::string& out, const AttributeSchema& schema) {
  out += "AttributeSchema(";
  write_map(
      out, schema,
      [](std::string& o, const AttributeName& name) {
        o += "AttributeName(";
        write_identifier_form(o, name);
        o += ')';
      },
      write_attribute_data_type_form);
  out += ')';
}

std::string group_schema_form(const GroupSchema& schema) {
  std::string out;
  write_group_schema_form(out, schema);
  return out;
}

std::string schema_form(const Schema& schema) {
  std::string out = "Schema { groups: ";
  write_map(
      out, schema.groups,
      [](std::string& o, const GroupIndex& group) {
        o += "GroupIndex(";
        write_identifier_form(o, group);
        o += ')';
      },
      write_group_schema_form);
  out += ", ungrouped: ";
  write_group_schema_form(out, schema.ungrouped);
  out += ", type: ";
  // The field is shown as `type`, although the member is schema_type.
  out += schema_type_name(schema.schema_type);
  out += " }";
  return out;
}

}  // namespace rozodudo::py
