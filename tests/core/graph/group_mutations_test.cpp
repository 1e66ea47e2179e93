#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/quorvel/state/lists.hpp"
#include "core/quorvel/state/state_view.hpp"
#include "fixture.hpp"

namespace rozodudo {
namespace {

using testing::add_edges;
using testing::expect_ok;
using testing::make_state;

std::vector<std::uint32_t> node_members(const GraphState& s, GroupAddress g) {
  std::vector<std::uint32_t> out;
  for (NodeAddress n : node_member_addresses(**group_at(s.groups, g))) out.push_back(n.value);
  return out;
}

TEST(GroupMutations, MembershipErrorsNameBothIndices) {
  GraphState s = make_state({.groups = {"g", "h"}, .nodes = {{"a", {}, {"g"}}, {"b"}}, .edges = {{"a", "b"}}});
  const GroupAddress g{0};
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
  auto edge_absent = remove_edge_from_group_state(s, EdgeAddress{0}, GroupAddress{1});
  ASSERT_FALSE(edge_absent.ok());
  EXPECT_EQ(edge_absent.error().message(), "Edge with index `" + edge + "` not in group `\"h\"`");
}

// Each step is one group change; the counts after it are checked.
struct CountStep {
  const char* what;
  std::function<void(GraphState&)> change;
  std::uint64_t ungrouped_nodes;
  std::uint64_t g_nodes;
  std::uint64_t h_nodes;
};

TEST(GroupMutations, UngroupedCountsFollowFirstAndLastGroups) {
  GraphState s = make_state({.groups = {"g", "h"}, .nodes = {{"a"}, {"b"}, {"c", {}, {"g"}}}});
  const NodeAddress a{0}, b{1};
  const GroupAddress g{0}, h{1};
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
    EXPECT_EQ(ungrouped_node_addresses(s).size(), step.ungrouped_nodes);
    if (group_at(s.groups, g)) { EXPECT_EQ(group_node_member_count(s, g), step.g_nodes); }
    EXPECT_EQ(group_node_member_count(s, h), step.h_nodes);
  }
}

TEST(GroupMutations, RemovingAGroupKeepsMembersOtherGroups) {
  GraphState s = make_state({.groups = {"g", "h"}, .nodes = {{"only", {}, {"g"}}, {"both", {}, {"g", "h"}}}});
  add_edges(s, {{"only", "both"}}, {GroupAddress{0}});
  EXPECT_EQ(s.groups.ungrouped_edge_count, 0u);
  expect_ok(remove_group_state(s, GroupAddress{0}));

  EXPECT_EQ(s.groups.group_count, 1u);
  EXPECT_TRUE(is_ungrouped(s, NodeAddress{0}));
  EXPECT_TRUE(is_ungrouped(s, EdgeAddress{0}));
  EXPECT_EQ(memberships_group_indices(s, s.node_memberships.chunk_at(0), 1), (std::vector<GroupIndex>{"h"}));
  EXPECT_EQ(s.groups.ungrouped_node_count, 1u);
  EXPECT_EQ(s.groups.ungrouped_edge_count, 1u);
  EXPECT_TRUE(s.schema->groups.contains(GroupIndex("g")));  // the schema keeps the group

  // Created again it is a new group: a new address and no members.
  const GroupAddress again = expect_ok(ensure_group(s, "g"));
  EXPECT_EQ(again.value, 2u);
  EXPECT_TRUE(node_members(s, again).empty());
}

TEST(GroupMutations, RemovingEntitiesClearsTheirMemberBits) {
  GraphState s = make_state({.groups = {"g"}, .nodes = {{"a", {}, {"g"}}, {"b", {}, {"g"}}}});
  add_edges(s, {{"a", "b"}, {"b", "a"}}, {GroupAddress{0}});
  remove_node(s, NodeAddress{0});
  EXPECT_EQ(node_members(s, GroupAddress{0}), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(group_edge_member_count(s, GroupAddress{0}), 0u);
  EXPECT_TRUE((*group_at(s.groups, GroupAddress{0}))->edge_members.members.empty());
  EXPECT_TRUE(s.edge_memberships.empty());
  EXPECT_EQ(s.groups.ungrouped_edge_count, 0u);
}

}  // namespace
}  // namespace rozodudo
