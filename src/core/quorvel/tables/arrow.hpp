#pragma once
// The record's node and edge tables as Arrow record batches. A column gets its
// Arrow type from the values present, never from the schema; a column whose
// values mix data types is refused with MixedColumnTypes. Columns are built one
// at a time straight from the chunk trees: one pass for the types, one to fill.
#include <optional>
#include <span>
#include <string_view>

#include "core/arrow/array_data.hpp"
#include "core/arrow/record_batch.hpp"
#include "core/quorvel/errors/error.hpp"
#include "core/quorvel/schema/schema.hpp"
#include "core/quorvel/state/graph_state.hpp"
#include "core/quorvel/tables/table_columns.hpp"
#include "core/result.hpp"

namespace rozodudo {

// How text columns are laid out: Utf8 (offsets and bytes) for the Arrow tables,
// Utf8View for frames, whose consumer keeps texts as views and so takes them
// without a copy. Both refuse the same columns.
enum class TextLayout { Offsets, Views };

// One column from one value per row: Utf8, Int64, Float64, Boolean,
// Timestamp(ms), Duration(ms) by the values' one data type, Null without any.
Result<arrow::ArrayRef, QuorvelError> build_arrow_column(std::string_view name, std::span<const Value> values);

// What the tables of one export share: the text layout and the node keys,
// laid out flat at most once.
struct TableExport {
  explicit TableExport(const GraphState& state, TextLayout texts = TextLayout::Offsets) : keys(state), texts(texts) {}

  SharedNodeKeys keys;
  TextLayout texts;
};

// "node_index", then the schema's attributes by text name; one row per address.
Result<arrow::RecordBatch, QuorvelError> nodes_to_record_batch(const GraphState& state,
                                                              const AttributeSchema& schema,
                                                              std::span<const NodeAddress> addresses,
                                                              const std::optional<GroupIndex>& group_index,
                                                              TableExport& shared);
// "source_node_index", "target_node_index", then the attributes.
Result<arrow::RecordBatch, QuorvelError> edges_to_record_batch(const GraphState& state,
                                                              const AttributeSchema& schema,
                                                              std::span<const EdgeAddress> addresses,
                                                              const std::optional<GroupIndex>& group_index,
                                                              TableExport& shared);

// Every table of one export, each built by `make_table(batch)` from its batch.
template <class Table, class MakeTable>
Result<RecordTables<Table>, QuorvelError> export_tables(const GraphState& state, TextLayout texts,
                                                        MakeTable make_table) {
  TableExport shared(state, texts);
  auto table = [&](auto batch) -> Result<Table, QuorvelError> { return make_table(RZ_TRY(std::move(batch))); };
  return record_tables<Table>(
      state,
      [&](const GraphState& s, const AttributeSchema& schema, std::span<const NodeAddress> rows,
          const std::optional<GroupIndex>& group) {
        return table(nodes_to_record_batch(s, schema, rows, group, shared));
      },
      [&](const GraphState& s, const AttributeSchema& schema, std::span<const EdgeAddress> rows,
          const std::optional<GroupIndex>& group) {
        return table(edges_to_record_batch(s, schema, rows, group, shared));
      });
}

using ArrowTables = RecordTables<arrow::RecordBatch>;

// Every table of the record; the first error ends the export.
Result<ArrowTables, QuorvelError> record_to_arrow_tables(const GraphState& state);

}  // namespace rozodudo
