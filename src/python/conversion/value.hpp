#pragma once
// Python objects to attribute values and identifiers, and back. The converter for
// a Python type is chosen once, from the first object of that type, and cached.
#include <Python.h>

#include <string>

#include "core/quorvel/datatypes/identifier.hpp"
#include "core/quorvel/datatypes/value.hpp"

namespace rozodudo::py {

// All throw PythonError.
Value extract_value(PyObject* object);
Identifier extract_identifier(PyObject* object);
PyObject* value_to_python(const Value& value);
PyObject* value_to_python(const ValueRef& value);
PyObject* identifier_to_python(const Identifier& id);
PyObject* identifier_to_python(const IdentifierRef& id);

// str(object) for messages; "<unprintable {type} object>" when str() raises (that
// exception is reported as unraisable).
std::string object_text(PyObject* object);

}  // namespace rozodudo::py
