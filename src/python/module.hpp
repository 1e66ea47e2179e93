#pragma once
// Registration of entries in the extension's modules; each entry is named once in
// the module's `__all__`, in registration order.
#include <Python.h>

#include <cstdint>

#include "python/class_ids.hpp"

namespace rozodudo::py {

// All throw PythonError.
void add_module_entry(PyObject* module, PyObject* name, PyObject* value);
void add_module_entry(PyObject* module, const char* name, PyObject* value);
void register_class(PyObject* module, ClassId id);
void register_function(PyObject* module, PyMethodDef* definition);
void register_constant(PyObject* module, const char* name, std::uint64_t value);

}  // namespace rozodudo::py
