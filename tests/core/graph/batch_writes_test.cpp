// Batches of nodes and edges are written with batch-level shortcuts (cached
// leaves, one schema step per run of equal attribute shapes, one leaf rebuild
// per batch, overlapped key lookups); each must give what the writes one by
// one give, and leave the state it was copied from as it was.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/quorvel/changes/change.hpp"
#include "core/quorvel/state/lookups.hpp"
#include "fixture.hpp"

namespace rozodudo {
namespace {

using testing::attrs;
using testing::dump_state;
using testing::expect_ok;
using testing::make_state;

struct NodeBatchCase {
  const char* name;
  std::vector<AttributeMap> attributes;  // node i gets key i and attributes[i]
  bool in_group = false;
};

std::vector<NodeBatchCase> node_batch_cases() {
  const Value i(int64_t{1}), f(2.5), t("x"), null;
  return {
      {"same_shape_throughout", {attrs({{"a", i}, {"b", t}}), attrs({{"a", i}, {"b", t}}), attrs({{"b", t}, {"a", i}})}},
      {"null_then_values", {attrs({{"a", null}}), attrs({{"a", null}}), attrs({{"a", i}}), attrs({{"a", i}})}},
      {"kind_changes_midway", {attrs({{"a", i}}), attrs({{"a", i}}), attrs({{"a", f}}), attrs({{"a", f}}), attrs({{"a", t}})}},
      {"attribute_missing_then_back", {attrs({{"a", i}, {"b", f}}), attrs({{"a", i}}), attrs({{"a", i}}), attrs({{"a", i}, {"b", f}})}},
      {"new_column_sorts_first", {attrs({{"m", i}}), attrs({{"m", i}}), attrs({{"a", t}, {"m", i}}), attrs({{"a", t}, {"m", i}})}},
      {"no_attributes", {attrs(), attrs(), attrs({{"a", i}}), attrs()}},
      {"in_a_group", {attrs({{"a", i}}), attrs({{"a", i}}), attrs({{"a", null}}), attrs({{"a", null}})}, true},
  };
}

std::ostream& operator<<(std::ostream& out, const NodeBatchCase& row) { return out << row.name; }

class NodeBatch : public ::testing::TestWithParam<NodeBatchCase> {};

TEST_P(NodeBatch, EqualsInsertingOneByOne) {
  const NodeBatchCase& row = GetParam();
  const std::vector<GroupIndex> groups = row.in_group ? std::vector<GroupIndex>{"g"} : std::vector<GroupIndex>{};
  // One node already there, so the batch widens a schema that is not empty.
  GraphState one_by_one = make_state({.groups = groups, .nodes = {{"seed", attrs({{"z", Value(true)}}), groups}}});
  GraphState batched = one_by_one;
  const std::vector<GroupAddress> group_addresses = testing::group_addresses_of(one_by_one, groups);

  std::vector<NodeEntry> entries;
  for (std::size_t k = 0; k < row.attributes.size(); ++k)
    entries.push_back(NodeEntry{NodeIndex(static_cast<int64_t>(k)), row.attributes[k]});
  for (const NodeEntry& e : entries) expect_ok(insert_node(one_by_one, e.index, e.attributes, group_addresses));
  expect_ok(insert_nodes(batched, entries, group_addresses));

  EXPECT_TRUE(*batched.schema == *one_by_one.schema);
  EXPECT_EQ(dump_state(batched), dump_state(one_by_one));
}

INSTANTIATE_TEST_SUITE_P(Shapes, NodeBatch, ::testing::ValuesIn(node_batch_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct NodeRefusalCase {
  const char* name;
  std::vector<NodeEntry> entries;
  std::string message;
};

// A refusal names the first node refused, as it would one by one.
TEST(NodeBatch, RefusesAtTheFirstFailingNode) {
  const Value i(int64_t{1}), f(2.5);
  const std::vector<NodeRefusalCase> cases = {
      {"repeated_key", {{"a", attrs({{"x", i}})}, {"b", attrs({{"x", i}})}, {"a", attrs({{"x", i}})}},
       "Node with index `\"a\"` already exists"},
      {"kind_after_equal_shapes",
       {{"a", attrs({{"x", i}})}, {"b", attrs({{"x", i}})}, {"c", attrs({{"x", f}})}},
       "Attribute `\"x\"` of node with index `\"c\"` is of type `Float`. Expected `Int`."},
  };
  for (const NodeRefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    GraphState s = make_state({.nodes = {{"seed", attrs({{"x", i}})}}});
    s.schema.make_mut().schema_type = SchemaType::Provided;
    auto refused = insert_nodes(s, c.entries, {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), c.message);
  }
}

// Every node's (neighbour, edge) lists in both directions, spilled cells included.
std::string adjacency_of(const GraphState& s) {
  std::string out;
  for (std::uint32_t n = 0; n < s.next_node_address.value; ++n) {
    const AdjacencyPair pair = adjacency_pair_at(s, NodeAddress{n});
    out += std::to_string(n) + " out";
    for (const AdjacencyEntry& e : pair.outgoing.range())
      out.append(" ").append(std::to_string(e.neighbor_address)).append(":").append(std::to_string(e.edge_address));
    out += " in";
    for (const AdjacencyEntry& e : pair.incoming.range())
      out.append(" ").append(std::to_string(e.neighbor_address)).append(":").append(std::to_string(e.edge_address));
    out += "\n";
  }
  return out;
}

// A batch touching many leaves, with a hub past the spill limit and self-loops,
// written onto a published state: the batch reads like edges one by one, and
// the published state reads as before.
TEST(EdgeBatch, EqualsEdgesOneByOneAndLeavesTheSourceAlone) {
  GraphState base = empty_state();
  for (int64_t k = 0; k < 1000; ++k) expect_ok(insert_node(base, NodeIndex(k), {}, {}));
  std::mt19937 rng(5);
  const AttributeMap none;
  auto random_edges = [&](std::size_t n) {
    std::vector<EdgeInsert> edges;
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t source = k % 3 == 0 ? 7 : rng() % 1000;  // node 7 gathers hundreds
      const std::uint32_t target = k % 50 == 0 ? source : rng() % 1000;
      edges.push_back(EdgeInsert{NodeAddress{source}, NodeAddress{target}, &none});
    }
    return edges;
  };
  expect_ok(insert_edge(base, random_edges(300), {}));
  const SharedState published = SharedState::make(std::move(base));
  const std::string published_before = dump_state(*published) + adjacency_of(*published);

  const std::vector<EdgeInsert> batch = random_edges(2000);
  GraphState batched = *published;
  GraphState one_by_one = *published;
  expect_ok(insert_edge(batched, batch, {}));
  for (const EdgeInsert& edge : batch) expect_ok(insert_edge(one_by_one, {&edge, 1}, {}));

  EXPECT_EQ(adjacency_of(batched), adjacency_of(one_by_one));
  EXPECT_EQ(batched.edge_count, one_by_one.edge_count);
  EXPECT_EQ(dump_state(*published) + adjacency_of(*published), published_before);
}

TEST(KeyLookup, ManyKeysAtOnceAgreeWithOneAtATime) {
  GraphState s = make_state({.nodes = {{"a"}, {"bb"}, {int64_t{5}}, {int64_t{-9}}, {"gone"}}});
  remove_node(s, *lookup_node(s, NodeIndex("gone")));
  for (int64_t k = 100; k < 400; ++k) expect_ok(insert_node(s, NodeIndex(k), {}, {}));
  std::vector<NodeIndex> keys = {"a", "bb", "gone", "absent", int64_t{5}, int64_t{-9}, int64_t{6}};
  for (int64_t k = 90; k < 410; k += 3) keys.emplace_back(k);
  std::vector<const NodeIndex*> pointers;
  for (const NodeIndex& k : keys) pointers.push_back(&k);
  std::vector<std::optional<NodeAddress>> found(keys.size());
  lookup_nodes(s, pointers, found);
  for (std::size_t k = 0; k < keys.size(); ++k) EXPECT_EQ(found[k], lookup_node(s, keys[k])) << k;
}

// The first endpoint missing, in batch order and source before target, refuses.
TEST(EdgeBatch, AddEdgesNamesTheFirstMissingEndpoint) {
  GraphState s = make_state({.nodes = {{"a"}, {"b"}}});
  const EdgeBatch batch = make_edge_batch({{"a", "b", {}}, {"b", "x", {}}, {"y", "a", {}}});
  auto refused = apply_change(change::AddEdges{batch}, s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Cannot find node with index `\"x\"`");
}

}  // namespace
}  // namespace rozodudo
