#pragma once
// Sequences of node tuples (index, attributes) and edge tuples (source, target,
// attributes) read straight into typed columns, in one pass: each attribute
// name is converted once per batch (a text name object is known again by its
// identity), each value appended to its name's typed buffer. Values and names
// convert in the order extract_node_tuple / extract_edge_tuple convert them, with
// the same converters, so a bad row raises what the row reader raises.
#include <Python.h>

#include <variant>
#include <vector>

#include "core/quorvel/changes/column_batch.hpp"

namespace rozodudo::py {

// A batch whose columns would hold mostly Absent cells (many names, a few rows
// each) comes back as its row records instead.
using NodeRead = std::variant<NodeColumns, std::vector<NodeEntry>>;
using EdgeRead = std::variant<EdgeColumns, std::vector<EdgeEntry>>;

// TypeError `not_iterable` when the object cannot be iterated.
NodeRead read_node_columns(PyObject* iterable, const char* not_iterable);
EdgeRead read_edge_columns(PyObject* iterable, const char* not_iterable);

}  // namespace rozodudo::py
