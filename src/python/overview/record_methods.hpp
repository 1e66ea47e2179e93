#pragma once
// The summary rows of PyQuorvel: `overview`, `group_overview` and the record's
// text form. The summaries are computed with the interpreter lock released.
#include <Python.h>

namespace rozodudo::py {

PyObject* record_overview(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* record_group_overview(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* record_repr(PyObject* self);

}  // namespace rozodudo::py
