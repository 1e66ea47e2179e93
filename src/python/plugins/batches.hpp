#pragma once
// PyNodeBatch, PyEdgeBatch and their iterators: Python's window on the shared,
// immutable node and edge lists that add changes carry. Nothing is copied when a
// batch moves between a change and Python.
#include <Python.h>

#include "core/quorvel/changes/batch.hpp"
#include "python/binding/classes.hpp"

namespace rozodudo::py {

ClassBehaviour node_batch_behaviour();
ClassBehaviour edge_batch_behaviour();
ClassBehaviour node_batch_iterator_behaviour();
ClassBehaviour edge_batch_iterator_behaviour();

// A new batch object sharing `batch`.
PyObject* node_batch_to_python(NodeBatch batch);
PyObject* edge_batch_to_python(EdgeBatch batch);
// The list held by a batch object; the cast TypeError for another object.
const NodeBatch& node_batch_of(PyObject* object);
const EdgeBatch& edge_batch_of(PyObject* object);

}  // namespace rozodudo::py
