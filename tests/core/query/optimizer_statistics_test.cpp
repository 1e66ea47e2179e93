// The statistic cache of an optimizer run: each kind answers from the record,
// a statistic is computed once per cache and key, and the cache refuses to be
// asked again while it answers, or to read one kind's values as another's.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "fixture.hpp"
#include "query/optimizer/statistics.hpp"

namespace rozodudo::query::testing {
namespace {

using rozodudo::testing::add_edges;
using rozodudo::testing::expect_fault;
using rozodudo::testing::group_addresses_of;
using rozodudo::testing::make_state;

// Groups "g" (nodes 1, 2; the first two edges) and "7" (node 3), text both.
// "x" on nodes: 1, 1.0, "1", Null; "y": NaN, NaN, 0.0, -0.0. "w" on edges.
GraphState statistics_state() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  GraphState state = make_state({.groups = {"g", "7"},
                                 .nodes = {{1, attrs({{"x", Value(std::int64_t{1})}, {"y", Value(nan)}}), {"g"}},
                                           {2, attrs({{"x", Value(1.0)}, {"y", Value(nan)}}), {"g"}},
                                           {3, attrs({{"x", Value("1")}, {"y", Value(0.0)}}), {"7"}},
                                           {4, attrs({{"x", Value()}, {"y", Value(-0.0)}})},
                                           {5}}});
  add_edges(state, {{1, 2, attrs({{"w", Value(std::int64_t{5})}})}, {2, 3, attrs({{"w", Value(std::int64_t{5})}})}},
            group_addresses_of(state, {"g"}));
  add_edges(state, {{3, 1}});
  return state;
}

struct Case {
  std::string name;
  std::function<std::uint64_t(StatisticCache&)> ask;
  std::uint64_t expected;
};

std::vector<Case> statistic_cases() {
  const Identifier g("g"), seven_text("7"), seven(std::int64_t{7}), x("x"), y("y"), w("w");
  auto group_nodes = [](Identifier k) { return [k](StatisticCache& c) { return c.get<GroupNodeCount>(k); }; };
  auto group_edges = [](Identifier k) { return [k](StatisticCache& c) { return c.get<GroupEdgeCount>(k); }; };
  auto node_distinct = [](Identifier k) {
    return [k](StatisticCache& c) { return c.get<NodeAttributeDistinctCount>(k); };
  };
  auto edge_distinct = [](Identifier k) {
    return [k](StatisticCache& c) { return c.get<EdgeAttributeDistinctCount>(k); };
  };
  auto entities = [](EntityKind k) { return [k](StatisticCache& c) { return c.get<EntityCount>(k); }; };
  return {
      {"node members of g", group_nodes(g), 2},
      {"edge members of g", group_edges(g), 2},
      {"node members of \"7\"", group_nodes(seven_text), 1},
      {"edge members of \"7\"", group_edges(seven_text), 0},
      {"an integer 7 is not the text \"7\"", group_nodes(seven), 0},
      {"an unknown group", group_edges(Identifier("nope")), 0},
      {"1, 1.0, \"1\" and Null", node_distinct(x), 3},
      {"NaNs alike, zeros alike", node_distinct(y), 2},
      {"a node attribute asked of edges", edge_distinct(x), 0},
      {"an edge attribute", edge_distinct(w), 1},
      {"an edge attribute asked of nodes", node_distinct(w), 0},
      {"nodes", entities(EntityKind::Node), 5},
      {"edges", entities(EntityKind::Edge), 3},
      {"groups", entities(EntityKind::Group), 2},
  };
}

TEST(StatisticCache, EachKindAnswersFromTheRecordOncePerKey) {
  const GraphState state = statistics_state();
  StatisticCache cache(state);
  const std::vector<Case> cases = statistic_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cases[i].ask(cache), cases[i].expected);
    EXPECT_EQ(cache.computed(), i + 1);  // a new statistic, node and edge members apart
  }
  EXPECT_EQ(cache.kinds(), 5u);
  // Asked again, every statistic comes from the cache.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ask(cache), c.expected);
  }
  EXPECT_EQ(cache.computed(), cases.size());
  // Another cache computes afresh.
  StatisticCache fresh(state);
  EXPECT_EQ(cases[0].ask(fresh), cases[0].expected);
  EXPECT_EQ(fresh.computed(), 1u);
}

TEST(StatisticCache, ARecordWithoutGroupsCountsNone) {
  const GraphState state = make_state({.nodes = {{1}}});
  StatisticCache cache(state);
  EXPECT_EQ(cache.get<GroupNodeCount>(Identifier("g")), 0u);
  EXPECT_EQ(cache.get<GroupEdgeCount>(Identifier(std::int64_t{0})), 0u);
  EXPECT_EQ(cache.get<EntityCount>(EntityKind::Group), 0u);
  EXPECT_EQ(cache.get<EntityCount>(EntityKind::Node), 1u);
}

// Kinds of the tests: one that asks the cache again while it answers, one
// that fails, one that claims another kind's identity with another key.
StatisticCache* asked_again = nullptr;
struct AsksAgain {
  using Key = EntityKind;
  static constexpr TypeId128 kind = type_identity("tests::AsksAgain");
  static std::uint64_t compute(const GraphState&, const Key& key) { return asked_again->get<EntityCount>(key); }
};
struct Fails {
  using Key = EntityKind;
  static constexpr TypeId128 kind = type_identity("tests::Fails");
  static std::uint64_t compute(const GraphState&, const Key&) { throw std::runtime_error("failed"); }
};
struct Impostor {
  using Key = AttributeName;
  static constexpr TypeId128 kind = EntityCount::kind;
  static std::uint64_t compute(const GraphState&, const Key&) { return 0; }
};

TEST(StatisticCache, IsBorrowedForOneRequestAtATime) {
  const GraphState state = statistics_state();
  StatisticCache cache(state);
  asked_again = &cache;
  expect_fault([&] { cache.get<AsksAgain>(EntityKind::Node); }, kStatisticCacheBorrowed);
  asked_again = nullptr;
  EXPECT_THROW(cache.get<Fails>(EntityKind::Node), std::runtime_error);
  // Each request released the borrow as it unwound; nothing was kept.
  EXPECT_EQ(cache.get<EntityCount>(EntityKind::Node), 5u);
  EXPECT_EQ(cache.computed(), 1u);
}

TEST(StatisticCache, AKindReadsOnlyAMapOfItsOwnKeys) {
  const GraphState state = statistics_state();
  StatisticCache cache(state);
  EXPECT_EQ(cache.get<EntityCount>(EntityKind::Edge), 3u);
  expect_fault([&] { cache.get<Impostor>(Identifier("x")); }, kStatisticMapMismatch);
  StatisticCache other(state);
  EXPECT_EQ(other.get<Impostor>(Identifier("x")), 0u);
  expect_fault([&] { other.get<EntityCount>(EntityKind::Edge); }, kStatisticMapMismatch);
}

TEST(StatisticCache, ForwardersReadTheAttributeKinds) {
  const GraphState state = statistics_state();
  StatisticCache cache(state);
  EXPECT_EQ(statistic_cache_forward(cache, Identifier("w")), 1u);
  EXPECT_EQ(node_statistic_cache_forward(cache, Identifier("x")), 3u);
  EXPECT_EQ(cache.get<EdgeAttributeDistinctCount>(Identifier("w")), 1u);
  EXPECT_EQ(cache.computed(), 2u);
}

}  // namespace
}  // namespace rozodudo::query::testing
