#pragma once
// Record batch streams through the C stream interface: a producer over built
// batches and a reader that takes a foreign stream over.
#include <vector>

#include "core/arrow/c_abi.hpp"
#include "core/arrow/error.hpp"
#include "core/arrow/import.hpp"
#include "core/arrow/record_batch.hpp"
#include "core/result.hpp"

namespace rozodudo::arrow {

// Fills `out` with a stream that yields `batches` in order and then ends. Every
// batch must have `schema`. The stream owns the batches (which share their
// buffers) and may be released on any thread.
Result<void, ArrowError> export_stream(SchemaRef schema, std::vector<RecordBatch> batches, ArrowArrayStream* out);

// Takes the stream over (the caller's copy is left released), reads its schema
// and every batch until the end, validating each, and releases the stream once.
// The first failure of the producer or of validation ends the read.
Result<std::vector<ImportedBatch>, ArrowError> import_stream(ArrowArrayStream* stream);

}  // namespace rozodudo::arrow
