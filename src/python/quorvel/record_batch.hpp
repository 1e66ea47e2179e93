#pragma once
// PyRecordBatch: one exported node or edge table, offered to any consumer of the
// Arrow PyCapsule interface as a struct array or a one-batch stream. Exports
// share the batch's buffers; nothing is copied.
#include <Python.h>

#include "core/arrow/record_batch.hpp"
#include "python/binding/classes.hpp"

namespace rozodudo::py {

ClassBehaviour record_batch_behaviour();

PyObject* record_batch_to_python(arrow::RecordBatch batch);

}  // namespace rozodudo::py
