// Compaction: dense addresses in the old order, one epoch, the same content.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/quorvel/whole_record/compaction.hpp"
#include "core/quorvel/whole_record/equality.hpp"
#include "core/quorvel/persist/load_check.hpp"
#include "core/quorvel/state/lists.hpp"
#include "core/quorvel/state/lookups.hpp"
#include "records.hpp"

namespace rozodudo::testing {
namespace {

// Epoch tags are random; the dump shows them as T.
std::string without_tags(const std::string& dump) {
  // Sixteen hex digits before a colon are the tag of an edge index. The offset after the colon is
  // kept, so a wrong offset still shows.
  return std::regex_replace(dump, std::regex("[0-9a-f]{16}:"), "T:");
}

// Takes the state by value, so the caller's state stays as it was and can be compared with the
// result.
GraphState compacted(GraphState state) {
  compact_state(state);
  return state;
}

// Ten nodes keyed 0..9 at addresses 0..9, three groups, two edge batches; then
// nodes 1-4 and 6-8, group g2 and the edges of the removed nodes go.
GraphState holey_state() {
  GraphState s = make_state({.groups = {"g1", "g2", "g3"}});
  for (int64_t k = 0; k < 10; ++k) {
    AttributeMap a;
    // Key c holds a string on node 1 and an integer on node 5. Once node 1 is gone only the
    // integer is left, which the chunk kind test relies on. Key a stays mixed, since nodes 0 and 5
    // both survive.
    if (k == 0) a = attrs({{"a", int_value(1)}});
    if (k == 1) a = attrs({{"c", Value("s")}});
    if (k == 5) a = attrs({{"a", Value("x")}, {"b", Value(true)}, {"c", int_value(3)}});
    std::vector<GroupIndex> groups;
    if (k == 0 || k == 5) groups.emplace_back("g1");
    if (k == 5 || k == 2) groups.emplace_back("g3");
    if (k == 3) groups.emplace_back("g2");
    expect_ok(insert_node(s, NodeIndex(k), a, group_addresses_of(s, groups)));
  }
  // The first batch gives edges 0 to 2 and the second gives 3 and 4. Edge 1 joins two nodes that
  // are removed, so edges 0, 2, 3 and 4 survive.
  add_edges(s, {{int64_t{0}, int64_t{5}, attrs({{"w", Value(1.0)}})},
                {int64_t{1}, int64_t{2}},
                {int64_t{5}, int64_t{9}}});
  add_edges(s, {{int64_t{9}, int64_t{0}}, {int64_t{9}, int64_t{9}}});
  expect_ok(add_edge_to_group_state(s, EdgeAddress{2}, group_at_key(s, "g3")));
  // Nodes 0, 5 and 9 are left, with gaps between their addresses.
  for (int64_t k : {1, 2, 3, 4, 6, 7, 8}) remove_node(s, node_at(s, NodeIndex(k)));
  // Group g2 sat at address 1, so its removal leaves a gap before g3.
  expect_ok(remove_group_state(s, group_at_key(s, "g2")));
  return s;
}

TEST(Compaction, RenumbersDenselyInTheOldOrder) {
  const GraphState before = holey_state();
  const GraphState after = compacted(before);
  // Nodes 0, 5 and 9 move to 0, 1 and 2, and edge ends follow: the old 5->9 is now 1->2. Edge
  // offsets are renumbered as well, and g3 moves from address 2 to 1. The next addresses equal the
  // counts, which is what dense means here. One node and three edges are in no group.
  EXPECT_EQ(without_tags(dump_state(after)),
            "node 0 0 {\"a\": 1, } in [\"g1\", ] out 1 in 1\n"
            "node 1 5 {\"a\": \"x\", \"b\": true, \"c\": 3, } in [\"g1\", \"g3\", ] out 1 in 1\n"
            "node 2 9 {} in [] out 2 in 2\n"
            "edge 0 T:0 0->1 {\"w\": 1, } in []\n"
            "edge 1 T:1 1->2 {} in [\"g3\", ]\n"
            "edge 2 T:2 2->0 {} in []\n"
            "edge 3 T:3 2->2 {} in []\n"
            "group 0 \"g1\" nodes 0 1 (2) edges (0)\n"
            "group 1 \"g3\" nodes 1 (1) edges 1 (1)\n"
            "epoch 0+4\n"
            "counts 3 4 2 ungrouped 1 3 next 3 4 2 schema Inferred\n");
  EXPECT_TRUE(check_consistency(after));
  EXPECT_TRUE(after.schema == before.schema);
}

TEST(Compaction, KeysAndGroupsResolveAtTheirNewAddresses) {
  const GraphState after = compacted(holey_state());
  // The key stays 5 while the address drops from 5 to 1, so the lookup has to be rebuilt along
  // with the addresses.
  EXPECT_EQ(lookup_node(after, NodeIndex(int64_t{5}))->value, 1u);
  EXPECT_EQ(lookup_node(after, NodeIndex(int64_t{9}))->value, 2u);
  EXPECT_FALSE(lookup_node(after, NodeIndex(int64_t{1})));
  EXPECT_EQ(find_group(after.groups, "g3")->value, 1u);
  EXPECT_FALSE(find_group(after.groups, "g2"));
  // The next group address drops too, right behind the two groups that are left.
  EXPECT_EQ(after.groups.next_group_address.value, 2u);
}

TEST(Compaction, OldEdgeIndicesStopResolvingUnderOneNewEpoch) {
  const GraphState before = holey_state();
  // Taken before compacting, because this index carries the tag of an old epoch.
  const EdgeIndex old_first = edge_index_at(before, EdgeAddress{0});
  const GraphState after = compacted(before);
  ASSERT_EQ(after.edge_epochs.size(), 1u);
  // Offsets start again at 0, so only the new tag keeps an old index from resolving to some other
  // edge.
  EXPECT_FALSE(edge_address(after, old_first));
  const EdgeIndex new_first = edge_index_at(after, EdgeAddress{0});
  EXPECT_EQ(new_first.offset, 0u);
  EXPECT_EQ(new_first.tag, after.edge_epochs[0].tag);

  // An epoch exists only for edges; without any, none is made.
  const GraphState no_edges = compacted(make_state({.nodes = {{"a"}}}));
  EXPECT_TRUE(no_edges.edge_epochs.empty());
}

TEST(Compaction, AMixedChunkComesOutTypedWhenItsValuesAgree) {
  const GraphState before = holey_state();
  // Looks up where the attribute sits and returns the kind of its first chunk, which covers the
  // few nodes used here.
  auto chunk_kind = [](const GraphState& s) {
    const AttributePosition at = attribute_position(s.node_attributes, "c");
    return s.node_attributes.attributes[at.position].second.chunk_at(0)->kind();
  };
  EXPECT_EQ(chunk_kind(before), AttributeChunkKind::Mixed);
  EXPECT_EQ(chunk_kind(compacted(before)), AttributeChunkKind::Int);
}

TEST(Compaction, EmptyStateStaysEmpty) {
  // The dump has no epoch line, so an empty state gains no epoch either.
  EXPECT_EQ(dump_state(compacted(make_state({}))), "counts 0 0 0 ungrouped 0 0 next 0 0 0 schema Inferred\n");
}

TEST(Compaction, TwiceChangesOnlyTheEpochTag) {
  const GraphState once = compacted(holey_state());
  const GraphState twice = compacted(once);
  // The second run changes nothing else, but it still draws a new tag, so edge indices taken after
  // the first run stop resolving.
  EXPECT_NE(once.edge_epochs[0].tag, twice.edge_epochs[0].tag);
  EXPECT_EQ(without_tags(dump_state(twice)), without_tags(dump_state(once)));
}

// Compares two adjacency trees by layout and not only by which edges they hold. The leaves are
// walked in step and must agree in chunk number, offsets, inline entries and spills. Spill chunks
// are compared by their entries, since the two trees own different chunk objects. Sizes are
// checked before indexing.
bool same_adjacency(const ChunkTree<AdjacencyChunk>& a, const ChunkTree<AdjacencyChunk>& b) {
  auto left_leaves = chunk_tree_leaves(a);
  auto left = left_leaves.begin();
  for (const auto& leaf : chunk_tree_leaves(b)) {
    // The left tree has run out of leaves while the right one has more.
    if (left == nullptr) return false;
    const AdjacencyChunk& x = *(*left).leaf;
    const AdjacencyChunk& y = *leaf.leaf;
    if ((*left).chunk_number != leaf.chunk_number || x.offsets != y.offsets || x.entries != y.entries ||
        x.spills.size() != y.spills.size())
      return false;
    for (std::size_t i = 0; i < x.spills.size(); ++i) {
      if (x.spills[i].cell_index != y.spills[i].cell_index || x.spills[i].chunks.size() != y.spills[i].chunks.size())
        return false;
      for (std::size_t c = 0; c < x.spills[i].chunks.size(); ++c)
        if (x.spills[i].chunks[c]->entries != y.spills[i].chunks[c]->entries) return false;
    }
    ++left;
  }
  // The left tree must be used up as well, or it holds extra leaves.
  return left == nullptr;
}

// A hub with far more edges than a cell keeps inline, added in scattered order
// over several batches with some removed: its spill chunks come out as adding
// the surviving edges one by one in their old order lays them out.
TEST(Compaction, HeavyCellsSpillAsEdgeByEdgeInsertionWould) {
  std::vector<NodeRow> nodes{{"hub"}};
  for (int64_t k = 0; k < 600; ++k) nodes.push_back({NodeIndex(k)});
  GraphState s = make_state({.nodes = nodes});
  std::vector<EdgeRow> order;
  for (int64_t k = 0; k < 1200; ++k) {
    // 7 and 600 share no factor, so 600 steps in a row reach each leaf once in scattered order.
    // Steps k and k + 600 hit the same leaf in the same direction, as 1 and 601 both give leaf 7,
    // so there are parallel edges too. The hub ends up with 600 edges each way.
    const NodeIndex leaf(k * 7 % 600);
    order.push_back(k % 2 ? EdgeRow{"hub", leaf} : EdgeRow{leaf, "hub"});
  }
  // Eight batches of 150. They follow the order of the list, so an edge's address is its position
  // there.
  for (std::size_t start = 0; start < order.size(); start += 150)
    add_edges(s, std::vector<EdgeRow>(order.begin() + start, order.begin() + start + 150));
  std::vector<EdgeRow> survivors;
  for (std::uint32_t e = 0; e < order.size(); ++e) {
    // One edge in five goes, 240 in all and 120 from each direction, which leaves the hub 480 each
    // way.
    if (e % 5 == 0) remove_edge(s, EdgeAddress{e});
    else survivors.push_back(order[e]);
  }
  const GraphState after = compacted(s);
  // The reference starts from the survivors alone, so it has no gaps and no traces of removal.
  const GraphState reference = make_state({.nodes = nodes, .edges = survivors});
  // Makes sure the hub really needs more than one spill chunk; with fewer, the comparison would
  // not cover how entries are divided among them.
  ASSERT_GT(reference.adjacency_outgoing.chunk_at(0)->spills.at(0).chunks.size(), 1u);
  EXPECT_TRUE(same_adjacency(after.adjacency_outgoing, reference.adjacency_outgoing));
  EXPECT_TRUE(same_adjacency(after.adjacency_incoming, reference.adjacency_incoming));
  EXPECT_TRUE(check_consistency(after));
}

TEST(Compaction, OfARecordKeepsPluginsAndRunsNoHook) {
  auto log = std::make_shared<KindLog>();
  const Quorvel record = with_log(record_over(holey_state()), log);
  const Quorvel result = compact(record);
  // The log would hold a call if compacting had gone through the plugins.
  EXPECT_TRUE(log->calls.empty());
  EXPECT_TRUE(result.plugins == record.plugins);
  // The version must grow although the content is the same, since the addresses have changed.
  EXPECT_GT(result.state->version, record.state->version);
  EXPECT_EQ(result.state->next_node_address.value, 3u);
  // The source record keeps its gaps and its ten addresses; compact works on a state of its own.
  EXPECT_EQ(record.state->next_node_address.value, 10u);
}

// Equality matches edges by edge index, which compaction renews: only a record
// without edges equals its compacted form.
TEST(Compaction, ARecordWithoutEdgesEqualsItsCompactedForm) {
  GraphState s = holey_state();
  for (EdgeAddress e : edge_addresses(s)) remove_edge(s, e);
  const Quorvel record = record_over(s);
  // Node addresses differ between the two, 0, 5 and 9 against 0, 1 and 2, and the records are
  // still equal, so equality does not look at addresses.
  EXPECT_TRUE(records_equal(compact(record), record));
  EXPECT_FALSE(records_equal(compact(record_over(holey_state())), record_over(holey_state())));
}

}  // namespace
}  // namespace rozodudo::testing
