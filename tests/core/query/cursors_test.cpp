// Walks over the record's entities: the presence streams behind the selectors
// and group member sets (skips, hints, address order), the attribute cursor,
// the member address set and group resolution.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../graph/fixture.hpp"
#include "fixture.hpp"
#include "core/quorvel/state/chunk_tree_iter.hpp"
#include "core/quorvel/state/entity_mutations.hpp"
#include "core/quorvel/state/group_directory.hpp"
#include "query/expressions/entity_root.hpp"
#include "query/graph/presence_stream.hpp"
#include "query/graph/reads.hpp"
#include "query/optimizer/statistics.hpp"

namespace rozodudo::query {
namespace {

using rozodudo::testing::attrs;
using Addresses = std::vector<std::uint32_t>;

// Members across leaf and branch boundaries: slot 255 of chunk 0, then chunk 1.
const Addresses kMembers = {3, 5, 200, 255, 256, 300, 70000};

// The count is raised here by hand, once per listed address, so the input must hold no duplicates:
// a repeated address would count twice while naming one member.
GroupMembers members_at(const Addresses& addresses) {
  GroupMembers members;
  for (std::uint32_t a : addresses) {
    add_member(members, a);
    ++members.member_count;
  }
  return members;
}

// Uses the stream up: a hint or an order that depends on what is left has to be read before this
// call.
Addresses addresses_of(LaneStream<IndexedElement<Unit>>& stream) {
  Addresses out;
  for (const auto& element : drain(stream)) out.push_back(element.index.address());
  return out;
}

TEST(PresenceStream, WalksAscendingAcrossLeavesAndHintsWhatIsLeft) {
  const GroupMembers members = members_at(kMembers);
  auto stream = new_member_stream(members, IndexDomain::Node);
  EXPECT_EQ(stream->size_hint().upper, std::optional<std::uint64_t>(kMembers.size()));
  auto first = stream->next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->index.address(), 3u);
  // The lower bound stays 0 even with six members still to come; only the upper bound tracks what
  // is left.
  EXPECT_EQ(stream->size_hint().lower, 0u);
  EXPECT_EQ(stream->size_hint().upper, std::optional<std::uint64_t>(kMembers.size() - 1));
  EXPECT_EQ(addresses_of(*stream), Addresses(kMembers.begin() + 1, kMembers.end()));
  // The drain above consumed the stream, so the upper bound has fallen from 7 through 6 to 0.
  EXPECT_EQ(stream->size_hint().upper, std::optional<std::uint64_t>(0));
}

// One run of skips over kMembers. `shortfalls` pairs with `skips` by position, and `rest` is what
// a drain yields afterwards, so its size is also the expected upper hint.
struct SkipCase {
  std::string name;
  std::vector<std::uint64_t> skips;  // advance_by calls in order
  // For each call, how many of the requested steps found no member; 0 when the skip was met in
  // full.
  std::vector<std::uint64_t> shortfalls;
  Addresses rest;
};

class PresenceSkips : public ::testing::TestWithParam<SkipCase> {};

TEST_P(PresenceSkips, AdvanceBySkipsAndReportsTheShortfall) {
  const GroupMembers members = members_at(kMembers);
  auto stream = new_member_stream(members, IndexDomain::Edge);
  std::vector<std::uint64_t> shortfalls;
  for (std::uint64_t n : GetParam().skips) shortfalls.push_back(stream->advance_by(n));
  EXPECT_EQ(shortfalls, GetParam().shortfalls);
  // Checked before the drain, which would bring the hint down to 0.
  EXPECT_EQ(stream->size_hint().upper, std::optional<std::uint64_t>(GetParam().rest.size()));
  EXPECT_EQ(addresses_of(*stream), GetParam().rest);
}

// Chunks have 256 slots, so the members split into leaves of four (3, 5, 200, 255), two (256, 300)
// and one (70000, in chunk 273). Skipping 4 ends exactly on a leaf boundary and must resume at
// 256; skipping 5 also takes 256 from the next leaf. Skipping 10 of 7 leaves a shortfall of 3, and
// a further skip of 1 on the finished stream falls short by 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, PresenceSkips,
    ::testing::Values(SkipCase{"Nothing", {0}, {0}, kMembers},
                      SkipCase{"WithinALeaf", {2}, {0}, {200, 255, 256, 300, 70000}},
                      SkipCase{"ToTheLeafEnd", {4}, {0}, {256, 300, 70000}},
                      SkipCase{"AcrossLeaves", {5}, {0}, {300, 70000}},
                      SkipCase{"InSteps", {1, 1, 3}, {0, 0, 0}, {300, 70000}},
                      SkipCase{"Exactly", {7}, {0}, {}},
                      SkipCase{"PastTheEnd", {10, 1}, {3, 1}, {}}),
    [](const auto& info) { return info.param.name; });

