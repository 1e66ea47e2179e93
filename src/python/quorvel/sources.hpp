#pragma once
// Node and edge sources of the bulk adds: a producer object, a DataFrame or Arrow
// stream with its column names, or a sequence of tuples. A source is read to its
// end before anything is applied, so a failing row adds nothing.
#include <Python.h>

#include "core/quorvel/changes/batch.hpp"

namespace rozodudo::py {

NodeBatch extract_node_source(PyObject* source);
EdgeBatch extract_edge_source(PyObject* source);

}  // namespace rozodudo::py
