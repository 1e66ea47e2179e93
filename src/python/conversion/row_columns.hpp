#pragma once
// Sequences of node tuples (index, attributes) and edge tuples (source, target,
// attributes) read straight into typed columns, in one pass: each attribute
// name is converted once per batch (a text name object is known again by its
// identity), each value appended to its name's typed buffer. Values and names
// convert in the order extract_node_tuple / extract_edge_tuple convert them, with
// the same converters, so a bad row raises what the row reader raises.
#include <Python.h>

#include "core/quorvel/changes/column_batch.hpp"

namespace rozodudo::py {

// TypeError `not_iterable` when the object cannot be iterated.
NodeColumns read_node_columns(PyObject* iterable, const char* not_iterable);
EdgeColumns read_edge_columns(PyObject* iterable, const char* not_iterable);

}  // namespace rozodudo::py
