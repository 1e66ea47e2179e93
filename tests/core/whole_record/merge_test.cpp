// Merge under the three conflict policies, through the change pipeline.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/quorvel/whole_record/merge.hpp"
#include "core/quorvel/state/attribute_mutations.hpp"
#include "core/quorvel/state/lists.hpp"
#include "core/quorvel/state/state_view.hpp"
#include "records.hpp"

namespace rozodudo::testing {
namespace {

// "name=value" of the node's attributes, sorted.
std::string node_text(const GraphState& s, const NodeIndex& key) {
  // Sorting makes the text independent of the order in which the entries come. Names are printed
  // in quotes and each pair is followed by a space, the last one too, so expected strings end in a
  // space: "x"=1 "y"=2 and then a blank.
  std::vector<std::string> parts;
  for (const AttributeEntry& e : node_attribute_entries(s, node_at(s, key)))
    parts.push_back(identifier_to_string(*e.name) + "=" + value_to_string(e.value));
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& p : parts) out += p + " ";
  return out;
}

// Keeps the cursor's order, so a comparison with a list such as {g, k} also pins down the order of
// the groups.
std::vector<GroupIndex> groups_of_edge(const GraphState& s, EdgeAddress e) {
  std::vector<GroupIndex> out;
  for (const GroupIndex& g : CursorRange(edge_groups_cursor(s, e))) out.push_back(g);
  return out;
}

std::string error_of(const Result<Quorvel, QuorvelError>& r) { return r.ok() ? "(ok)" : r.error().message(); }

TEST(Merge, WithItselfOrAnEmptyRecordChangesNothingAndRunsNoHook) {
  auto log = std::make_shared<KindLog>();
  // The NaN matters when the record is merged with itself: under Raise it must not count as a
  // conflict with its own value.
  const Quorvel r = with_log(record_of({.groups = {"g"},
                                        .nodes = {{"a", attrs({{"x", Value(std::nan(""))}}), {"g"}}, {"b"}},
                                        .edges = {{"a", "b"}}}),
                             log);
  for (const Quorvel& other : {r, record_of({})}) {
    for (OnConflict policy : {OnConflict::Raise, OnConflict::KeepSelf, OnConflict::KeepOther}) {
      const Quorvel merged = ok_or_fail(merge(r, other, policy));
      EXPECT_TRUE(merged.state == r.state);
      EXPECT_TRUE(merged.plugins == r.plugins);
    }
  }
  // The log is shared by all six merges, so one hook call in any of them would show here.
  EXPECT_TRUE(log->calls.empty());
}

struct ConflictRow {
  const char* name;
  OnConflict policy;
  std::string outcome;  // the shared node's attributes, or the error text
};

class MergeConflicts : public ::testing::TestWithParam<ConflictRow> {};

// Self: n {same: 1, differs: "s", mine: true, nulled: 5}; other: n {same: 1.0,
// differs: "t", theirs: 2, nulled: Null}. Equal by value equality is never a
// conflict; an attribute only one side has never is.
TEST_P(MergeConflicts, DecideDifferingValues) {
  auto log = std::make_shared<KindLog>();
  const Quorvel self = with_log(
      record_of({.nodes = {{"n", attrs({{"same", int_value(1)}, {"differs", Value("s")}, {"mine", Value(true)},
                                        {"nulled", int_value(5)}})}}}),
      log);
  const Quorvel other = record_of({.nodes = {{"n", attrs({{"same", Value(1.0)}, {"differs", Value("t")},
                                                          {"theirs", int_value(2)}, {"nulled", Value()}})}}});
  const auto merged = merge(self, other, GetParam().policy);
  // A conflict must be found before any change is handed on, which is why not even a pre hook may
  // have run.
  if (GetParam().policy == OnConflict::Raise) {
    EXPECT_EQ(error_of(merged), GetParam().outcome);
    EXPECT_TRUE(log->calls.empty());
    return;
  }
  ASSERT_TRUE(merged.ok()) << error_of(merged);
  EXPECT_EQ(node_text(*merged->state, "n"), GetParam().outcome);
  // The merge builds a new state; the record it started from still has its four attributes as they
  // were.
  EXPECT_EQ(node_text(*self.state, "n"), "\"differs\"=\"s\" \"mine\"=true \"nulled\"=5 \"same\"=1 ");
  // All attributes of the node go into one change. KeepSelf needs it too, since "theirs" is still
  // added.
  EXPECT_EQ(log->pre_calls(), std::vector<std::string>{"set_node_attributes"});
}

// Both "differs" and "nulled" conflict, and "differs" comes first by name, so Raise reports that
// one. Under KeepOther the other record's null replaces the 5: a null is a value that wins like
// any other. "same" is equal on both sides, so no policy touches it.
INSTANTIATE_TEST_SUITE_P(
    Policies, MergeConflicts,
    ::testing::Values(
        // The first conflict in ascending attribute name order.
        ConflictRow{"Raise", OnConflict::Raise,
                    "Attribute `\"differs\"` on node `\"n\"` conflicts between `\"s\"` and `\"t\"`"},
        ConflictRow{"KeepSelf", OnConflict::KeepSelf,
                    "\"differs\"=\"s\" \"mine\"=true \"nulled\"=5 \"same\"=1 \"theirs\"=2 "},
        ConflictRow{"KeepOther", OnConflict::KeepOther,
                    "\"differs\"=\"t\" \"mine\"=true \"nulled\"=Null \"same\"=1 \"theirs\"=2 "}),
    [](const ::testing::TestParamInfo<ConflictRow>& info) { return std::string(info.param.name); });

TEST(Merge, NullAgainstAValueIsAConflict) {
  // Null on this side and a value on the other must conflict as well; it is not read as a missing
  // attribute. The integer key appears in the message without quotes.
  const Quorvel self = record_of({.nodes = {{int64_t{4}, attrs({{"k", Value()}})}}});
  const Quorvel other = record_of({.nodes = {{int64_t{4}, attrs({{"k", Value(0.5)}})}}});
  EXPECT_EQ(error_of(merge(self, other, OnConflict::Raise)),
            "Attribute `\"k\"` on node `4` conflicts between `Null` and `0.5`");
}

// The first change list in its fixed order, then the further groups of new
// edges in a second one.
TEST(Merge, BuildsTheChangeListsInTheirOrder) {
  auto log = std::make_shared<KindLog>();
  const Quorvel self =
      with_log(record_of({.groups = {"g"}, .nodes = {{"a", attrs({{"x", int_value(1)}}), {"g"}}}}), log);
  // Against this record, b is new, a gains y and joins k, and k itself is new. So b can enter g
  // before add_group, while a can enter k only after it.
  GraphState o = make_state({.groups = {"g", "k"},
                             .nodes = {{"a", attrs({{"y", int_value(2)}}), {"g", "k"}}, {"b", {}, {"g"}}},
                             .edges = {{"a", "b"}}});
  // The groups are passed as k, then g, yet the edge arrives in g. A change can add an edge to one
  // group only, so k is left for the second list, whose single call is add_edges_to_group.
  add_edges(o, {{"b", "a", attrs({{"w", Value("e")}})}}, group_addresses_of(o, {"k", "g"}));
  const Quorvel merged = ok_or_fail(merge(self, record_over(std::move(o)), OnConflict::Raise));
  EXPECT_EQ(log->pre_calls(), (std::vector<std::string>{"add_nodes", "set_node_attributes", "add_edges",
                                                        "add_nodes_to_group", "add_group", "add_nodes_to_group",
                                                        "add_edges_in_group", "add_edges_to_group"}));
  const GraphState& m = *merged.state;
  EXPECT_EQ(node_text(m, "a"), "\"x\"=1 \"y\"=2 ");
  EXPECT_EQ(m.edge_count, 2u);
  // The grouped edge arrived in its first group (g) and joined k afterwards.
  const EdgeAddress grouped = edge_addresses(m).back();
  EXPECT_EQ(groups_of_edge(m, grouped), (std::vector<GroupIndex>{"g", "k"}));
  EXPECT_EQ(edge_source_index(m, grouped), IdentifierRef::borrowed_text("b"));
}

// An edge under an index this record knows is the same edge: its attributes
// stay this record's under every policy; only its groups are merged.
TEST(Merge, AKnownEdgeKeepsItsAttributesAndGainsItsGroups) {
  GraphState base =
      make_state({.groups = {"g"}, .nodes = {{"a"}, {"b"}}, .edges = {{"a", "b", attrs({{"w", int_value(1)}})}}});
  // Copying the state gives edge 0 the same index in both records, which is what makes it a known
  // edge. Building the second graph afresh would turn it into a new one.
  GraphState theirs = base;
  expect_ok(set_edge_attributes_state(theirs, EdgeAddress{0}, attrs({{"w", int_value(9)}})));
  expect_ok(add_edge_to_group_state(theirs, EdgeAddress{0}, GroupAddress{0}));
  const Quorvel self = record_over(std::move(base));
  for (OnConflict policy : {OnConflict::Raise, OnConflict::KeepSelf, OnConflict::KeepOther}) {
    // The other state is passed as a copy because each turn of the loop needs it again.
    const Quorvel merged = ok_or_fail(merge(self, record_over(theirs), policy));
    // The two values of w, 1 here and 9 there, differ, yet even Raise succeeds: policies decide
    // over node attributes and not over those of a known edge.
    EXPECT_EQ(value_to_string(*edge_attribute_by_name(*merged.state, EdgeAddress{0}, "w")), "1");
    EXPECT_EQ(groups_of_edge(*merged.state, EdgeAddress{0}), std::vector<GroupIndex>{"g"});
  }
}

TEST(Merge, ANewEdgeInAGroupThisRecordLacksCreatesTheGroupFirst) {
  auto log = std::make_shared<KindLog>();
  const Quorvel self = with_log(record_of({.nodes = {{"a"}, {"b"}}}), log);
  GraphState o = make_state({.groups = {"new"}, .nodes = {{"a"}, {"b"}}});
  add_edges(o, {{"a", "b"}}, group_addresses_of(o, {"new"}));
  const Quorvel merged = ok_or_fail(merge(self, record_over(std::move(o)), OnConflict::Raise));
  // The edge has one group, so it arrives there directly and no add_edges_to_group follows.
  EXPECT_EQ(log->pre_calls(), (std::vector<std::string>{"add_group", "add_edges_in_group"}));
  EXPECT_EQ(groups_of_edge(*merged.state, EdgeAddress{0}), std::vector<GroupIndex>{"new"});
}

// Parallel new edges with equal attributes in the same groups: each pending
// membership takes its own candidate, so each edge joins the further group once.
TEST(Merge, ParallelNewEdgesEachJoinTheirFurtherGroupsOnce) {
  const Quorvel self = record_of({.nodes = {{"a"}, {"b"}}});
  GraphState o = make_state({.groups = {"A", "B", "C"}, .nodes = {{"a"}, {"b"}}});
  // Two edges that cannot be told apart by endpoints, attributes or groups. Each arrives in one
  // group and has to be found again in the merged state to join the other two.
  add_edges(o, {{"a", "b", attrs({{"w", int_value(1)}})}, {"a", "b", attrs({{"w", int_value(1)}})}},
            group_addresses_of(o, {"A", "B", "C"}));
  // The third edge has the same endpoints but w = 2 and only group A, so it must not be taken for
  // one of the first two.
  add_edges(o, {{"a", "b", attrs({{"w", int_value(2)}})}}, group_addresses_of(o, {"A"}));
  const Quorvel merged = ok_or_fail(merge(self, record_over(std::move(o)), OnConflict::Raise));
  const GraphState& m = *merged.state;
  ASSERT_EQ(m.edge_count, 3u);
  EXPECT_EQ(group_edge_member_count(m, *find_group(m.groups, "A")), 3u);
  // Were both pending memberships to settle on the same edge, B and C would have one member each
  // instead of two, and the other edge would stay in a single group.
  EXPECT_EQ(group_edge_member_count(m, *find_group(m.groups, "B")), 2u);
  EXPECT_EQ(group_edge_member_count(m, *find_group(m.groups, "C")), 2u);
  for (EdgeAddress e : edge_addresses(m)) {
    // True for the two edges with w = 1, which must be in all three groups; the edge with w = 2
    // stays in one.
    const bool heavy = value_to_string(*edge_attribute_by_name(m, e, "w")) == "1";
    EXPECT_EQ(groups_of_edge(m, e).size(), heavy ? 3u : 1u);
  }
}

TEST(Merge, NodesJoinTheGroupsTheyHaveInTheOtherRecord) {
  // Node b is already in g on both sides, so only a has to join; the count of 2 below also shows
  // that b is not counted twice.
  const Quorvel self = record_of({.groups = {"g"}, .nodes = {{"a"}, {"b", {}, {"g"}}}});
  const Quorvel other = record_of({.groups = {"g"}, .nodes = {{"a", {}, {"g"}}, {"b", {}, {"g"}}}});
  const Quorvel merged = ok_or_fail(merge(self, other, OnConflict::Raise));
  const GraphState& m = *merged.state;
  EXPECT_EQ(group_node_member_count(m, *find_group(m.groups, "g")), 2u);
  EXPECT_FALSE(is_ungrouped(m, node_at(m, "a")));
}

TEST(Merge, AnApplicationErrorIsReturnedAndNothingChanges) {
  GraphState s = make_state({.nodes = {{"a"}}});
  // Under a provided schema the node with attribute z is rejected when the change is applied.
  // There is no attribute conflict here, so the error comes from a later step than the policy, and
  // merge has to hand it on.
  s.schema.make_mut().schema_type = SchemaType::Provided;
  const Quorvel self = record_over(std::move(s));
  const auto merged = merge(self, record_of({.nodes = {{"b", attrs({{"z", int_value(1)}})}}}), OnConflict::Raise);
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error().kind(), QuorvelErrorKind::Schema);
  EXPECT_EQ(self.state->node_count, 1u);
}

}  // namespace
}  // namespace rozodudo::testing
