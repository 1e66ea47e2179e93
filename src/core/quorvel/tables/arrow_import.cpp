/*
 * Reads record batches row by row into node and edge entries. For each batch the index columns are
 * looked up by name, the remaining columns are gathered as attributes, and the collect functions
 * convert one row after another, index before attributes. All cells pass through array_cell_value
 * or array_cell_identifier, which handle the plain kinds directly and send the rest through
 * array_value_at. The bulk column conversion calls the same two functions for cells it cannot copy
 * as buffers, which keeps values and errors alike on both paths.
 */
#include "core/quorvel/tables/arrow_import.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace rozodudo {
namespace {

TimeUnit time_unit_of(arrow::TimeUnit unit) {
  // The cast carries the bare number across, so both enums must number their units alike; a shift
  // that moves Nanosecond in one of them stops the build here.
  static_assert(static_cast<int>(arrow::TimeUnit::Nanosecond) == static_cast<int>(TimeUnit::Nanosecond));
  return static_cast<TimeUnit>(unit);
}

// The plain cells become values at once; the others (units, unsupported entries)
// go through the table cell, which knows their conversions and errors.
}  // namespace

// The default case takes timestamps, durations, unsigned 64-bit and other entries. It reads the
// cell a second time as a TableCell, and value_from_any_value then gives the value or the error.
Result<Value, QuorvelError> array_cell_value(const arrow::ArrayView& column, std::int64_t row) {
  const arrow::Cell cell = column.cell_at(row);
  switch (cell.kind) {
    case arrow::CellKind::Null:
      return Value();
    case arrow::CellKind::Bool:
      return Value(cell.boolean);
    case arrow::CellKind::Int:
      return Value(cell.integer);
    case arrow::CellKind::Float:
      return Value(cell.real);
    case arrow::CellKind::Text:
      // Copied, because the cell's text only points into the array.
      return Value(std::string(cell.text));
    default:
      return value_from_any_value(array_value_at(column, row));
  }
}

Result<Identifier, QuorvelError> array_cell_identifier(const arrow::ArrayView& column, std::int64_t row) {
  const arrow::Cell cell = column.cell_at(row);
  // Integers and texts are the usual keys and skip the detour through a Value.
  if (cell.kind == arrow::CellKind::Int) return Identifier(cell.integer);
  if (cell.kind == arrow::CellKind::Text) return Identifier(std::string(cell.text));
  // An entry that has no Value fails here with its own conversion error. One that converts but is
  // neither text nor integer, such as a null, a boolean or a float, fails below with
  // ValueToIdentifier, which carries the value.
  Value value = RZ_TRY(array_cell_value(column, row));
  switch (value.kind()) {
    case ValueKind::String:
      return Identifier(std::move(value.as_string()));
    case ValueKind::Int:
      return Identifier(value.as_int());
    default:
      return Err{ConversionError(conversion_error::ValueToIdentifier{std::move(value)})};
  }
}

namespace {

Result<AttributeMap, QuorvelError> attributes_at(std::span<const AttributeArray> attributes, std::int64_t row) {
  AttributeMap map;
  map.reserve(attributes.size());
  // A null cell is stored as a null Value, not left out. When two columns share a name, the later
  // one replaces the earlier value.
  for (const AttributeArray& attribute : attributes)
    map.insert_or_assign(attribute.name, RZ_TRY(array_cell_value(*attribute.column, row)));
  return map;
}

Result<const arrow::ArrayView*, QuorvelError> column_named(const arrow::ImportedBatch& batch, std::string_view name) {
  // The pointer leads into the batch and is good only while the batch stays in place.
  if (auto found = batch.find_column(name)) return &batch.column(*found);
  return Err{ConversionError(conversion_error::ColumnNotFound{std::string(name)})};
}

std::int64_t total_rows(std::span<const arrow::ImportedBatch> batches) {
  std::int64_t rows = 0;
  for (const arrow::ImportedBatch& batch : batches) rows += batch.num_rows();
  return rows;
}

}  // namespace

TableCell array_value_at(const arrow::ArrayView& array, std::int64_t row) {
  const arrow::Cell cell = array.cell_at(row);
  switch (cell.kind) {
    case arrow::CellKind::Null:
      return TableCell(NullValue{});
    case arrow::CellKind::Bool:
      return TableCell(std::in_place_type<bool>, cell.boolean);
    case arrow::CellKind::Int:
      return TableCell(std::in_place_type<std::int64_t>, cell.integer);
    case arrow::CellKind::Float:
      return TableCell(std::in_place_type<double>, cell.real);
    case arrow::CellKind::Text:
      // No copy is made, so the cell must not outlive the array's buffers.
      return TableCell(MaybeOwnedText::borrowed(cell.text));
    case arrow::CellKind::Timestamp:
      return TableCell(TableCellDateTime{time_unit_of(cell.unit), cell.integer});
    case arrow::CellKind::Duration:
      return TableCell(TableCellDuration{time_unit_of(cell.unit), cell.integer});
    // Both kinds leave the switch for the shared fallback, which keeps the entry's display text
    // for the error message or the reader.
    case arrow::CellKind::UInt:
    case arrow::CellKind::Other:
      break;
  }
  // 64-bit unsigned entries and types without a Value counterpart.
  return TableCell(TableCellUnsupported{array.display_text(row)});
}

