// Node estimates: each node family answers its own rule from its context's
// estimate, group layers are adjusted only where the operation applies, and
// statistics are read once per cache.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixture.hpp"
#include "query/expressions/cache.hpp"
#include "query/expressions/estimates.hpp"

namespace rozodudo::query::testing {
namespace {

using U = std::optional<std::uint64_t>;
using S = std::optional<double>;
constexpr std::nullopt_t no = std::nullopt;

// Ten nodes: "a" holds five values, "b" two, "c" three; one edge.
Quorvel ten_nodes() {
  StateRows rows;
  rows.groups = {"g"};
  for (std::int64_t i = 0; i < 10; ++i)
    rows.nodes.push_back({i, attrs({{"a", Value(i % 5)}, {"b", Value(i % 2)}, {"c", Value(i % 3)}})});
  rows.edges = {{0, 1}};
  return record_of(rows);
}

DynExpressionHandle attribute_of(std::string_view name) {
  return call(all_nodes_expression(), "attribute", {attribute_name(AttributeName(name))});
}
DynExpressionHandle by_b() { return call(attribute_of("a"), "group_by", {source(attribute_of("b"))}); }
DynExpressionHandle by_b_then_c() { return call(by_b(), "group_by", {source(attribute_of("c"))}); }
DynExpressionHandle a_is(std::int64_t v) { return call(attribute_of("a"), "equal_to", {literal(Value(v))}); }

// The fields of each layer, outermost first.
struct Level {
  U rows, distinct;
  S selectivity;
};
std::vector<Level> levels(const Estimate& e) {
  std::vector<Level> out;
  for (const Estimate* at = &e; at; at = at->group_payload.get()) out.push_back({at->rows, at->distinct, at->selectivity});
  return out;
}
void expect_levels(const Estimate& e, const std::vector<Level>& expected) {
  const std::vector<Level> got = levels(e);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("level " + std::to_string(i));
    EXPECT_EQ(got[i].rows, expected[i].rows);
    EXPECT_EQ(got[i].distinct, expected[i].distinct);
    ASSERT_EQ(got[i].selectivity.has_value(), expected[i].selectivity.has_value());
    if (got[i].selectivity) EXPECT_DOUBLE_EQ(*got[i].selectivity, *expected[i].selectivity);
  }
}

Estimate estimate_of(const Quorvel& record, const DynExpressionHandle& h) {
  StatisticCache statistics;
  return h.root()->estimate(*record.state, statistics);
}

struct TreeCase {
  std::string name;
  std::function<DynExpressionHandle()> build;
  std::vector<Level> expected;
};

// One tree per node family and rule, built through the registry; no two
// neighbouring rules give the same answer, so a family on a default shows.
TEST(NodeEstimate, EveryFamilyAnswersItsOwnRule) {
  const Quorvel record = ten_nodes();
  auto summed = [] { return call(by_b(), "sum"); };
  const std::vector<TreeCase> cases{
      {"all nodes", [] { return all_nodes_expression(); }, {{10, 10, no}}},
      {"all edges", [] { return all_edges_expression(); }, {{1, 1, no}}},
      {"all groups", [] { return all_groups_expression(); }, {{1, 1, no}}},
      {"attribute over entities", [] { return attribute_of("a"); }, {{10, 5, no}}},
      {"attribute of a missing name", [] { return attribute_of("nope"); }, {{10, 0, no}}},
      {"equality", [] { return a_is(1); }, {{10, no, 0.2}}},
      {"inequality", [] { return call(attribute_of("a"), "not_equal_to", {literal(Value(std::int64_t{1}))}); },
       {{10, no, 0.8}}},
      {"negation", [] { return call(a_is(1), "not"); }, {{10, no, 0.8}}},
      {"conjunction", [] { return call(a_is(1), "and", {source(a_is(2))}); }, {{10, no, 0.04}}},
      {"disjunction", [] { return call(a_is(1), "or", {source(a_is(2))}); }, {{10, no, 0.36}}},
      {"membership by list",
       [] {
         return call(attribute_of("a"), "is_in",
                     {DynArgument::literal_values({DynValueOwned::scalar(Value(std::int64_t{1})),
                                                   DynValueOwned::scalar(Value(std::int64_t{2}))})});
       },
       {{10, no, 0.4}}},
      {"membership by expression", [] { return call(attribute_of("a"), "is_in", {source(attribute_of("b"))}); },
       {{10, no, 1.0}}},
      {"comparison", [] { return call(attribute_of("a"), "greater_than", {literal(Value(std::int64_t{1}))}); },
       {{10, no, no}}},
      {"value mapping", [] { return call(attribute_of("a"), "add", {literal(Value(std::int64_t{1}))}); }, {{10, no, no}}},
      {"filter", [] { return call(attribute_of("a"), "filter", {source(a_is(1))}); }, {{2, 2, no}}},
      {"pass-through", [] { return call(attribute_of("a"), "sort"); }, {{10, 5, no}}},
      {"take", [] { return call(call(attribute_of("a"), "sort"), "take", {PositionArg{3}}); }, {{3, 3, no}}},
      {"one row", [] { return call(call(attribute_of("a"), "on_error_raise"), "n_unique"); }, {{1, 1, no}}},
      {"at most one row", [] { return call(attribute_of("a"), "sum"); }, {{1, no, no}}},
      {"distinct only", [] { return call(call(call(attribute_of("a"), "on_error_raise"), "sort"), "drop_duplicates"); }, {{no, 5, no}}},
      {"unknown", [] { return call(attribute_of("a"), "errors"); }, {{no, no, no}}},
      {"cache", [] { return cache_expression(a_is(1)); }, {{10, no, 0.2}}},
      {"group_by", [] { return by_b(); }, {{2, 2, no}, {5, 5, no}}},
      {"group_by in groups", [] { return by_b_then_c(); }, {{2, 2, no}, {3, 3, no}, {2, 2, no}}},
      {"sum in groups", summed, {{2, 2, no}, {1, no, no}}},
      {"ungroup", [summed] { return call(summed(), "ungroup"); }, {{2, no, no}}},
      {"ungroup_keyed", [summed] { return call(summed(), "ungroup_keyed"); }, {{2, 2, no}}},
      {"keys", [summed] { return call(summed(), "keys"); }, {{2, 2, no}}},
      {"broadcast", [summed] { return call(summed(), "broadcast"); }, {{no, 2, no}}},
      {"broadcast_via", [summed] { return call(summed(), "broadcast_via", {ArgumentSource(attribute_of("c"))}); },
       {{10, 2, no}}},
      {"key_errors", [] { return call(by_b(), "key_errors"); }, {{no, no, no}}},
      {"on_key_error_drop", [] { return call(by_b(), "on_key_error_drop"); }, {{2, 2, no}, {5, 5, no}}},
      {"on_bucket_error_drop", [] { return call(by_b(), "on_bucket_error_drop"); }, {{no, no, no}, {5, 5, no}}},
      {"keys below the outer layer", [] { return call(by_b_then_c(), "keys"); }, {{2, 2, no}, {3, 3, no}}},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_levels(estimate_of(record, c.build()), c.expected);
  }
}

// An operation inside groups leaves every layer above the innermost as the
// context had it; with one layer or two alike.
TEST(NodeEstimate, GroupedOperationsChangeOnlyTheInnermostPayload) {
  const Quorvel record = ten_nodes();
  for (auto grouped : {by_b, by_b_then_c}) {
    const DynExpressionHandle context = grouped();
    const std::vector<Level> before = levels(estimate_of(record, context));
    for (const char* op : {"count", "sort"}) {
      SCOPED_TRACE(op);
      const std::vector<Level> after = levels(estimate_of(record, call(context, op)));
      ASSERT_EQ(after.size(), before.size());
      for (std::size_t i = 0; i + 1 < before.size(); ++i) {
        EXPECT_EQ(after[i].rows, before[i].rows);
        EXPECT_EQ(after[i].distinct, before[i].distinct);
      }
    }
    const std::vector<Level> counted = levels(estimate_of(record, call(context, "count")));
    EXPECT_EQ(counted.back().rows, U{1});
    EXPECT_NE(before.back().rows, U{1});
  }
}

TEST(NodeEstimate, AttributeReadsItsStatisticOncePerCache) {
  const Quorvel record = ten_nodes();
  const DynExpressionHandle a = attribute_of("a");
  StatisticCache statistics;
  EXPECT_EQ(a.root()->estimate(*record.state, statistics).distinct, U{5});
  EXPECT_EQ(call(a, "add", {source(attribute_of("a"))}).root()->estimate(*record.state, statistics).rows, U{10});
  ASSERT_EQ(statistics.distinct_values[0].size(), 1u);
  // A value already in the cache is answered without another scan.
  statistics.distinct_values[0][0].second = 3;
  EXPECT_EQ(a.root()->estimate(*record.state, statistics).distinct, U{3});
  EXPECT_EQ(statistics.distinct_values[0].size(), 1u);
  // Another cache scans afresh.
  EXPECT_EQ(estimate_of(record, a).distinct, U{5});
}

TEST(EstimateRules, GroupingAndUngrouping) {
  const Estimate grouped = estimate_grouped_payload(Estimate{10, 5, 0.3}, Estimate{no, 3, no});
  expect_levels(grouped, {{3, 3, no}, {4, 4, 0.3}});
  expect_levels(estimate_grouped_payload(Estimate{10, 5, no}, Estimate{no, 0, no}), {{0, 0, no}, {0, 0, no}});
  expect_levels(estimate_grouped_payload(Estimate{no, 5, no}, Estimate{no, 3, no}), {{no, no, no}, {no, no, no}});

  Estimate three{3, 3, no, std::make_shared<const Estimate>(Estimate{4, 2, no})};
  expect_levels(estimate_product_rows(three), {{12, 6, no}});
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max() / 2;
  Estimate huge{3, 3, no, std::make_shared<const Estimate>(Estimate{big, 2, no})};
  expect_levels(estimate_product_rows(huge), {{no, 6, no}});
  expect_levels(estimate_product_rows(Estimate{3, 3, no}), {{no, no, no}});
}

TEST(EstimateRules, FilterScalesRowsByTheMaskSelectivity) {
  struct Case {
    Estimate c;
    S s;
    Level expected;
  };
  const std::vector<Case> cases{
      {{10, 8, 0.5}, 0.25, {3, 3, 0.5}},   // 2.5 rounds away from zero
      {{10, 2, no}, 0.5, {5, 2, no}},
      {{no, 7, no}, 0.5, {no, 7, no}},
      {{10, 8, no}, no, {10, 8, no}},
      {{10, no, no}, std::nan(""), {0, no, no}},
      {{10, no, no}, -1.0, {0, no, no}},
      {{std::numeric_limits<std::uint64_t>::max(), no, no}, 4.0,
       {std::numeric_limits<std::uint64_t>::max(), no, no}},
  };
  for (const Case& c : cases) expect_levels(scale_estimate(c.c, c.s), {c.expected});
}

TEST(EstimateRules, MaskSelectivityArithmetic) {
  EXPECT_DOUBLE_EQ(and_selectivity(0.5, 0.4), 0.2);
  EXPECT_DOUBLE_EQ(or_selectivity(0.5, 0.4), 0.7);
  EXPECT_DOUBLE_EQ(xor_selectivity(0.5, 0.4), 0.5);
  EXPECT_DOUBLE_EQ(bounded_selectivity(3, 0), 1.0);
  EXPECT_DOUBLE_EQ(bounded_selectivity(1, 4), 0.25);
}

}  // namespace
}  // namespace rozodudo::query::testing
