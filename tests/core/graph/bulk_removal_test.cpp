// Removing many entities at once against removing them one by one: the same
// removal from copies of one state must leave the same state byte for byte,
// the same key dictionary and the same refusal, and the shared start untouched.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/quorvel/changes/change.hpp"
#include "core/quorvel/persist/byte_form.hpp"
#include "core/quorvel/persist/byte_cursor.hpp"
#include "core/quorvel/record.hpp"
#include "core/quorvel/state/bulk_removal.hpp"
#include "fixture.hpp"

namespace rozodudo {
namespace {

using testing::add_edges;
using testing::attrs;
using testing::dump_state;
using testing::EdgeRow;
using testing::group_addresses_of;
using testing::make_state;
using testing::StateRows;

constexpr int kNodes = 600;
constexpr int kHub = 5;

NodeIndex key_of_node(int i) { return i % 7 == 3 ? NodeIndex("n" + std::string(i % 5, 'x') + std::to_string(i)) : NodeIndex(int64_t(i)); }

Value mixed_value(int i) {
  switch (i % 4) {
    case 0: return Value(int64_t(i));
    case 1: return Value("m" + std::to_string(i));
    case 2: return Value();
    default: return Value(i * 0.5);
  }
}

// Empty texts start where the text before them ends: most of the first leaf,
// every second one of the second, all of the third.
bool empty_mostly(int i) { return i < 256 ? i != 5 : i < 512 ? i % 2 == 0 : true; }

// 600 nodes over three leaves (text keys among the integers), attributes of
// every leaf kind with Nulls, gaps and empty texts, nodes in one group or two,
// and three edge batches: a ring with multi-edges and self loops, a hub whose
// cells spill in both directions, and edges in a group.
GraphState fixture() {
  StateRows rows;
  rows.groups = {"g1", "g2"};
  for (int i = 0; i < kNodes; ++i) {
    AttributeMap a = attrs({{"age", Value(int64_t(i % 90))}});
    if (i % 3 != 0) a.emplace("name", Value(std::string(i % 4, 'y') + std::to_string(i)));
    if (i % 5 != 1) a.emplace("w", i % 5 == 2 ? Value() : Value(i * 0.25));
    if (i % 2 == 0) a.emplace("flag", Value(i % 4 == 0));
    a.emplace("mix", mixed_value(i));
    a.emplace("note", Value(empty_mostly(i) ? std::string() : std::string(i % 3 + 1, 'z')));
    std::vector<GroupIndex> groups;
    if (i % 5 == 0) groups.push_back("g1");
    if (i % 10 == 0) groups.push_back("g2");
    rows.nodes.push_back({key_of_node(i), std::move(a), std::move(groups)});
  }
  for (int i = 0; i < kNodes; ++i) {
    const AttributeMap a = i % 2 ? attrs({{"kind", Value("k" + std::to_string(i % 3))}}) : attrs({{"weight", Value(int64_t(i))}});
    rows.edges.push_back({key_of_node(i), key_of_node((i * 7 + 3) % kNodes), a});
    if (i % 50 == 0) rows.edges.push_back({key_of_node(i), key_of_node(i)});
    if (i % 30 == 0) {
      rows.edges.push_back({key_of_node(i), key_of_node((i + 1) % kNodes)});
      rows.edges.push_back({key_of_node(i), key_of_node((i + 1) % kNodes), attrs({{"kind", Value("again")}})});
    }
  }
  GraphState state = make_state(rows);
  std::vector<EdgeRow> hub;
  for (int i = 0; i < 400; ++i) hub.push_back({key_of_node(kHub), key_of_node((i * 13) % kNodes)});
  for (int i = 0; i < 200; ++i) hub.push_back({key_of_node((i * 11 + 1) % kNodes), key_of_node(kHub)});
  add_edges(state, hub);
  std::vector<EdgeRow> grouped;
  for (int i = 0; i < 40; ++i) grouped.push_back({key_of_node(i * 15), key_of_node(i * 15 + 1), attrs({{"kind", Value("g")}})});
  add_edges(state, grouped, group_addresses_of(state, {"g1"}));
  return state;
}

const GraphState& base() {
  static const GraphState state = fixture();
  return state;
}

struct RemovalCase {
  const char* name;
  std::function<bool(std::uint32_t)> node;  // by node address
  std::function<bool(std::uint32_t)> edge;  // by edge address
};

const auto kNone = [](std::uint32_t) { return false; };

std::vector<RemovalCase> removal_cases() {
  return {
      {"nothing", kNone, kNone},
      {"every_second_node", [](std::uint32_t n) { return n % 2 == 0; }, kNone},
      {"a_run_across_a_leaf_edge", [](std::uint32_t n) { return n >= 250 && n < 262; }, kNone},
      {"the_hub_with_spilled_cells", [](std::uint32_t n) { return n == kHub; }, kNone},
      {"nodes_with_self_loops_and_multi_edges", [](std::uint32_t n) { return n % 30 == 0; }, kNone},
      {"grouped_nodes", [](std::uint32_t n) { return n % 5 == 0; }, kNone},
      {"every_node", [](std::uint32_t) { return true; }, kNone},
      {"a_whole_leaf", [](std::uint32_t n) { return n >= 256 && n < 512; }, kNone},
      {"every_third_edge", kNone, [](std::uint32_t e) { return e % 3 == 0; }},
      {"hub_edges_in_part", kNone, [](std::uint32_t e) { return e >= 640 && e % 2 == 0; }},
      {"every_edge", kNone, [](std::uint32_t) { return true; }},
      {"nodes_and_edges_together", [](std::uint32_t n) { return n % 4 == 1; },
       [](std::uint32_t e) { return e % 5 == 0; }},
  };
}

class BulkRemoval : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(BulkRemoval, LeavesTheStateOneByOneRemovalLeaves) {
  const RemovalCase& c = GetParam();
  const std::string before = dump_state(base());
  std::vector<NodeAddress> nodes;
  std::vector<EdgeAddress> edges;
  for (std::uint32_t n = 0; n < base().next_node_address.value; ++n)
    if (node_address_present(base(), NodeAddress{n}) && c.node(n)) nodes.push_back(NodeAddress{n});
  // Edges listed from the top down: the order given must not matter.
  for (std::uint32_t e = base().next_edge_address.value; e-- > 0;)
    if (edge_address_present(base(), EdgeAddress{e}) && c.edge(e)) edges.push_back(EdgeAddress{e});

