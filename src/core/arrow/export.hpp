#pragma once
// Export of built arrays, schemas and record batches through the C data
// interface. The exported structures share the arrays' buffers; their release
// callbacks only drop references and free memory, so they may run on any
// thread and never need the interpreter.
#include "core/arrow/array_data.hpp"
#include "core/arrow/c_abi.hpp"
#include "core/arrow/record_batch.hpp"

namespace rozodudo::arrow {

// `out` must not hold a live structure; it is filled and owned by the consumer.
void export_array(ArrayRef array, ArrowArray* out);

// A flat field (structs are exported through their record batch).
void export_field(const Field& field, ArrowSchema* out);

// The schema as the struct type of its record batches, named "".
void export_schema(const Schema& schema, ArrowSchema* out);

// The batch as one struct array with one child per column, and its schema.
void export_record_batch(const RecordBatch& batch, ArrowArray* array_out, ArrowSchema* schema_out);

}  // namespace rozodudo::arrow
