#pragma once
// The method tables of PyExpression and PySeries: one row per method (its name,
// text signature, parameters with their conversion rules, and the operation it
// invokes), one generic body instanced per row.
#include <Python.h>

namespace rozodudo::py {

PyMethodDef* expression_methods();
PyMethodDef* series_methods();

}  // namespace rozodudo::py
