/*
 * Builds node and edge tables from a graph state and opens their raw C structs to tests.
 * ungrouped_nodes and ungrouped_edges pick the rows, set up a TableExport and return a batch.
 * ExportedTable exports such a batch once, answers questions about names, formats, flags and
 * buffers from the structs it holds, and releases them at its end. Results are unwrapped by
 * ok_or_fail, or turned into text by error_text where a test expects a failure.
 */
#pragma once
// Exported tables seen through the C data interface, as a consumer sees them:
// the formats, names and flags of the schema, the buffers of the arrays, and
// each column's cells as short texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../arrow/cell_text.hpp"
#include "../graph/fixture.hpp"
#include "core/arrow/export.hpp"
#include "core/arrow/import.hpp"
#include "core/quorvel/tables/arrow.hpp"

namespace rozodudo::testing {

using Texts = std::vector<std::string>;

class ExportedTable {
 public:
  explicit ExportedTable(const arrow::RecordBatch& batch) { arrow::export_record_batch(batch, &array_, &schema_); }
  ~ExportedTable() {
    // In the C data interface a null release marks a struct that holds nothing, so it must not be
    // called then.
    if (array_.release != nullptr) array_.release(&array_);
    if (schema_.release != nullptr) schema_.release(&schema_);
  }
  // A copy would share the release callbacks and buffers, and both objects would release them.
  ExportedTable(const ExportedTable&) = delete;
  ExportedTable& operator=(const ExportedTable&) = delete;

  int64_t rows() const { return array_.length; }
  Texts names() const { return schema_texts([](const ArrowSchema& s) { return std::string(s.name); }); }
  Texts formats() const { return schema_texts([](const ArrowSchema& s) { return std::string(s.format); }); }
  std::vector<bool> nullable() const {
    std::vector<bool> out;
    // A batch is exported as one struct array, and its children are the columns.
    for (int64_t i = 0; i < schema_.n_children; ++i)
      out.push_back((schema_.children[i]->flags & ARROW_FLAG_NULLABLE) != 0);
    return out;
  }
  // The index is not checked, and the reference lasts only as long as this object.
  const ArrowArray& column(size_t i) const { return *array_.children[i]; }

  // Each column's cells, read back through a fresh export.
  std::vector<Texts> cells(const arrow::RecordBatch& batch) const {
    ArrowArray array{};
    ArrowSchema schema{};
    arrow::export_record_batch(batch, &array, &schema);
    // The import takes over both structs, so they are not released here and the members stay
    // usable.
    auto imported = arrow::import_record_batch(&schema, &array);
    EXPECT_TRUE(imported.ok());
    std::vector<Texts> out;
    for (size_t i = 0; i < imported->num_columns(); ++i) out.push_back(arrow::testing::column_texts(imported->column(i)));
    return out;
  }

 private:
  template <class F>
  Texts schema_texts(F f) const {
    Texts out;
    for (int64_t i = 0; i < schema_.n_children; ++i) out.push_back(f(*schema_.children[i]));
    return out;
  }

  ArrowArray array_{};
  ArrowSchema schema_{};
};

template <class T>
T ok_or_fail(Result<T, QuorvelError> result) {
  if (!result.ok()) fault("unexpected error: " + result.error().message());
  return std::move(result).value();
}

template <class T>
std::string error_text(const Result<T, QuorvelError>& result) {
  return result.ok() ? std::string("(ok)") : result.error().message();
}

inline arrow::RecordBatch ungrouped_nodes(const GraphState& state) {
  const auto rows = ungrouped_node_addresses(state);
  TableExport shared(state);
  return ok_or_fail(nodes_to_record_batch(state, state.schema->ungrouped.nodes, rows, std::nullopt, shared));
}

inline arrow::RecordBatch ungrouped_edges(const GraphState& state) {
  const auto rows = ungrouped_edge_addresses(state);
  TableExport shared(state);
  return ok_or_fail(edges_to_record_batch(state, state.schema->ungrouped.edges, rows, std::nullopt, shared));
}

// Only for dates and times that datetime_from_civil accepts, as the result is dereferenced without
// a test.
inline DateTime datetime(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                         unsigned second, uint32_t nanosecond = 0) {
  return *datetime_from_civil(year, month, day, hour, minute, second, nanosecond);
}

}  // namespace rozodudo::testing
