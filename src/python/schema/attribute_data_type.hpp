#pragma once
// PyAttributeDataType: a data type paired with an attribute type. No equality,
// hash or text form of its own; pickles through its byte form.
#include <Python.h>

#include "core/quorvel/schema/schema.hpp"
#include "python/binding/classes.hpp"

namespace rozodudo::py {

ClassBehaviour attribute_data_type_behaviour();

// The pair held by a PyAttributeDataType; the cast TypeError for another object.
const AttributeDataType& attribute_data_type_of(PyObject* object);
PyObject* attribute_data_type_to_python(AttributeDataType entry);

}  // namespace rozodudo::py
