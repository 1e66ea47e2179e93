/*
 * Checks that group changes keep member sets, counts, memberships and schema in step, and that a
 * refused change leaves its starting record as it was. Some tests change a GraphState in place
 * through the state functions; others wrap it in a record and go through apply_changes, which
 * gives a new record or an error. The shared-state suite applies a list of steps, carries each
 * accepted result into the next step, and repeats every step on a copy read back from bytes. The
 * small builders after it produce functions that make a change once the starting state is known.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "core/quorvel/persist/byte_form.hpp"
#include "core/quorvel/record.hpp"
#include "core/quorvel/state/lists.hpp"
#include "core/quorvel/state/state_view.hpp"
#include "core/quorvel/whole_record/equality.hpp"
#include "fixture.hpp"

namespace rozodudo {
namespace {

using testing::add_edges;
using testing::attrs;
using testing::dump_state;
using testing::EdgeRow;
using testing::expect_ok;
using testing::make_state;

// Gives the group's node addresses in walk order. The group must exist, since the result of
// group_at is dereferenced without a check.
std::vector<std::uint32_t> node_members(const GraphState& s, GroupAddress g) {
  std::vector<std::uint32_t> out;
  for (NodeAddress n : node_member_addresses(**group_at(s.groups, g))) out.push_back(n.value);
  return out;
}

TEST(GroupMutations, MembershipErrorsNameBothIndices) {
  GraphState s = make_state({.groups = {"g", "h"}, .nodes = {{"a", {}, {"g"}}, {"b"}}, .edges = {{"a", "b"}}});
  const GroupAddress g{0};
  // The edge's index holds a tag drawn when its batch was inserted, so the expected text is built
  // from the state and not written out.
  const std::string edge = edge_index_to_string(edge_index_at(s, EdgeAddress{0}));

  auto node_twice = add_node_to_group_state(s, NodeAddress{0}, g);
  ASSERT_FALSE(node_twice.ok());
  EXPECT_EQ(node_twice.error().message(), "Node with index `\"a\"` already in group `\"g\"`");
  auto node_absent = remove_node_from_group_state(s, NodeAddress{1}, g);
  ASSERT_FALSE(node_absent.ok());
  EXPECT_EQ(node_absent.error().message(), "Node with index `\"b\"` not in group `\"g\"`");

  expect_ok(add_edge_to_group_state(s, EdgeAddress{0}, g));
  auto edge_twice = add_edge_to_group_state(s, EdgeAddress{0}, g);
  ASSERT_FALSE(edge_twice.ok());
  EXPECT_EQ(edge_twice.error().message(), "Edge with index `" + edge + "` already in group `\"g\"`");
  // The edge is in g by now but not in h, so the error must name the group that was asked about.
  auto edge_absent = remove_edge_from_group_state(s, EdgeAddress{0}, GroupAddress{1});
  ASSERT_FALSE(edge_absent.ok());
  EXPECT_EQ(edge_absent.error().message(), "Edge with index `" + edge + "` not in group `\"h\"`");
}

// The change of many members stops where one member at a time would: at the
// first repeat, the first one already in (or not in) the group, the first one
// a provided schema refuses, or else the first missing one; nothing is kept.
struct RefusedChangeCase {
  const char* name;
  SchemaType schema_type;
  // Applied as the sole entry of a change list.
  Change change;
  // The whole error text, compared exactly.
  const char* message;
};

// gtest finds this overload through the type's namespace and prints the case's name in failures
// instead of the object's bytes.
void PrintTo(const RefusedChangeCase& c, std::ostream* os) { *os << c.name; }

class RefusedMembershipChange : public ::testing::TestWithParam<RefusedChangeCase> {};

TEST_P(RefusedMembershipChange, NamesTheFirstMemberRefused) {
  const RefusedChangeCase& c = GetParam();
  GraphState s = make_state({.groups = {"g"},
                             .nodes = {{"a", attrs({{"x", Value(int64_t{1})}}), {"g"}},
                                       {"b", attrs({{"x", Value("text")}})},
                                       {"c", attrs({{"x", Value(int64_t{2})}})}}});
  // The type is switched after the nodes are in. Under the inferred schema b may hold a text x
  // while it is in no group; once the schema is provided, adding b to g is refused, because g
  // knows x as Int from a.
  if (c.schema_type == SchemaType::Provided) s.schema.make_mut().schema_type = SchemaType::Provided;
  Quorvel record{SharedState::make(std::move(s)), std::make_shared<const std::vector<PluginEntry>>()};
  // The byte form is taken before the change, so that even a partly applied member list would show
  // as a difference afterwards.
  const std::vector<std::uint8_t> before = state_to_bytes(*record.state);
  ChangeList changes;
  changes.push_back(c.change);
  auto applied = apply_changes(record, changes);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().message(), c.message);
  EXPECT_EQ(state_to_bytes(*record.state), before);
}

// Lets the cases below list keys as plain literals; each one becomes a text index.
std::vector<NodeIndex> keys(std::vector<const char*> names) { return {names.begin(), names.end()}; }

// The order within each list decides the message. In c, b, c, a the second c comes before a, which
// g already holds, so c is named. With the provided schema, c, b, a stops at b for its type, while
// c, a, b stops at a for being held. The last case has no members at all and still fails, so the
// group is looked up even for an empty list.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedMembershipChange,
    ::testing::Values(
        RefusedChangeCase{"added_twice", SchemaType::Inferred,
                          change::AddNodesToGroup{GroupIndex("g"), keys({"c", "b", "c", "a"})},
                          "Node with index `\"c\"` already in group `\"g\"`"},
        RefusedChangeCase{"held_before_a_missing_one", SchemaType::Inferred,
                          change::AddNodesToGroup{GroupIndex("g"), keys({"b", "a", "nope"})},
                          "Node with index `\"a\"` already in group `\"g\"`"},
        RefusedChangeCase{"missing_before_a_held_one", SchemaType::Inferred,
                          change::AddNodesToGroup{GroupIndex("g"), keys({"b", "nope", "a"})},
                          "Cannot find node with index `\"nope\"`"},
        RefusedChangeCase{"schema_refuses_before_a_held_one", SchemaType::Provided,
                          change::AddNodesToGroup{GroupIndex("g"), keys({"c", "b", "a"})},
                          "Attribute `\"x\"` of node with index `\"b\"` is of type `String`. Expected `Int`."},
        RefusedChangeCase{"held_before_the_schema_refuses", SchemaType::Provided,
                          change::AddNodesToGroup{GroupIndex("g"), keys({"c", "a", "b"})},
                          "Node with index `\"a\"` already in group `\"g\"`"},
        RefusedChangeCase{"removed_twice", SchemaType::Inferred,
                          change::RemoveNodesFromGroup{GroupIndex("g"), keys({"a", "a"})},
                          "Node with index `\"a\"` not in group `\"g\"`"},
        RefusedChangeCase{"removed_without_being_in", SchemaType::Inferred,
                          change::RemoveNodesFromGroup{GroupIndex("g"), keys({"a", "c", "nope"})},
                          "Node with index `\"c\"` not in group `\"g\"`"},
        RefusedChangeCase{"removed_from_no_group", SchemaType::Inferred,
                          change::RemoveNodesFromGroup{GroupIndex("h"), keys({})},
                          "Cannot find group with index `\"h\"`"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each step is one group change; the counts after it are checked.
struct CountStep {
  const char* what;
  // Changes the state in place; the test runs it on the state left by the step before.
  std::function<void(GraphState&)> change;
  // Nodes in no group at all, expected after the step.
  std::uint64_t ungrouped_nodes;
  std::uint64_t g_nodes;
  std::uint64_t h_nodes;
};

// Walks the ungrouped counter through its turning points. It starts at 2 for a and b. It drops
// when a joins g, stays when a also joins h or leaves g while keeping h, and rises again when a
// leaves h. Removing the ungrouped a lowers it to 0, and removing g releases c, which brings it
// back to 1.
TEST(GroupMutations, UngroupedCountsFollowFirstAndLastGroups) {
  GraphState s = make_state({.groups = {"g", "h"}, .nodes = {{"a"}, {"b"}, {"c", {}, {"g"}}}});
  const NodeAddress a{0}, b{1};
  const GroupAddress g{0}, h{1};
  // The steps build on one another and share one state, so a step moved or inserted here shifts
  // the expected counts of those after it. The lambdas hold the addresses by reference, which
  // works because those locals outlive the loop.
  const std::vector<CountStep> steps{
      {"start", [](GraphState&) {}, 2, 1, 0},
      {"a joins g", [&](GraphState& x) { expect_ok(add_node_to_group_state(x, a, g)); }, 1, 2, 0},
      {"a joins h too", [&](GraphState& x) { expect_ok(add_node_to_group_state(x, a, h)); }, 1, 2, 1},
      {"a leaves g, keeps h", [&](GraphState& x) { expect_ok(remove_node_from_group_state(x, a, g)); }, 1, 1, 1},
      {"a leaves h", [&](GraphState& x) { expect_ok(remove_node_from_group_state(x, a, h)); }, 2, 1, 0},
      {"b is added in h", [&](GraphState& x) { expect_ok(add_node_to_group_state(x, b, h)); }, 1, 1, 1},
      {"b is removed", [&](GraphState& x) { remove_node(x, b); }, 1, 1, 0},
      {"a is removed", [&](GraphState& x) { remove_node(x, a); }, 0, 1, 0},
      {"g is removed", [&](GraphState& x) { expect_ok(remove_group_state(x, g)); }, 1, 0, 0},
  };
  for (const CountStep& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(s);
    EXPECT_EQ(s.groups.ungrouped_node_count, step.ungrouped_nodes);
    // The stored counter and a real walk over the ungrouped nodes must agree; checking the counter
    // alone would miss a node listed wrongly.
    EXPECT_EQ(ungrouped_node_addresses(s).size(), step.ungrouped_nodes);
    // The last step removes g, and counting the members of an absent group stops with a fault, so
    // the count is read only while g exists.
    if (group_at(s.groups, g)) { EXPECT_EQ(group_node_member_count(s, g), step.g_nodes); }
    EXPECT_EQ(group_node_member_count(s, h), step.h_nodes);
  }
}

TEST(GroupMutations, RemovingAGroupKeepsMembersOtherGroups) {
  GraphState s = make_state({.groups = {"g", "h"}, .nodes = {{"only", {}, {"g"}}, {"both", {}, {"g", "h"}}}});
  // The edge is put into g alone, so removing g must leave it ungrouped, just like the node
  // "only".
  add_edges(s, {{"only", "both"}}, {GroupAddress{0}});
  EXPECT_EQ(s.groups.ungrouped_edge_count, 0u);
  expect_ok(remove_group_state(s, GroupAddress{0}));

  EXPECT_EQ(s.groups.group_count, 1u);
  EXPECT_TRUE(is_ungrouped(s, NodeAddress{0}));
  EXPECT_TRUE(is_ungrouped(s, EdgeAddress{0}));
  // Leaf 0, slot 1 is the node "both": its membership in g is gone and h remains.
  EXPECT_EQ(memberships_group_indices(s, s.node_memberships.chunk_at(0), 1), (std::vector<GroupIndex>{"h"}));
  EXPECT_EQ(s.groups.ungrouped_node_count, 1u);
  EXPECT_EQ(s.groups.ungrouped_edge_count, 1u);
  EXPECT_TRUE(s.schema->groups.contains(GroupIndex("g")));  // the schema keeps the group

  // Created again it is a new group: a new address and no members.
  const GroupAddress again = expect_ok(ensure_group(s, "g"));
  // Addresses 0 and 1 went to g and h, so the recreated g gets 2. Reusing 0 would let an old
  // address reach the new group.
  EXPECT_EQ(again.value, 2u);
  EXPECT_TRUE(node_members(s, again).empty());
}

TEST(GroupMutations, RemovingEntitiesClearsTheirMemberBits) {
  GraphState s = make_state({.groups = {"g"}, .nodes = {{"a", {}, {"g"}}, {"b", {}, {"g"}}}});
  add_edges(s, {{"a", "b"}, {"b", "a"}}, {GroupAddress{0}});
  // Removing a takes both edges with it, since each has a as one endpoint.
  remove_node(s, NodeAddress{0});
  EXPECT_EQ(node_members(s, GroupAddress{0}), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(group_edge_member_count(s, GroupAddress{0}), 0u);
  // The set itself must be empty, not just its count at 0: bits left behind would be picked up by
  // later walks.
  EXPECT_TRUE((*group_at(s.groups, GroupAddress{0}))->edge_members.members.empty());
  EXPECT_TRUE(s.edge_memberships.empty());
  // Both edges were grouped when they went, so the ungrouped count must not be lowered for them.
  EXPECT_EQ(s.groups.ungrouped_edge_count, 0u);
}

// A group change on a record shares every part it does not write with the
// record it came from. Each step is checked against the same change applied to
// a copy read back from bytes, which shares nothing: the two must agree in
// every read, error and schema, and the record changed must keep its bytes.
// A change as the starting record names it (edge indices carry its batch's tag).
using MakeChange = std::function<Change(const GraphState&)>;

struct SharedChangeCase {
  const char* name;
  // The schema type that many_groups sets once the graph is built.
  SchemaType schema_type;
  std::vector<std::vector<MakeChange>> steps;  // one apply_changes each
};

void PrintTo(const SharedChangeCase& c, std::ostream* os) { *os << c.name; }

class GroupChangesOnSharedState : public ::testing::TestWithParam<SharedChangeCase> {};

// 300 groups, so that the schema's map is several levels deep; group i holds
// nodes 2i and 2i+1 and edge i (2i -> 2i+1); nodes 600..609 are in no group.
Quorvel many_groups(SchemaType schema_type) {
  GraphState s = empty_state();
  std::vector<EdgeRow> edges;
  // Keys go in ascending order into an empty state, so node i has both key i and address i. The
  // membership calls below rely on this when they turn 2 * i straight into an address.
  for (int i = 0; i < 610; ++i) expect_ok(insert_node(s, NodeIndex(int64_t{i}), attrs({{"a", Value(int64_t{i})}}), {}));
  for (int i = 0; i < 300; ++i) edges.push_back({NodeIndex(int64_t{2 * i}), NodeIndex(int64_t{2 * i + 1})});
  // All 300 edges go in as one batch, so they share one tag, and edge i is at position i of the
  // result.
  const std::vector<EdgeAddress> edge_addresses = add_edges(s, edges);
  for (int i = 0; i < 300; ++i) {
    const GroupAddress g = expect_ok(ensure_group(s, GroupIndex(std::string("g").append(std::to_string(i)))));
    expect_ok(add_node_to_group_state(s, NodeAddress{static_cast<std::uint32_t>(2 * i)}, g));
    expect_ok(add_node_to_group_state(s, NodeAddress{static_cast<std::uint32_t>(2 * i + 1)}, g));
    expect_ok(add_edge_to_group_state(s, edge_addresses[i], g));
  }
  // Switched last, so that nodes, edges and groups are all built under the inferred schema,
  // whichever type the case asks for.
  if (schema_type == SchemaType::Provided) s.schema.make_mut().schema_type = SchemaType::Provided;
  return {SharedState::make(std::move(s)), std::make_shared<const std::vector<PluginEntry>>()};
}

// Decodes a fresh record that shares no parts with the one the bytes came from. A failure here
// stops the test by fault, as the bytes were written by the test itself.
Quorvel read_back(const std::vector<std::uint8_t>& bytes) {
  ByteCursor in{std::span<const std::uint8_t>(bytes)};
  auto read = state_from_bytes(in);
  if (!read.ok()) fault("the byte form must read back");
  return std::move(read).value();
}

// New edges draw a fresh random tag on either side, so tags are left out.
std::string outcome(const Result<Quorvel, QuorvelError>& r) {
  // The prefixes differ, so a refused change can never compare equal to an accepted one. Error
  // texts keep their tags: the cases name edges of the starting batch, whose tag the bytes carry
  // along.
  if (!r.ok()) return "error " + r.error().message();
  // An index such as `00000000000000ff:7` becomes `tag:7`, which keeps the edge's position within
  // its batch comparable.
  return "ok\n" + std::regex_replace(dump_state(*r.value().state), std::regex("[0-9a-f]{16}:"), "tag:");
}

TEST_P(GroupChangesOnSharedState, AgreeWithAnUnsharedCopy) {
  const SharedChangeCase& c = GetParam();
  Quorvel record = many_groups(c.schema_type);
  // Keeps the starting state alive while record moves on. Changes are made from this state, so
  // edge addresses in the cases always refer to the first graph.
  const SharedState start = record.state;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    ChangeList changes;
    for (const MakeChange& make : c.steps[i]) changes.push_back(make(*start));
    // Bytes and schema are captured before the change. They serve both as the source of the
    // unshared copy and as proof that the starting record was not written to.
    const std::vector<std::uint8_t> bytes = state_to_bytes(*record.state);
    const Schema schema = *record.state->schema;
    auto changed = apply_changes(record, changes);
    auto alone = apply_changes(read_back(bytes), changes);
    EXPECT_EQ(state_to_bytes(*record.state), bytes) << "the record changed from must stay as it was";
    EXPECT_EQ(*record.state->schema, schema);
    // Must stop the test here: once the outcomes match, an accepted change means the copy was
    // accepted too, and its value can be read below.
    ASSERT_EQ(outcome(changed), outcome(alone));
    // A refused step leaves record as it is, so the next step starts again from the last accepted
    // one.
    if (!changed.ok()) continue;
    const Quorvel& next = changed.value();
    EXPECT_EQ(*next.state->schema, *alone.value().state->schema);
    // A step that adds edges gives each side its own tag, and the records then differ for that
    // reason alone. Full equality is asked only where the edge count did not change.
    if (next.state->edge_count == record.state->edge_count) {
      EXPECT_TRUE(records_equal(next, alone.value()));
    }
    const std::vector<std::uint8_t> stored = state_to_bytes(*next.state);
    // Only the lengths are compared, because tags of newly added edges may differ between the two
    // sides.
    EXPECT_EQ(stored.size(), state_to_bytes(*alone.value().state).size());
    // The changed record must also survive storing: a part wrongly shared or left out would be
    // lost on the way through bytes.
    EXPECT_TRUE(records_equal(read_back(stored), next));
    record = next;
  }
}

// The lambda copies the pointer, not the text, so g must outlive the returned function; the cases
// pass string literals. The same holds for the builders below.
MakeChange add_group_change(const char* g) {
  return [=](const GraphState&) { return Change(change::AddGroup{GroupIndex(g)}); };
}
MakeChange nodes_to(const char* g, std::vector<int64_t> nodes) {
  return [=](const GraphState&) {
    return Change(change::AddNodesToGroup{GroupIndex(g), std::vector<NodeIndex>(nodes.begin(), nodes.end())});
  };
}
MakeChange nodes_from(const char* g, std::vector<int64_t> nodes) {
  return [=](const GraphState&) {
    return Change(change::RemoveNodesFromGroup{GroupIndex(g), std::vector<NodeIndex>(nodes.begin(), nodes.end())});
  };
}
// Resolves addresses to indices in the given state. An address without an edge stops with a fault,
// so cases can name only edges 0 to 299 of the starting graph.
std::vector<EdgeIndex> edge_indices(const GraphState& s, const std::vector<std::uint32_t>& edges) {
  std::vector<EdgeIndex> out;
  for (std::uint32_t e : edges) out.push_back(edge_index_at(s, EdgeAddress{e}));
  return out;
}
MakeChange edges_to(const char* g, std::vector<std::uint32_t> edges) {
  return [=](const GraphState& s) { return Change(change::AddEdgesToGroup{GroupIndex(g), edge_indices(s, edges)}); };
}
MakeChange edges_from(const char* g, std::vector<std::uint32_t> edges) {
  return [=](const GraphState& s) {
    return Change(change::RemoveEdgesFromGroup{GroupIndex(g), edge_indices(s, edges)});
  };
}
// Makes one change that removes all the listed groups together, not one change for each group.
MakeChange remove_groups(std::vector<const char*> groups) {
  return [=](const GraphState&) {
    return Change(change::RemoveGroups{std::vector<GroupIndex>(groups.begin(), groups.end())});
  };
}
// The entries carry their own keys and attributes, so the starting state is not needed here.
MakeChange nodes_in(const char* g, std::vector<NodeEntry> entries) {
  return [=](const GraphState&) { return Change(change::AddNodesInGroup{make_node_batch(entries), GroupIndex(g)}); };
}
MakeChange edges_in(const char* g, std::vector<EdgeEntry> entries) {
  return [=](const GraphState&) { return Change(change::AddEdgesInGroup{make_edge_batch(entries), GroupIndex(g)}); };
}

const SchemaType kInferred = SchemaType::Inferred;
const SchemaType kProvided = SchemaType::Provided;

// Since group i holds nodes 2i and 2i+1, g7 starts with 14 and 15, node 40 comes from g20, 600 is
// in no group and 9999 does not exist. Steps within a case depend on their order: g3 is emptied by
// its first three steps before edge 3 is taken out a second time, and the edge from x needs the
// node added one step earlier. In the last case node 600 joins both a and g2 before g2 is removed,
// so it must keep a.
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupChangesOnSharedState,
    ::testing::Values(
        SharedChangeCase{"add_group", kInferred, {{add_group_change("new")}, {add_group_change("g5")}}},
        SharedChangeCase{"add_group_frozen", kProvided, {{add_group_change("new")}, {add_group_change("g5")}}},
        SharedChangeCase{"nodes_into_a_new_group", kInferred, {{nodes_to("new", {600, 601, 2})}, {nodes_to("new", {3})}}},
        SharedChangeCase{"nodes_into_a_held_group", kInferred,
                         {{nodes_to("g7", {600, 40})}, {nodes_to("g7", {600})}, {nodes_to("g7", {9999})}}},
        SharedChangeCase{"nodes_into_a_frozen_group", kProvided, {{nodes_to("g7", {600})}, {nodes_to("new", {601})}}},
        SharedChangeCase{"edges_into_groups", kInferred,
                         {{edges_to("g1", {5, 6})}, {edges_to("new", {7})}, {edges_to("g1", {5})}}},
        SharedChangeCase{"nodes_and_edges_added_in_a_group", kInferred,
                         {{nodes_in("g9", {{NodeIndex("x"), attrs({{"b", Value("t")}})}})},
                          {edges_in("new", {{NodeIndex("x"), NodeIndex(int64_t{600}), attrs({{"w", Value(1.5)}})}})}}},
        SharedChangeCase{"nodes_and_edges_leave", kInferred,
                         {{nodes_from("g3", {6})}, {nodes_from("g3", {7})}, {edges_from("g3", {3})},
                          {edges_from("g3", {3})}, {nodes_from("nope", {1})}}},
        SharedChangeCase{"groups_removed", kInferred,
                         {{remove_groups({"g0", "g150", "g299"})}, {remove_groups({"g0"})}, {add_group_change("g0")}}},
        SharedChangeCase{"groups_removed_frozen", kProvided, {{remove_groups({"g4", "g5"})}}},
        SharedChangeCase{"many_changes_in_one_step", kInferred,
                         {{add_group_change("a"), nodes_to("a", {600, 602}), nodes_to("g2", {600}),
                           remove_groups({"g2", "g10"}), nodes_from("a", {602}), edges_to("a", {11})}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rozodudo
