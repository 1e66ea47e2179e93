#pragma once
// The data type classes of `datatype` and their conversion to and from DataType.
#include <Python.h>

#include "core/quorvel/datatypes/data_type.hpp"
#include "python/binding/classes.hpp"

namespace rozodudo::py {

// A DataType from an instance of one of the ten data type classes; otherwise
// RuntimeError "Failed to convert {} into DataType". Throws PythonError.
DataType extract_data_type(PyObject* object);
// A new instance of the class matching the data type's kind.
PyObject* data_type_into_object(DataTypeRef type);

// Behaviour rows of the class table.
ClassBehaviour union_behaviour();
ClassBehaviour option_behaviour();

}  // namespace rozodudo::py
