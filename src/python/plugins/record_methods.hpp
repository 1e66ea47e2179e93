#pragma once
// The plugin rows of PyQuorvel's method table: registration and the listings.
#include <Python.h>

namespace rozodudo::py {

PyObject* record_add_plugin(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* record_remove_plugin(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* record_plugins(PyObject* self, void*);
PyObject* record_plugin_entries(PyObject* self, void*);

}  // namespace rozodudo::py