// Each nth(k) counts from the current position, not from the start. After 3 is taken, nth(3)
// passes 5, 200 and 255 to return 256, then nth(1) passes 300 to return 70000.
TEST(PresenceStream, NthSkipsThenTakesOne) {
  const GroupMembers members = members_at(kMembers);
  auto stream = new_member_stream(members, IndexDomain::Node);
  EXPECT_EQ(stream->nth(0)->index.address(), 3u);
  EXPECT_EQ(stream->nth(3)->index.address(), 256u);
  EXPECT_EQ(stream->nth(1)->index.address(), 70000u);
  EXPECT_FALSE(stream->nth(0).has_value());
  auto again = new_member_stream(members, IndexDomain::Node);
  // Seven members are skipped and none remains to take, so the call returns empty and leaves the
  // stream at its end.
  EXPECT_FALSE(again->nth(7).has_value());
  EXPECT_FALSE(again->next().has_value());
}

TEST(PresenceStream, BatchesStopAtTheCapacityAndTheLeaf) {
  const GroupMembers members = members_at(kMembers);
  auto stream = new_member_stream(members, IndexDomain::Node);
  LaneBatch batch;
  std::vector<std::uint32_t> sizes;
  while (stream->next_batch(batch, 3)) sizes.push_back(batch.count());
  // With a capacity of 3, the four members of chunk 0 come as 3 and 1. The batch of 1 is not
  // topped up from chunk 1, whose two members form their own batch, as does 70000.
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{3, 1, 2, 1}));
}

TEST(EntitySelectors, AnEmptyRecordEndsAtOnceAndCountsNothing) {
  const GraphState empty = rozodudo::testing::make_state({});
  for (EntityKind kind : {EntityKind::Node, EntityKind::Edge, EntityKind::Group}) {
    auto stream = new_selector_stream(empty, kind);
    EXPECT_EQ(stream->size_hint().upper, std::optional<std::uint64_t>(0));
    // Nothing can be skipped, so the whole request comes back as the shortfall.
    EXPECT_EQ(stream->advance_by(2), 2u);
    EXPECT_FALSE(stream->next().has_value());
    StatisticCache statistics(empty);
    EXPECT_EQ(entity_count(kind, statistics), 0u);
  }
}

TEST(EntitySelectors, CountsComeFromPresenceNotFromTheStoredCounters) {
  GraphState state = rozodudo::testing::make_state({.groups = {"g"}, .nodes = {{1}, {2}, {3}}, .edges = {{1, 2}}});
  state.node_count = std::uint64_t{1} << 60;  // as a damaged stored form could claim
  state.edge_count = 99;
  EXPECT_EQ(new_selector_stream(state, EntityKind::Node)->size_hint().upper, std::optional<std::uint64_t>(3));
  StatisticCache statistics(state);
  EXPECT_EQ(entity_count(EntityKind::Node, statistics), 3u);
  EXPECT_EQ(entity_count(EntityKind::Edge, statistics), 1u);
  EXPECT_EQ(entity_count(EntityKind::Group, statistics), 1u);
  // Counted once per statistic cache.
  EXPECT_EQ(entity_count(EntityKind::Node, statistics), 3u);
  // Four requests over three kinds: the second one for nodes adds no computation.
  EXPECT_EQ(statistics.computed(), 3u);
}

// The leaf lists a lane is planned from: every leaf of the chunk walk, in its
// order and numbering, with its presence words; for one leaf, leaves under one
// branch, and leaves under two levels of branches with an emptied leaf and gaps.
TEST(EntitySelectors, LeafListsFollowTheChunkWalk) {
  // 300 nodes fill chunk 0 and part of chunk 1; 20000 reach chunk 78.
  for (std::int64_t nodes : {1, 300, 20000}) {
    SCOPED_TRACE(nodes);
    rozodudo::testing::StateRows rows;
    for (std::int64_t i = 0; i < nodes; ++i) rows.nodes.push_back({NodeIndex(i)});
    GraphState state = rozodudo::testing::make_state(rows);
    // Clears all 256 slots of chunk 2. The bound on `nodes` keeps the two smaller runs untouched,
    // as they have no address this high.
    for (std::uint32_t address = 512; address < 768 && address < nodes; ++address) remove_node(state, NodeAddress{address});
    // Removes one address in three, which leaves holes in the presence words without emptying a
    // leaf.
    for (std::uint32_t address = 17000; address < 19000 && address < nodes; address += 3)
      remove_node(state, NodeAddress{address});
    // The walk is taken after the removals and serves as the reference for both leaf lists below.
    std::vector<std::uint32_t> walked;
    std::vector<PresenceBitmap> words;
    for (const auto& leaf : chunk_tree_leaves(state.node_keys)) {
      walked.push_back(leaf.chunk_number);
      words.push_back(leaf.leaf->present);
    }
    std::vector<std::uint32_t> chunks;
    std::vector<PresenceBitmap> presence;
    selector_presence(state, EntityKind::Node, chunks, presence);
    EXPECT_EQ(chunks, walked);
    EXPECT_TRUE(presence == words);
    std::vector<std::uint32_t> counted;
    for (const LeafCount& leaf : selector_leaves(state, EntityKind::Node)) counted.push_back(leaf.chunk);
    EXPECT_EQ(counted, walked);
  }
}

