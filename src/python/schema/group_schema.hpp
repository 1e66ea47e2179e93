#pragma once
// PyGroupSchema: the node and edge attribute schemas of one group (or of the
// ungrouped remainder), held by value. Compares by value, is unhashable, prints
// its structural text form and pickles through its byte form.
#include <Python.h>

#include "core/quorvel/schema/schema.hpp"
#include "python/binding/classes.hpp"

namespace rozodudo::py {

ClassBehaviour group_schema_behaviour();

// The group schema held by a PyGroupSchema; the cast TypeError for another object.
const GroupSchema& group_schema_of(PyObject* object);
PyObject* group_schema_to_python(GroupSchema schema);

// The hash slot of the unhashable schema classes: TypeError "unhashable type: '{name}'".
Py_hash_t unhashable(const char* name);

}  // namespace rozodudo::py
