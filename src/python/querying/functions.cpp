#include "python/querying/functions.hpp"

#include "python/binding/entry.hpp"

namespace rozodudo::py {
namespace {

// Expressions arrive with the query engine; until then the roots say so plainly.
PyObject* query_engine_missing(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "the query engine is not part of this build yet");
  return nullptr;
}

PyMethodDef edges_def{"edges", query_engine_missing, METH_NOARGS, "edges()\n--\n\n"};
PyMethodDef groups_def{"groups", query_engine_missing, METH_NOARGS, "groups()\n--\n\n"};
PyMethodDef nodes_def{"nodes", query_engine_missing, METH_NOARGS, "nodes()\n--\n\n"};

}  // namespace

std::array<PyMethodDef*, 3> root_expression_functions() {
  return {&edges_def, &groups_def, &nodes_def};
}

}  // namespace rozodudo::py
