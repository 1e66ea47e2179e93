#pragma once
// PyNodeView, PyEdgeView, PyGroupView: read access to one entity of the record
// the view was made from; the view keeps that state alive and reads only it.
#include <Python.h>

#include "core/quorvel/record.hpp"
#include "python/binding/classes.hpp"

namespace rozodudo::py {

ClassBehaviour node_view_behaviour();
ClassBehaviour edge_view_behaviour();
ClassBehaviour group_view_behaviour();

// New views; NodeNotFound / EdgeNotFound / GroupNotFound when absent.
PyObject* node_view(const Quorvel& record, NodeIndex index);
PyObject* edge_view(const Quorvel& record, EdgeIndex index);
PyObject* group_view(const Quorvel& record, GroupIndex index);

}  // namespace rozodudo::py
