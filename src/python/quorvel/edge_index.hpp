#pragma once
// PyEdgeIndex: the user-visible index of an edge (tag, offset). No constructor:
// instances come from the record and from `_from_bytes`. Text form
// 000000000000001f:7, equality by tag and offset, a value hash, a 12-byte pickle form.
#include <Python.h>

#include "core/quorvel/datatypes/edge_index.hpp"
#include "python/binding/classes.hpp"

namespace rozodudo::py {

ClassBehaviour edge_index_behaviour();

PyObject* edge_index_to_python(const EdgeIndex& index);
// The index held by a PyEdgeIndex; the cast TypeError for another object.
EdgeIndex edge_index_of(PyObject* object);
// The same for a named argument: "argument '{parameter}': ... cannot be cast as 'PyEdgeIndex'".
EdgeIndex extract_edge_index_argument(PyObject* object, const char* parameter);

}  // namespace rozodudo::py
