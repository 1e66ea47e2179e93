/*
 * Moves frames in and out as Arrow data. A stream is imported into its column names and its
 * chunks, and the chunks then go through the record batch import; on the way out each table
 * becomes a frame with a single chunk. The names are held apart from the chunks so that columns
 * can be checked even in a frame that has none.
 */
#include "core/quorvel/tables/polars.hpp"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <system_error>
#include <utility>

#include "core/arrow/stream.hpp"
#include "core/quorvel/tables/arrow.hpp"
#include "core/quorvel/tables/arrow_import.hpp"

namespace rozodudo {
namespace {

arrow::ArrowError stream_failure(ArrowArrayStream& stream, int code) {
  // Must run before the stream is released, because the message belongs to the stream. It is
  // copied into the error; without one, the code is read as an errno value.
  const char* text = stream.get_last_error != nullptr ? stream.get_last_error(&stream) : nullptr;
  if (text != nullptr && *text != '\0') return arrow::ArrowError{text};
  return arrow::ArrowError{"Arrow stream failed: " + std::generic_category().message(code)};
}

}  // namespace

Result<void, QuorvelError> require_frame_columns(const ImportedDataFrame& frame,
                                                 std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (std::find(frame.column_names.begin(), frame.column_names.end(), name) == frame.column_names.end())
      return Err{ConversionError(conversion_error::ColumnNotFound{std::string(name)})};
  }
  return {};
}

Result<ImportedDataFrame, arrow::ArrowError> import_dataframe(ArrowArrayStream* stream) {
  // In the Arrow C interface a null release callback marks a stream that has already been
  // released.
  if (stream == nullptr || stream->release == nullptr) return Err{arrow::ArrowError{"Arrow stream has been released"}};
  ImportedDataFrame frame;
  // The schema is asked for once more than the stream reader asks: a frame
  // without chunks still names its columns.
  if (stream->get_schema != nullptr) {
    // Zeroed so that a null release tells, after a failed call, that there is no schema to free.
    ArrowSchema raw{};
    if (int code = stream->get_schema(stream, &raw); code != 0) {
      if (raw.release != nullptr) raw.release(&raw);
      // The error is taken first, since release ends the life of its text.
      arrow::ArrowError error = stream_failure(*stream, code);
      stream->release(stream);
      return Err{std::move(error)};
    }
    auto schema = arrow::ImportedSchema::take(&raw);
    if (!schema.ok()) {
      stream->release(stream);
      return Err{std::move(schema).error()};
    }
    // The root is the struct that stands for a row; its children are the columns.
    for (const arrow::SchemaNode& column : (*schema)->root().children) frame.column_names.emplace_back(column.name);
  }
  frame.chunks = RZ_TRY(arrow::import_stream(stream));
  return frame;
}

Result<PolarsTables, QuorvelError> record_to_polars_tables(const GraphState& state) {
  return export_tables<DataFrame>(state, TextLayout::Views, [](arrow::RecordBatch batch) {
    DataFrame frame;
    frame.chunks.push_back(std::move(batch));
    return frame;
  });
}

Result<std::vector<NodeEntry>, QuorvelError> node_records_from_dataframe(const ImportedDataFrame& frame,
                                                                         std::string_view index_column) {
  // With no chunks the batch loop never runs, so only this check reports a missing index column.
  RZ_CHECK(require_frame_columns(frame, {index_column}));
  return node_records_from_record_batches(frame.chunks, index_column);
}

Result<std::vector<EdgeEntry>, QuorvelError> edge_records_from_dataframe(const ImportedDataFrame& frame,
                                                                         std::string_view source_column,
                                                                         std::string_view target_column) {
  // Names are checked in the order given, so a missing source is reported before a missing target.
  RZ_CHECK(require_frame_columns(frame, {source_column, target_column}));
  return edge_records_from_record_batches(frame.chunks, source_column, target_column);
}

}  // namespace rozodudo
