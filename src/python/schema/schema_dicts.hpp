#pragma once
// Schema dictionaries between Python and the core: attribute name to
// PyAttributeDataType, and group index to PyGroupSchema. Every value is copied
// both ways, so a returned dict shares nothing with the schema it came from.
#include <Python.h>

#include "core/quorvel/schema/schema.hpp"

namespace rozodudo::py {

// A dict into a map with fresh hash keys, in the dict's order; a value of another
// class raises the cast TypeError naming PyAttributeDataType (PyGroupSchema).
AttributeSchema extract_attribute_schemas(PyObject* dict);
GroupSchemaMap extract_group_schemas(PyObject* dict);

// New dicts in map order, with new objects holding copies.
PyObject* attribute_schema_to_dict(const AttributeSchema& schema);
PyObject* groups_to_dict(const GroupSchemaMap& groups);

}  // namespace rozodudo::py
