#pragma once
// PyQuorvel.to_ron(path) and PyQuorvel.from_ron(path): the record's state as a
// RON text file. Both hold the interpreter lock; file errors raise OSError.
#include <Python.h>

namespace rozodudo::py {

PyObject* record_to_ron(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Static: `self` is unused.
PyObject* record_from_ron(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace rozodudo::py
