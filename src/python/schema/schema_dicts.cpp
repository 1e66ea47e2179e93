/*
 * Converts schema maps to Python dicts and back; both directions share one generic walk and differ
 * only in how a value is read or written.
 */
#include "python/schema/schema_dicts.hpp"

#include "python/binding/ref.hpp"
#include "python/conversion/attributes.hpp"
#include "python/conversion/value.hpp"
#include "python/schema/attribute_data_type.hpp"
#include "python/schema/group_schema.hpp"

namespace rozodudo::py {
namespace {

template <class Map, class WriteValue>
PyObject* map_to_dict(const Map& map, WriteValue write_value) {
  Ref dict = Ref::steal(check(PyDict_New()));
  for (const auto& [key, value] : map) {
    // PyDict_SetItem takes its own references, so `k` and `v` release theirs at the end of each
    // round. If a step raises, `dict` frees the partly filled dict.
    Ref k = Ref::steal(identifier_to_python(key));
    Ref v = Ref::steal(write_value(value));
    check(PyDict_SetItem(dict.get(), k.get(), v.get()));
  }
  return dict.release();
}

}  // namespace

AttributeSchema extract_attribute_schemas(PyObject* dict) {
  return extract_identifier_map<AttributeSchema>(dict, [](PyObject* v) { return attribute_data_type_of(v); });
}

GroupSchemaMap extract_group_schemas(PyObject* dict) {
  // The lambda's deduced return type drops the reference from group_schema_of, so the map receives
  // a copy.
  return extract_identifier_map<GroupSchemaMap>(dict, [](PyObject* v) { return group_schema_of(v); });
}

PyObject* attribute_schema_to_dict(const AttributeSchema& schema) {
  return map_to_dict(schema, [](const AttributeDataType& entry) { return attribute_data_type_to_python(entry); });
}

PyObject* groups_to_dict(const GroupSchemaMap& groups) {
  return map_to_dict(groups, [](const GroupSchema& group) { return group_schema_to_python(group); });
}

}  // namespace rozodudo::py
