#pragma once
// The byte form of PyQuorvel and what rides on it: `_to_bytes`, `_from_bytes`,
// pickling through `__reduce__` and `_restore`, and `export(writer)`. The
// bodies are rows of the record's method table.
#include <Python.h>

namespace rozodudo::py {

PyObject* record_to_bytes(PyObject* self, PyObject*);
PyObject* record_from_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* record_reduce(PyObject* self, PyObject*);
PyObject* record_restore(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* record_export(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace rozodudo::py
