// Tables exported through a C stream and imported back give the records they came from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/arrow/stream.hpp"
#include "core/quorvel/tables/arrow_import.hpp"
#include "core/quorvel/tables/polars.hpp"
#include "core/quorvel/state/lists.hpp"
#include "table_fixture.hpp"

namespace rozodudo::testing {
namespace {

// Millisecond-precise values survive the export unchanged.
GraphState sample_state() {
  return make_state({.groups = {"g"},
                     .nodes = {{1,
                                attrs({{"name", "a\xC3\xA9"},
                                       {"n", int64_t{-4}},
                                       {"at", datetime(2024, 2, 29, 12, 30, 1, 250'000'000)},
                                       {"took", *duration_from_nanos(-1'500'000'000)}})},
                               {2, attrs({{"name", ""}, {"x", 0.25}, {"ok", false}})},
                               {3, attrs({{"n", int64_t{9}}}), {"g"}}},
                     .edges = {{1, 2, attrs({{"w", 1.5}})}, {2, 1}, {2, 2, attrs({{"w", Value()}})}}});
}

// Sends one batch out through the C stream interface and reads it back. The checks are EXPECT, not
// ASSERT, because ASSERT returns without a value and so compiles only in void functions.
std::vector<arrow::ImportedBatch> through_stream(const arrow::RecordBatch& batch) {
  ArrowArrayStream stream{};
  std::vector<arrow::RecordBatch> batches{batch};
  // The schema comes from the parameter, not from the vector being moved in the same call, so the
  // order in which arguments are evaluated doesn't matter.
  EXPECT_TRUE(arrow::export_stream(batch.schema(), std::move(batches), &stream).ok());
  auto imported = arrow::import_stream(&stream);
  EXPECT_TRUE(imported.ok());
  return std::move(imported).value();
}

// Each imported attribute is the entity's own value, or Null for a column it lacks.
void expect_same_attributes(const AttributeMap& imported, const AttributeMap& stored) {
  // The table has one column per attribute name found in any of its rows, so a row also brings
  // names its own entity never stored. Node 2 arrives with "at", "n" and "took", all Null.
  for (const auto& [name, value] : imported) {
    auto it = stored.find(name);
    if (it == stored.end()) {
      EXPECT_TRUE(value.is_null()) << identifier_debug(name);
    } else {
      // Kinds are compared on their own, so a pass doesn't depend on how value_eq treats values of
      // different kinds.
      EXPECT_EQ(value.kind(), it->second.kind()) << identifier_debug(name);
      EXPECT_TRUE(value_eq(value, it->second)) << value_debug(value) << " vs " << value_debug(it->second);
    }
  }
  // The loop above walks only what arrived and can't notice a stored attribute that was lost; this
  // one can.
  for (const auto& [name, value] : stored) EXPECT_TRUE(imported.contains(name)) << identifier_debug(name);
}

std::vector<NodeEntry> imported_nodes(const std::vector<arrow::ImportedBatch>& batches) {
  return *ok_or_fail(node_source_from_record_batches(batches, "node_index"));
}

std::vector<EdgeEntry> imported_edges(const std::vector<arrow::ImportedBatch>& batches) {
  return *ok_or_fail(edge_source_from_record_batches(batches, "source_node_index", "target_node_index"));
}

// Entries must come in the order of the keys. The size check returns early, which keeps the
// indexing below in bounds.
void expect_nodes(const GraphState& state, const std::vector<NodeEntry>& entries, const std::vector<NodeIndex>& keys) {
  ASSERT_EQ(entries.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(entries[i].index, keys[i]);
    expect_same_attributes(entries[i].attributes, node_attributes_of(state, node_at(state, keys[i])));
  }
}

void expect_edges(const GraphState& state, const std::vector<EdgeEntry>& entries,
                  const std::vector<EdgeAddress>& addresses) {
  ASSERT_EQ(entries.size(), addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    // The state gives an edge's ends as addresses while imported entries carry node keys, so each
    // end is turned into its key before comparing.
    const EdgeEndpoints ends = edge_endpoints_at(state, addresses[i]);
    EXPECT_EQ(entries[i].source, key_into_owned(node_index_at(state, ends.source_address)));
    EXPECT_EQ(entries[i].target, key_into_owned(node_index_at(state, ends.target_address)));
    expect_same_attributes(entries[i].attributes, edge_attributes_of(state, addresses[i]));
  }
}

TEST(RoundTrip, ArrowTablesThroughStreams) {
  const GraphState state = sample_state();
  const ArrowTables tables = ok_or_fail(record_to_arrow_tables(state));
  expect_nodes(state, imported_nodes(through_stream(tables.ungrouped.nodes)), {1, 2});
  expect_edges(state, imported_edges(through_stream(tables.ungrouped.edges)), edge_addresses(state));
  // Node 3 is the only member of "g", and no edge is in a group. The group's edge table therefore
  // has no rows, but must still pass through a stream and import as an empty list.
  const auto& group = tables.groups.at(GroupIndex("g"));
  expect_nodes(state, imported_nodes(through_stream(group.nodes)), {3});
  EXPECT_TRUE(imported_edges(through_stream(group.edges)).empty());
}

TEST(RoundTrip, DataFramesThroughStreams) {
  const GraphState state = sample_state();
  const PolarsTables tables = ok_or_fail(record_to_polars_tables(state));
  // Below, the schema is taken from chunks[0], so each frame must have a chunk.
  for (const DataFrame* frame : {&tables.ungrouped.nodes, &tables.ungrouped.edges}) ASSERT_EQ(frame->chunks.size(), 1u);
  ArrowArrayStream stream{};
  ASSERT_TRUE(arrow::export_stream(tables.ungrouped.nodes.chunks[0].schema(), tables.ungrouped.nodes.chunks, &stream).ok());
  auto nodes = import_dataframe(&stream);
  ASSERT_TRUE(nodes.ok());
  // The key column comes first, then the attributes of nodes 1 and 2 together, sorted by name.
  EXPECT_EQ(nodes->column_names, (std::vector<std::string>{"node_index", "at", "n", "name", "ok", "took", "x"}));
  expect_nodes(state, ok_or_fail(node_records_from_dataframe(*nodes, "node_index")), {1, 2});
  // The same stream struct is filled again, so this must come after the node import that reads it.
  ASSERT_TRUE(arrow::export_stream(tables.ungrouped.edges.chunks[0].schema(), tables.ungrouped.edges.chunks, &stream).ok());
  auto edges = import_dataframe(&stream);
  ASSERT_TRUE(edges.ok());
  expect_edges(state, ok_or_fail(edge_records_from_dataframe(*edges, "source_node_index", "target_node_index")),
               edge_addresses(state));
}

}  // namespace
}  // namespace rozodudo::testing
