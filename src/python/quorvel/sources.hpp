#pragma once
// Node and edge sources of the bulk adds: a producer object, a DataFrame or Arrow
// stream with its column names, or a sequence of tuples. A source is read to its
// end before anything is applied, so a failing row adds nothing.
#include <Python.h>

#include <variant>

#include "core/quorvel/changes/batch.hpp"
#include "core/quorvel/changes/column_batch.hpp"

namespace rozodudo::py {

NodeBatch extract_node_source(PyObject* source);
EdgeBatch extract_edge_source(PyObject* source);

// The same sources for a record without plugins: typed columns, or rows where a
// table does not take the column form (its batches differ in their columns, or
// an attribute name repeats).
using NodeSource = std::variant<NodeColumns, NodeBatch>;
using EdgeSource = std::variant<EdgeColumns, EdgeBatch>;
NodeSource extract_node_columns(PyObject* source);
EdgeSource extract_edge_columns(PyObject* source);

}  // namespace rozodudo::py
