#pragma once
// The Arrow PyCapsule interface: capsules named "arrow_schema", "arrow_array" and
// "arrow_array_stream" that own their structure. A consumer that imports a
// structure marks it released; a capsule dropped without that releases it.
#include <Python.h>

#include "core/arrow/c_abi.hpp"
#include "core/arrow/record_batch.hpp"
#include "python/binding/ref.hpp"

namespace rozodudo::py {

// The batch as one struct array: (schema capsule, array capsule). Throws PythonError.
PyObject* record_batch_capsules(const arrow::RecordBatch& batch);
// A stream yielding the batches in order, all of `schema`. Throws PythonError.
PyObject* record_batch_stream_capsule(arrow::SchemaRef schema, std::vector<arrow::RecordBatch> batches);

// None is fine; a capsule is refused with RuntimeError "Schema casting is not
// supported"; anything else is the argument error of `requested_schema`.
void refuse_requested_schema(PyObject* requested_schema);

// Calls an `__arrow_c_stream__` method without arguments and gives the stream in
// the capsule it returns (exactly a capsule, named "arrow_array_stream"); the
// capsule is kept in `holder` while the stream is read. Throws PythonError.
ArrowArrayStream* exported_stream(PyObject* method, Ref& holder);

}  // namespace rozodudo::py