std::vector<AttributeArray> record_batch_attribute_columns(const arrow::ImportedBatch& batch,
                                                           std::span<const std::string_view> index_columns) {
  std::vector<AttributeArray> out;
  for (std::size_t i = 0; i < batch.num_columns(); ++i) {
    const std::string_view name = batch.column_name(i);
    bool is_index = false;
    for (std::string_view index : index_columns) is_index = is_index || name == index;
    // Repeated attribute names are all kept here; attributes_at settles them. The column pointers
    // lead into the batch.
    if (!is_index) out.push_back(AttributeArray{AttributeName(name), &batch.column(i)});
  }
  return out;
}

Result<void, QuorvelError> collect_node_rows(const arrow::ArrayView& index,
                                             std::span<const AttributeArray> attributes,
                                             std::vector<NodeEntry>& out) {
  for (std::int64_t row = 0; row < index.length(); ++row) {
    // The index is converted before the attributes, so its error wins when both fail in one row.
    // Rows appended before a failure stay in out, and the callers below drop them with the whole
    // vector.
    NodeIndex node = RZ_TRY(array_cell_identifier(index, row));
    out.push_back(NodeEntry{std::move(node), RZ_TRY(attributes_at(attributes, row))});
  }
  return {};
}

Result<void, QuorvelError> collect_edge_rows(const arrow::ArrayView& source, const arrow::ArrayView& target,
                                             std::span<const AttributeArray> attributes,
                                             std::vector<EdgeEntry>& out) {
  // The shorter column sets the limit, so neither is read past its end.
  const std::int64_t rows = std::min(source.length(), target.length());
  for (std::int64_t row = 0; row < rows; ++row) {
    // Source before target, the same order as the ranks in the bulk conversion.
    NodeIndex from = RZ_TRY(array_cell_identifier(source, row));
    NodeIndex to = RZ_TRY(array_cell_identifier(target, row));
    out.push_back(EdgeEntry{std::move(from), std::move(to), RZ_TRY(attributes_at(attributes, row))});
  }
  return {};
}

Result<std::vector<NodeEntry>, QuorvelError> node_records_from_record_batches(
    std::span<const arrow::ImportedBatch> batches, std::string_view index_column) {
  std::vector<NodeEntry> entries;
  entries.reserve(static_cast<std::size_t>(total_rows(batches)));
  const std::array<std::string_view, 1> index_columns{index_column};
  for (const arrow::ImportedBatch& batch : batches) {
    // Looked up anew for each batch, so batches may order their columns differently. Without
    // batches nothing is looked up and a missing column goes unnoticed.
    const arrow::ArrayView* index = RZ_TRY(column_named(batch, index_column));
    const auto attributes = record_batch_attribute_columns(batch, index_columns);
    // Leaves with the error and discards the entries gathered from earlier batches.
    RZ_CHECK(collect_node_rows(*index, attributes, entries));
  }
  return entries;
}

Result<std::vector<EdgeEntry>, QuorvelError> edge_records_from_record_batches(
    std::span<const arrow::ImportedBatch> batches, std::string_view source_column, std::string_view target_column) {
  std::vector<EdgeEntry> entries;
  entries.reserve(static_cast<std::size_t>(total_rows(batches)));
  const std::array<std::string_view, 2> index_columns{source_column, target_column};
  for (const arrow::ImportedBatch& batch : batches) {
    // When both columns are missing, the source is the one reported.
    const arrow::ArrayView* source = RZ_TRY(column_named(batch, source_column));
    const arrow::ArrayView* target = RZ_TRY(column_named(batch, target_column));
    const auto attributes = record_batch_attribute_columns(batch, index_columns);
    RZ_CHECK(collect_edge_rows(*source, *target, attributes, entries));
  }
  return entries;
}

Result<NodeBatch, QuorvelError> node_source_from_record_batches(std::span<const arrow::ImportedBatch> batches,
                                                                std::string_view index_column) {
  // The batch is made only after all rows have converted.
  return make_node_batch(RZ_TRY(node_records_from_record_batches(batches, index_column)));
}

Result<EdgeBatch, QuorvelError> edge_source_from_record_batches(std::span<const arrow::ImportedBatch> batches,
                                                                std::string_view source_column,
                                                                std::string_view target_column) {
  return make_edge_batch(RZ_TRY(edge_records_from_record_batches(batches, source_column, target_column)));
}

}  // namespace rozodudo
