#pragma once
// Nodes and edges from Arrow record batches: the index column(s) give the
// indices, every other column one attribute named by its text. Cells are read
// in place from the Arrow buffers and converted one by one; the first failing
// cell ends the import and nothing is returned, so a failing row adds nothing.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/arrow/array_view.hpp"
#include "core/arrow/import.hpp"
#include "core/quorvel/changes/batch.hpp"
#include "core/quorvel/datatypes/table_cell.hpp"
#include "core/quorvel/errors/error.hpp"
#include "core/result.hpp"

namespace rozodudo {

// The cell at a row: the readable types as their values (text borrowed from the
// array), null rows as Null, every other entry as Unsupported with its text.
TableCell array_value_at(const arrow::ArrayView& array, std::int64_t row);

// The cell at a row as the import converts it: a value, or as a node index.
Result<Value, QuorvelError> array_cell_value(const arrow::ArrayView& array, std::int64_t row);
Result<Identifier, QuorvelError> array_cell_identifier(const arrow::ArrayView& array, std::int64_t row);

// An attribute column of a batch: a string attribute name and the column.
struct AttributeArray {
  AttributeName name;
  const arrow::ArrayView* column;
};

// Every column of the batch, in order, whose name is none of `index_columns`.
std::vector<AttributeArray> record_batch_attribute_columns(const arrow::ImportedBatch& batch,
                                                           std::span<const std::string_view> index_columns);

// The rows of one batch appended to `out`, in row order; the first error ends it.
// Within a row the index (source, then target) comes before the attributes.
Result<void, QuorvelError> collect_node_rows(const arrow::ArrayView& index,
                                             std::span<const AttributeArray> attributes,
                                             std::vector<NodeEntry>& out);
Result<void, QuorvelError> collect_edge_rows(const arrow::ArrayView& source, const arrow::ArrayView& target,
                                             std::span<const AttributeArray> attributes,
                                             std::vector<EdgeEntry>& out);

// One record per row, batches in order. Each batch must hold the index column(s)
// itself (ColumnNotFound, the source before the target).
Result<std::vector<NodeEntry>, QuorvelError> node_records_from_record_batches(
    std::span<const arrow::ImportedBatch> batches, std::string_view index_column);
Result<std::vector<EdgeEntry>, QuorvelError> edge_records_from_record_batches(
    std::span<const arrow::ImportedBatch> batches, std::string_view source_column, std::string_view target_column);

// The same records as a shared, immutable source.
Result<NodeBatch, QuorvelError> node_source_from_record_batches(std::span<const arrow::ImportedBatch> batches,
                                                                std::string_view index_column);
Result<EdgeBatch, QuorvelError> edge_source_from_record_batches(std::span<const arrow::ImportedBatch> batches,
                                                                std::string_view source_column,
                                                                std::string_view target_column);

}  // namespace rozodudo