TEST(EntitySelectors, ResultsOfALoadedStateWithWrongCountersHoldWhatIsPresent) {
  GraphState state = rozodudo::testing::make_state({.nodes = {{1}, {2}, {3}}});
  // Set before the state is moved into the record, after which `state` must not be read. The
  // evaluated result must still hold three lines.
  state.node_count = std::uint64_t{1} << 60;
  const Quorvel record{SharedState::make(std::move(state)), std::make_shared<const std::vector<PluginEntry>>()};
  auto nodes = testing::evaluate(record, all_nodes_expression());
  ASSERT_TRUE(nodes.ok());
  EXPECT_EQ(testing::lines_of(*nodes), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(RecordLookups, MemberSetsHoldEveryMemberOnce) {
  GraphState state = rozodudo::testing::make_state({.groups = {"g"}});
  const std::uint32_t group = rozodudo::testing::group_at_key(state, "g").value;
  GroupRecord* record = group_record_mut(state.groups, GroupAddress{group});
  ASSERT_NE(record, nullptr);
  record->node_members = members_at({5, 300, 70000});
  record->edge_members = members_at({1});
  // Starts with an address that is also a node member, so collecting has to add to the set and
  // merge the duplicate 5.
  MemberAddressSet set{5};
  collect_group_member_addresses(set, state, group, IndexDomain::Node);
  EXPECT_EQ(set, (MemberAddressSet{5, 300, 70000}));
  collect_group_member_addresses(set, state, group, IndexDomain::Edge);
  // Only one group was made, so the next address names none and the call adds nothing. The edge
  // member 1 joins the node addresses, since the set does not tell the domains apart.
  collect_group_member_addresses(set, state, group + 1, IndexDomain::Node);
  EXPECT_EQ(set, (MemberAddressSet{1, 5, 300, 70000}));
}

TEST(RecordLookups, GroupKeysResolveByKindAndThroughSharedBuckets) {
  GraphState state = rozodudo::testing::make_state({.groups = {7, "a", "b"}});
  const std::uint32_t seven = rozodudo::testing::group_at_key(state, 7).value;
  const std::uint32_t b = rozodudo::testing::group_at_key(state, "b").value;
  EXPECT_EQ(resolve_group_address(state, IdentifierRef(std::int64_t{7})), std::optional<std::uint32_t>(seven));
  // The string "7" does not match the integer key 7, even though both read the same.
  EXPECT_FALSE(resolve_group_address(state, IdentifierRef::borrowed(Identifier("7"))).has_value());
  // "b" also filed under the bucket of "a": the candidate whose index differs is skipped.
  const Identifier a("a");
  // The hash comes from the same dictionary that lookups use, so a lookup of "a" now meets two
  // candidates.
  dictionary_insert(state.groups.dictionary, dictionary_hash(state.groups.dictionary, a), b);
  EXPECT_EQ(resolve_group_address(state, IdentifierRef::borrowed(a)),
            std::optional<std::uint32_t>(rozodudo::testing::group_at_key(state, "a").value));
  EXPECT_FALSE(resolve_group_address(state, IdentifierRef::borrowed(Identifier("c"))).has_value());
}

TEST(RecordLookups, AttributeCursorListsHeldAttributesInDirectoryOrder) {
  const GraphState state = rozodudo::testing::make_state(
      {.nodes = {{1, attrs({{"z", Value(int64_t{1})}, {"a", Value()}})}, {2, attrs({{"m", Value(2.0)}})}, {3}},
       .edges = {{1, 2, attrs({{"w", Value(true)}})}}});
  auto names_of = [&](IndexDomain entity, std::uint32_t address) {
    std::vector<std::string> names;
    // Must stay a reference: the check below compares key addresses, and a copied directory would
    // have different ones.
    const auto& directory = entity == IndexDomain::Node ? state.node_attributes : state.edge_attributes;
    for (const AttributeEntry& entry : attribute_cursor(state, entity, address)) {
      // Compares pointers, not text: the entry's name has to be the directory's own key at the
      // entry's position.
      EXPECT_EQ(&directory.attributes[entry.position].first, entry.name);
      names.push_back(entry.name->as_string());
    }
    return names;
  };
  using Names = std::vector<std::string>;
  // The row lists "z" first, yet "a" comes out first, as the order is the directory's. "a" is
  // listed although its value is a default Value(), and "m", held only by node 2, is left out.
  EXPECT_EQ(names_of(IndexDomain::Node, rozodudo::testing::node_at(state, 1).value), (Names{"a", "z"}));
  EXPECT_EQ(names_of(IndexDomain::Node, rozodudo::testing::node_at(state, 3).value), Names{});
  EXPECT_EQ(names_of(IndexDomain::Edge, 0), Names{"w"});
}

}  // namespace
}  // namespace rozodudo::query
