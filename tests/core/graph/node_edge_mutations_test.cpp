/*
 * Exercises the functions that change a graph state in place: inserting and removing nodes and
 * edges, editing attributes and clearing. The tests read raw fields as well as lookups, because
 * counters, attribute columns, adjacency and epochs have to agree after a change. Addresses come
 * from counters in the state, so some tests set a counter by hand to reach a high address cheaply.
 * Nodes listed in make_state get addresses 0, 1, 2 in that order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/quorvel/state/attribute_mutations.hpp"
#include "core/quorvel/state/lists.hpp"
#include "core/quorvel/state/state_view.hpp"
#include "fixture.hpp"

namespace rozodudo {
namespace {

using testing::add_edges;
using testing::attrs;
using testing::expect_ok;
using testing::make_state;
using testing::try_add_edges;

// Writes each attribute as name=value followed by a space, so expected strings end in a space and
// a node without attributes gives an empty string.
std::string attributes_text(const GraphState& s, NodeAddress n) {
  std::string out;
  for (const AttributeEntry& e : node_attribute_entries(s, n))
    out += identifier_to_string(*e.name) + "=" + value_to_string(e.value) + " ";
  return out;
}

std::string numbers_of_keys(const GraphState& s) {
  std::string out;
  for (const auto& item : nodes_iter(s)) {
    identifier_display(item.cell.key, out);
    out += ' ';
  }
  return out;
}

TEST(NodeMutations, AddAndRemoveKeepCountsKeysAndAddresses) {
  GraphState s = make_state({.nodes = {{"a", attrs({{"x", Value(int64_t{1})}})}, {int64_t{2}}, {"c"}}});
  EXPECT_EQ(s.node_count, 3u);
  EXPECT_EQ(s.groups.ungrouped_node_count, 3u);
  EXPECT_EQ(s.next_node_address.value, 3u);

  auto again = insert_node(s, "a", {}, {});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Node with index `\"a\"` already exists");

  remove_node(s, NodeAddress{0});
  remove_node(s, NodeAddress{2});
  EXPECT_EQ(s.node_count, 1u);
  EXPECT_EQ(s.groups.ungrouped_node_count, 1u);
  EXPECT_FALSE(lookup_node(s, NodeIndex("a")).has_value());
  EXPECT_TRUE(s.node_attributes.attributes.empty());  // its only value went, so did the column

  // Freed addresses are never handed out again.
  EXPECT_EQ(expect_ok(insert_node(s, "a", {}, {})).value, 3u);
  EXPECT_EQ(expect_ok(insert_node(s, "c", {}, {})).value, 4u);
  // Iteration goes by address, so the untouched node 2 at address 1 precedes the reinserted a at 3
  // and c at 4.
  EXPECT_EQ(numbers_of_keys(s), "2 \"a\" \"c\" ");
}

TEST(NodeMutations, TheLastAddressIsNeverHandedOut) {
  GraphState s = empty_state();
  // 0xFFFFFFFE is the highest address that can be given out. Taking it moves the counter to
  // 0xFFFFFFFF, which means nothing is left; a refused insert leaves it there instead of wrapping
  // to 0.
  s.next_node_address.value = 0xFFFFFFFE;
  EXPECT_EQ(expect_ok(insert_node(s, "last", {}, {})).value, 0xFFFFFFFEu);
  EXPECT_EQ(node_index_at(s, NodeAddress{0xFFFFFFFE}), IdentifierRef::borrowed_text("last"));
  auto refused = insert_node(s, "beyond", {}, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Address space is exhausted");
  EXPECT_EQ(s.next_node_address.value, 0xFFFFFFFFu);
}

TEST(EdgeMutations, ABatchThatDoesNotFitIsRefusedBeforeAnyWrite) {
  GraphState s = make_state({.nodes = {{"a"}}});
  // Addresses 0xFFFFFFFD and 0xFFFFFFFE remain, so a batch of three lacks one. It fails as a
  // whole, with no edge or epoch written, and the same two addresses then serve a batch of two.
  s.next_edge_address.value = 0xFFFFFFFD;
  auto refused = try_add_edges(s, {{"a", "a"}, {"a", "a"}, {"a", "a"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Address space is exhausted");
  EXPECT_EQ(s.edge_count, 0u);
  EXPECT_TRUE(s.edge_epochs.empty());

  EXPECT_EQ(add_edges(s, {{"a", "a"}, {"a", "a"}}).back().value, 0xFFFFFFFEu);
  EXPECT_FALSE(try_add_edges(s, {{"a", "a"}}).ok());
  EXPECT_TRUE(add_edges(s, {}).empty());  // an empty batch still does nothing
  // The successful batch recorded one epoch; the refused and the empty batches added none.
  EXPECT_EQ(s.edge_epochs.size(), 1u);
}

TEST(EdgeMutations, AddAndRemoveKeepBothDirectionsAndPruneLeaves) {
  GraphState s = make_state({.nodes = {{"a"}, {"b"}}});
  s.next_edge_address.value = 300;
  const auto edges = add_edges(s, {{"a", "b", attrs({{"w", Value(2.5)}})}, {"b", "a"}});
  EXPECT_EQ(s.edge_count, 2u);
  EXPECT_EQ(s.groups.ungrouped_edge_count, 2u);
  EXPECT_EQ(s.edge_epochs[0].first_address.value, 300u);

  remove_edge(s, edges[0]);
  EXPECT_EQ(s.edge_count, 1u);
  EXPECT_EQ(s.groups.ungrouped_edge_count, 1u);
  EXPECT_TRUE(s.edge_attributes.attributes.empty());
  // Direction 1 selects outgoing edges and 0 incoming ones. The edge from b to a is still there,
  // so the zeros show that just the removed edge's two ends were cleared.
  EXPECT_EQ(node_degree(s, NodeAddress{0}, 1), 0u);
  EXPECT_EQ(node_degree(s, NodeAddress{1}, 0), 0u);

  remove_edge(s, edges[1]);
  EXPECT_TRUE(s.edge_endpoints.empty());
  EXPECT_EQ(s.edge_endpoints.height, 0u);
  EXPECT_TRUE(s.adjacency_outgoing.empty());
  EXPECT_TRUE(s.adjacency_incoming.empty());

  // The next edge continues after the removed ones.
  EXPECT_EQ(add_edges(s, {{"a", "a"}})[0].value, 302u);
}

TEST(AttributeMutations, SetReplaceAndRemove) {
  GraphState s = make_state({.nodes = {{"a", attrs({{"x", Value(int64_t{1})}, {"y", Value("t")}})}, {"b"}}});
  const NodeAddress a{0};

  // Setting merges: x is overwritten, y is kept and z is added.
  expect_ok(set_node_attributes_state(s, a, attrs({{"x", Value(int64_t{2})}, {"z", Value(false)}})));
  EXPECT_EQ(attributes_text(s, a), "\"x\"=2 \"y\"=\"t\" \"z\"=false ");

  // Replacing drops the attributes that the new map does not name.
  expect_ok(replace_node_attributes_state(s, a, attrs({{"y", Value(int64_t{9})}})));
  EXPECT_EQ(attributes_text(s, a), "\"y\"=9 ");
  ASSERT_EQ(s.node_attributes.attributes.size(), 1u);  // x and z columns emptied and went

  expect_ok(remove_node_attribute_state(s, a, "y"));
  EXPECT_EQ(attributes_text(s, a), "");
  EXPECT_TRUE(s.node_attributes.attributes.empty());

  // Node b had no y, and the y column itself is gone by now, so the error must not depend on
  // finding a column.
  auto missing = remove_node_attribute_state(s, NodeAddress{1}, "y");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Attribute `\"y\"` does not exist on node `\"b\"`");

  expect_ok(set_node_attributes_state(s, a, attrs({{"k", Value(int64_t{1})}})));
  expect_ok(replace_node_attributes_state(s, a, {}));
  EXPECT_EQ(node_attribute_count(s, a), 0u);
}

TEST(AttributeMutations, EdgeAttributesAndTheirMissingError) {
  GraphState s = make_state({.nodes = {{"a"}}, .edges = {{"a", "a", attrs({{"w", Value(int64_t{1})}})}}});
  const EdgeAddress e{0};
  // The edge functions follow the same rules: setting v keeps w, which makes two, and replacing
  // with v alone leaves one.
  expect_ok(set_edge_attributes_state(s, e, attrs({{"v", Value(true)}})));
  EXPECT_EQ(edge_attribute_count(s, e), 2u);
  expect_ok(replace_edge_attributes_state(s, e, attrs({{"v", Value(false)}})));
  EXPECT_EQ(edge_attribute_count(s, e), 1u);
  expect_ok(remove_edge_attribute_state(s, e, "v"));
  auto missing = remove_edge_attribute_state(s, e, "v");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "Attribute `\"v\"` does not exist on edge `" + edge_index_to_string(edge_index_at(s, e)) + "`");
}

TEST(StateMutations, ClearKeepsOnlyTheSchema) {
  GraphState s = make_state({.groups = {"g"},
                             .nodes = {{"a", attrs({{"x", Value(int64_t{1})}}), {"g"}}, {"b"}},
                             .edges = {{"a", "b"}},
                             .schema_type = SchemaType::Inferred});
  s.schema.make_mut().schema_type = SchemaType::Provided;
  const Schema schema = *s.schema;
  clear_state(s);
  // Unlike removal, clearing also resets the address counters, so the next node would get address
  // 0 again.
  EXPECT_EQ(testing::dump_state(s), "counts 0 0 0 ungrouped 0 0 next 0 0 0 schema Provided\n");
  EXPECT_TRUE(s.node_attributes.attributes.empty());
  EXPECT_TRUE(s.edge_epochs.empty());
  EXPECT_FALSE(lookup_node(s, NodeIndex("a")).has_value());
  EXPECT_EQ(*s.schema, schema);
  EXPECT_TRUE(s.schema->groups.contains(GroupIndex("g")));
}

}  // namespace
}  // namespace rozodudo
