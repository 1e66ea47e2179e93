/*
 * Tests the read side of a graph state: address lists, neighbours, degrees, group members and
 * attribute entries. In places the counters or internal trees are edited by hand, to reach shapes
 * that plain inserts would not give or would need many entities for. Order is part of what is
 * compared: ascending addresses for entities, cell order for neighbours and name order for
 * attributes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/quorvel/state/lists.hpp"
#include "core/quorvel/state/state_view.hpp"
#include "fixture.hpp"

namespace rozodudo {
namespace {

using testing::add_edges;
using testing::attrs;
using testing::expect_fault;
using testing::expect_ok;
using testing::make_state;

template <class A>
std::vector<std::uint32_t> numbers(const std::vector<A>& addresses) {
  std::vector<std::uint32_t> out;
  for (A a : addresses) out.push_back(a.value);
  return out;
}

// node_indices_at fills one slot per address, hence the vector sized beforehand. The references
// are then turned into owned keys, which can be compared and kept apart from the state.
std::vector<NodeIndex> neighbor_keys(const GraphState& s, NodeAddress a, EdgeDirection direction) {
  const NeighborList distinct = distinct_neighbor_addresses(s, a, direction);
  std::vector<IdentifierRef> refs(distinct.size());
  node_indices_at(s, distinct, refs);
  std::vector<NodeIndex> out;
  for (IdentifierRef& r : refs) out.push_back(key_into_owned(std::move(r)));
  return out;
}

// a has a self-loop (0), two parallel edges to b (1, 2) and one back from b (3).
GraphState triangle_of_loops() {
  return make_state({.nodes = {{"a"}, {"b"}, {"c"}}, .edges = {{"a", "a"}, {"a", "b"}, {"a", "b"}, {"b", "a"}}});
}

// neighbours has one entry per edge end, repeats included, while keys has each neighbour once and
// edges each edge once.
struct NeighbourCase {
  const char* name;
  EdgeDirection direction;
  std::vector<std::uint32_t> neighbours;
  std::vector<NodeIndex> keys;
  std::vector<std::uint32_t> edges;
  std::uint64_t degree;
};

class Neighbours : public ::testing::TestWithParam<NeighbourCase> {};

TEST_P(Neighbours, SelfLoopsAndParallelEdgesCountPerEdge) {
  const NeighbourCase& c = GetParam();
  const GraphState s = triangle_of_loops();
  const NodeAddress a{0};
  EXPECT_EQ(numbers(neighbor_addresses(s, a, c.direction)), c.neighbours);
  EXPECT_EQ(neighbor_keys(s, a, c.direction), c.keys);
  EXPECT_EQ(numbers(node_edge_addresses(s, a, static_cast<std::uint8_t>(c.direction))), c.edges);
  EXPECT_EQ(node_degree(s, a, static_cast<std::uint8_t>(c.direction)), c.degree);
}

// With both directions the self-loop is found in the outgoing and the incoming cell. That gives 3
// + 2 = 5 neighbours and a degree of 5, but its address 0 is listed once, leaving four edges.
INSTANTIATE_TEST_SUITE_P(
    EdgeDirections, Neighbours,
    ::testing::Values(NeighbourCase{"outgoing", EdgeDirection::Outgoing, {0, 1, 1}, {"a", "b"}, {0, 1, 2}, 3},
                      NeighbourCase{"incoming", EdgeDirection::Incoming, {0, 1}, {"a", "b"}, {0, 3}, 2},
                      NeighbourCase{"both", EdgeDirection::Both, {0, 1, 1, 0, 1}, {"a", "b"}, {0, 1, 2, 3}, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// Past a few dozen neighbours the distinct list switches from a search to a set;
// both keep cell order (ascending neighbour), outgoing before incoming.
TEST(Neighbours, ManyRepeatedNeighboursComeOnceInCellOrder) {
  GraphState s = empty_state();
  // Address k gets key 999 - k, so key order is the reverse of address order and a list sorted by
  // key would fail.
  for (int64_t k = 0; k < 100; ++k) expect_ok(insert_node(s, NodeIndex(999 - k), {}, {}));
  std::vector<EdgeInsert> edges;
  // The edge rows point at this one map, so it has to outlive the insert_edge call.
  const AttributeMap none;
  std::vector<std::uint32_t> outgoing{0};  // the self-loop
  for (std::uint32_t round = 0; round < 3; ++round)
    for (std::uint32_t k = 1; k < 80; ++k) {
      // 37 and 99 share no factor, so k from 1 to 79 gives 79 different addresses between 1 and
      // 99, out of order: 38, 75, 13 and so on. The three rounds turn each into three parallel
      // edges.
      edges.push_back({NodeAddress{0}, NodeAddress{(k * 37) % 99 + 1}, &none});
      outgoing.push_back((k * 37) % 99 + 1);
    }
  edges.push_back({NodeAddress{0}, NodeAddress{0}, &none});
  edges.push_back({NodeAddress{2}, NodeAddress{0}, &none});  // incoming, from a node not yet seen
  std::sort(outgoing.begin(), outgoing.end());
  outgoing.erase(std::unique(outgoing.begin(), outgoing.end()), outgoing.end());
  ASSERT_GT(outgoing.size(), 40u);
  // Address 2 would need k = 91, beyond the loop, so it is reached through the incoming edge alone
  // and must come last, after higher outgoing addresses.
  ASSERT_EQ(std::count(outgoing.begin(), outgoing.end(), 2u), 0);
  outgoing.push_back(2);
  std::vector<NodeIndex> expected;
  for (std::uint32_t a : outgoing) expected.emplace_back(int64_t{999} - a);
  expect_ok(insert_edge(s, edges, {}));
  EXPECT_EQ(neighbor_keys(s, NodeAddress{0}, EdgeDirection::Both), expected);
}

TEST(Neighbours, RemovingANodeTakesItsEdgesFromTheOtherEnd) {
  GraphState s = triangle_of_loops();
  remove_node(s, NodeAddress{1});
  EXPECT_EQ(s.edge_count, 1u);
  EXPECT_EQ(node_degree(s, NodeAddress{0}, 2), 2u);  // the self-loop, counted in both cells
  EXPECT_EQ(numbers(neighbor_addresses(s, NodeAddress{0}, EdgeDirection::Both)), (std::vector<std::uint32_t>{0, 0}));
  remove_node(s, NodeAddress{0});
  EXPECT_EQ(s.edge_count, 0u);
  EXPECT_TRUE(s.adjacency_outgoing.empty());
  EXPECT_TRUE(s.adjacency_incoming.empty());
  EXPECT_TRUE(neighbor_addresses(s, NodeAddress{2}, EdgeDirection::Both).empty());
  EXPECT_EQ(node_degree(s, NodeAddress{2}, 2), 0u);
}

TEST(StateLists, EntitiesComeInAddressOrderAcrossChunks) {
  GraphState s = empty_state();
  for (std::uint32_t a : {0u, 255u, 256u, 70000u}) {
    // Moving the counter forward puts nodes on both sides of the border at 256, and far beyond it,
    // without inserting the ones between.
    s.next_node_address.value = a;
    testing::expect_ok(insert_node(s, NodeIndex(int64_t{a}), {}, {}));
  }
  EXPECT_EQ(numbers(node_addresses(s)), (std::vector<std::uint32_t>{0, 255, 256, 70000}));
  EXPECT_EQ(numbers(ungrouped_node_addresses(s)), (std::vector<std::uint32_t>{0, 255, 256, 70000}));

  const GraphState empty = empty_state();
  EXPECT_TRUE(node_addresses(empty).empty());
  EXPECT_TRUE(edge_addresses(empty).empty());
  EXPECT_TRUE(group_addresses(empty).empty());
  // These ranges iterate by pointer, and an empty one begins at null.
  EXPECT_EQ(nodes_iter(empty).begin(), nullptr);
  EXPECT_EQ(all_group_refs(empty).begin(), nullptr);
}

TEST(StateLists, AnEmptySeveralCellIsUngrouped) {
  GraphState s = make_state({.groups = {"g"}, .nodes = {{"in", {}, {"g"}}, {"out"}, {"stored"}}});
  // A one-entry list read from storage that lost its entry: present and empty.
  MembershipChunk& leaf = s.node_memberships.ensure_leaf(0);
  presence_insert(leaf.present, 2);
  // Slot 2 lies after the one occupied slot, 0, so adding its cell at the back keeps the cells in
  // the order of the presence bits.
  leaf.cells.push_back(Memberships::Several({}));

  EXPECT_EQ(numbers(ungrouped_node_addresses(s)), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(is_ungrouped(s, NodeAddress{2}));
  EXPECT_FALSE(is_ungrouped(s, NodeAddress{0}));
  EXPECT_EQ(memberships_count(s, memberships_at(leaf, 2)), 0u);
  EXPECT_TRUE(memberships_group_addresses(&leaf, 2).empty());
  EXPECT_TRUE(memberships_group_addresses(nullptr, 2).empty());
}

TEST(StateLists, AMissingGroupIsSkippedLenientlyAndStopsStrictly) {
  GraphState s = make_state({.groups = {"g", "h"}, .nodes = {{"n", {}, {"g", "h"}}}});
  // Only the directory loses the record: the cell still names it.
  remove_group_record(s.groups, GroupAddress{0});
  const MembershipChunk* leaf = s.node_memberships.chunk_at(0);
  // The lenient list drops g and still returns h, whereas the strict list and the count fault on
  // the address without a record.
  EXPECT_EQ(memberships_group_indices(s, leaf, 0), (std::vector<GroupIndex>{"h"}));
  expect_fault([&] { memberships_group_indices_strict(s, leaf, 0); }, "Group must exist.");
  expect_fault([&] { memberships_count(s, memberships_at(*leaf, 0)); }, "Group must exist.");
}

TEST(StateViews, AttributeEntriesComeInNameOrderWithNulls) {
  const GraphState s = make_state(
      {.nodes = {{"a", attrs({{"z", Value(int64_t{1})}, {int64_t{5}, Value("five")}, {"m", Value()}})}, {"b"}}});
  std::vector<std::string> seen;
  for (const AttributeEntry& e : node_attribute_entries(s, NodeAddress{0}))
    seen.push_back(identifier_to_string(*e.name) + "=" + value_to_string(e.value));
  // The integer name sorts before the text names, and a null value still counts as an attribute.
  EXPECT_EQ(seen, (std::vector<std::string>{"5=\"five\"", "\"m\"=Null", "\"z\"=1"}));
  EXPECT_EQ(node_attribute_count(s, NodeAddress{0}), 3u);
  EXPECT_EQ(node_attribute_count(s, NodeAddress{1}), 0u);
  EXPECT_EQ(node_attribute_entries(s, NodeAddress{1}).begin(), nullptr);
}

TEST(StateViews, AShallowAttributeTreeHoldsNoAddressBeyondItsHeight) {
  GraphState s = empty_state();
  s.next_node_address.value = 16383;
  // A tree of height 1 covers addresses up to 16383. The node low takes the last of them, and high
  // has no attributes, so the tree does not grow. Reads at 16384 must report nothing instead of
  // landing on a lower address's slot.
  testing::expect_ok(insert_node(s, "low", attrs({{"x", Value(true)}}), {}));
  testing::expect_ok(insert_node(s, "high", {}, {}));
  EXPECT_EQ(s.node_attributes.attributes[0].second.height, 1u);
  EXPECT_EQ(node_attribute_count(s, NodeAddress{16383}), 1u);
  EXPECT_EQ(node_attribute_count(s, NodeAddress{16384}), 0u);
  EXPECT_FALSE(node_attribute_value(s, NodeAddress{16384}, 0).has_value());
  EXPECT_EQ(numbers(node_addresses(s)), (std::vector<std::uint32_t>{16383, 16384}));
}

TEST(StateViews, GroupMembersAndSharedKeys) {
  GraphState s = make_state({.groups = {"g"}, .nodes = {{"a", {}, {"g"}}, {"b"}, {"c", {}, {"g"}}}});
  add_edges(s, {{"a", "c"}}, {GroupAddress{0}});
  const GroupRecord& record = **group_at(s.groups, GroupAddress{0});
  std::vector<NodeIndex> nodes;
  for (const NodeIndex& n : group_node_member_indices(s, record)) nodes.push_back(n);
  EXPECT_EQ(nodes, (std::vector<NodeIndex>{"a", "c"}));
  std::vector<EdgeIndex> edges;
  for (const EdgeIndex& e : group_edge_member_indices(s, record)) edges.push_back(e);
  EXPECT_EQ(edges, (std::vector<EdgeIndex>{{s.edge_epochs[0].tag, 0}}));

  // Here c and a have addresses 0 and 2, the reverse of s, so matching must go by key. The results
  // keep the order of s, and x, which s lacks, is in neither list.
  const GraphState other = make_state({.nodes = {{"c"}, {"x"}, {"a"}}});
  std::vector<NodeIndex> shared, unshared;
  for (const NodeIndex& n : shared_node_indices(s, other)) shared.push_back(n);
  for (const NodeIndex& n : unshared_node_indices(s, other)) unshared.push_back(n);
  EXPECT_EQ(shared, (std::vector<NodeIndex>{"a", "c"}));
  EXPECT_EQ(unshared, (std::vector<NodeIndex>{"b"}));

  std::vector<GroupIndex> all;
  for (const GroupIndex& g : all_group_refs(s)) all.push_back(g);
  EXPECT_EQ(all, (std::vector<GroupIndex>{"g"}));
}

}  // namespace
}  // namespace rozodudo