  GraphState one_by_one = base();
  for (EdgeAddress e : edges) remove_edge(one_by_one, e);
  for (NodeAddress n : nodes) remove_node(one_by_one, n);
  GraphState bulk = base();
  remove_in_bulk(bulk, nodes, edges);

  EXPECT_EQ(dump_state(bulk), dump_state(one_by_one));
  EXPECT_EQ(state_to_bytes(bulk), state_to_bytes(one_by_one));
  for (int i = 0; i < kNodes; ++i)
    EXPECT_EQ(lookup_node(bulk, key_of_node(i)), lookup_node(one_by_one, key_of_node(i))) << i;
  EXPECT_EQ(dump_state(base()), before);

  // The result passes the gate every loaded state passes.
  const std::vector<std::uint8_t> bytes = state_to_bytes(bulk);
  ByteCursor cursor{std::span<const std::uint8_t>(bytes)};
  auto loaded = state_from_bytes(cursor);
  EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().message());
}

INSTANTIATE_TEST_SUITE_P(Cases, BulkRemoval, ::testing::ValuesIn(removal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// One by one, as removals ran before: each key looked up in turn, its entity
// removed before the next is looked up. Gives the refusal's text, if any.
std::optional<std::string> refusal_one_by_one(const std::vector<NodeIndex>& keys) {
  GraphState state = base();
  for (const NodeIndex& key : keys) {
    auto address = lookup_node(state, key);
    if (!address) return QuorvelError(quorvel_error::NodeNotFound{key}).message();
    remove_node(state, *address);
  }
  return std::nullopt;
}

std::optional<std::string> refusal_one_by_one(const std::vector<EdgeIndex>& indices) {
  GraphState state = base();
  for (const EdgeIndex& index : indices) {
    auto address = edge_address(state, index);
    if (!address) return QuorvelError(quorvel_error::EdgeNotFound{index}).message();
    remove_edge(state, *address);
  }
  return std::nullopt;
}

EdgeIndex edge_at(std::uint32_t address) { return edge_index_at(base(), EdgeAddress{address}); }

struct RefusalCase {
  const char* name;
  std::vector<NodeIndex> nodes;
  std::vector<EdgeIndex> edges;
};

std::vector<RefusalCase> refusal_cases() {
  const EdgeIndex missing{edge_at(0).tag, 1u << 30};
  return {
      {"missing_node_first", {NodeIndex(int64_t(99999)), NodeIndex(int64_t(1))}, {}},
      {"missing_node_after_present_ones", {NodeIndex(int64_t(1)), key_of_node(3), NodeIndex("nope")}, {}},
      {"node_repeated_before_a_missing_one", {NodeIndex(int64_t(1)), NodeIndex(int64_t(2)), NodeIndex(int64_t(1)), NodeIndex("nope")}, {}},
      {"missing_node_before_a_repeat", {NodeIndex(int64_t(1)), NodeIndex("nope"), NodeIndex(int64_t(1))}, {}},
      {"distinct_nodes", {NodeIndex(int64_t(1)), key_of_node(3), NodeIndex(int64_t(kHub))}, {}},
      {"missing_edge", {}, {edge_at(1), missing, edge_at(2)}},
      {"edge_repeated", {}, {edge_at(1), edge_at(700), edge_at(1)}},
      {"distinct_edges", {}, {edge_at(1), edge_at(700)}},
  };
}

class BulkRemovalRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Through the record: a refused removal leaves the record as it was.
TEST_P(BulkRemovalRefusal, RefusesAsOneByOneAndChangesNothing) {
  const RefusalCase& c = GetParam();
  const Quorvel record{SharedState::make(base()), new_record().plugins};
  const std::string before = dump_state(*record.state);
  const bool nodes = !c.nodes.empty();
  const std::optional<std::string> expected = nodes ? refusal_one_by_one(c.nodes) : refusal_one_by_one(c.edges);
  ChangeList changes;
  if (nodes) changes.push_back(change::RemoveNodes{c.nodes});
  else changes.push_back(change::RemoveEdges{c.edges});
  auto result = apply_changes(record, std::move(changes));
  if (expected) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), *expected);
  } else {
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result.value().state->node_count + (nodes ? c.nodes.size() : 0), base().node_count);
  }
  EXPECT_EQ(dump_state(*record.state), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, BulkRemovalRefusal, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rozodudo
