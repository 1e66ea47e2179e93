#pragma once
// PyAttributeType and PySchemaType: enumeration classes over the core's
// AttributeType and SchemaType. PySchemaType numbers the two modes the other way
// round (Provided 0, Inferred 1); conversions go by name.
#include <Python.h>

#include "core/quorvel/schema/schema.hpp"
#include "python/binding/classes.hpp"

namespace rozodudo::py {

// The enumeration protocol plus the static method `infer(data_type)`.
ClassBehaviour attribute_type_behaviour();

// The value of a PyAttributeType (or PySchemaType) instance; the cast TypeError otherwise.
AttributeType attribute_type_of(PyObject* object);
SchemaType schema_type_of(PyObject* object);
// New instances, not the class attribute objects.
PyObject* attribute_type_to_python(AttributeType type);
PyObject* schema_type_to_python(SchemaType type);

}  // namespace rozodudo::py
