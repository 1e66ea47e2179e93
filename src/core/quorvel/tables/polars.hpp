#pragma once
// DataFrames as this side knows them: a list of Arrow record batches (chunks)
// that the Python layer exchanges with the Polars package through the Arrow C
// stream interface. The export tables are the Arrow tables, one chunk each, so
// the Polars data types follow from the Arrow types (texts as String, Timestamp
// and Duration in milliseconds, Null). The import reads a frame's stream: its
// column names come from the stream's schema, so they are known without rows.
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/arrow/c_abi.hpp"
#include "core/arrow/error.hpp"
#include "core/arrow/import.hpp"
#include "core/arrow/record_batch.hpp"
#include "core/quorvel/changes/batch.hpp"
#include "core/quorvel/errors/error.hpp"
#include "core/quorvel/schema/schema.hpp"
#include "core/quorvel/state/graph_state.hpp"
#include "core/quorvel/tables/table_columns.hpp"
#include "core/result.hpp"

namespace rozodudo {

struct DataFrame {
  std::vector<arrow::RecordBatch> chunks;
};

struct ImportedDataFrame {
  std::vector<std::string> column_names;
  std::vector<arrow::ImportedBatch> chunks;
};

// Takes the stream over (the caller's copy is left released), reads its schema
// and every chunk, and releases it once; Arrow failures come back as they are.
Result<ImportedDataFrame, arrow::ArrowError> import_dataframe(ArrowArrayStream* stream);

using PolarsTables = RecordTables<DataFrame>;

// Export: the layout and errors of the Arrow tables, one chunk per frame.
Result<PolarsTables, QuorvelError> record_to_polars_tables(const GraphState& state);

// ColumnNotFound for the first name the frame lacks.
Result<void, QuorvelError> require_frame_columns(const ImportedDataFrame& frame,
                                                 std::initializer_list<std::string_view> names);

// Import: the index column(s) must be columns of the frame (ColumnNotFound, the
// source before the target), also when it has no rows; then one record per row.
Result<std::vector<NodeEntry>, QuorvelError> node_records_from_dataframe(const ImportedDataFrame& frame,
                                                                         std::string_view index_column);
Result<std::vector<EdgeEntry>, QuorvelError> edge_records_from_dataframe(const ImportedDataFrame& frame,
                                                                         std::string_view source_column,
                                                                         std::string_view target_column);

}  // namespace rozodudo
