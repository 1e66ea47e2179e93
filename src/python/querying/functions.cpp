/*
 * Backs the module functions edges, groups and nodes, each of which starts a new unbound
 * expression from one root of the query engine.
 */
#include "python/querying/functions.hpp"

#include "python/binding/entry.hpp"
#include "python/querying/expression.hpp"

namespace rozodudo::py {
namespace {

// The root is a template argument because a PyMethodDef has no room for extra data.
template <query::DynExpressionHandle (*Root)()>
PyObject* root_expression(PyObject*, PyObject*) {
  return guarded([] { return expression_to_python(Root()); });
}

PyMethodDef edges_def{"edges", root_expression<query::all_edges_expression>, METH_NOARGS, "edges()\n--\n\n"};
PyMethodDef groups_def{"groups", root_expression<query::all_groups_expression>, METH_NOARGS, "groups()\n--\n\n"};
PyMethodDef nodes_def{"nodes", root_expression<query::all_nodes_expression>, METH_NOARGS, "nodes()\n--\n\n"};

}  // namespace

// Python function objects keep the address of their definition, so these point to statics and not
// to copies.
std::array<PyMethodDef*, 3> root_expression_functions() {
  return {&edges_def, &groups_def, &nodes_def};
}

}  // namespace rozodudo::py
