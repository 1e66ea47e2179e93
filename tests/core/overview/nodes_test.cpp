// The overview's queries as plans, the estimates of its own node types, and
// what those nodes give over lanes that hold failures.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../query/fixture.hpp"
#include "overview/queries.hpp"
#include "query/explain.hpp"
#include "query/expressions/cache.hpp"
#include "query/optimizer/statistics.hpp"
#include "query/overview/nodes.hpp"

namespace rozodudo::overview {
namespace {

using query::testing::attrs;
using query::testing::lines_of;
using query::testing::StateRows;

// Nodes 1 {x 3, t "a"}, 2 {x "b", t "b"}, 3 {x Null}, 4 {}; group "g" holds 1 and 2.
Quorvel small_record() {
  StateRows rows;
  rows.groups = {"g"};
  // Node 3 stores a Null and node 4 has no x at all. The tests rely on the difference: the Null
  // stays in the lane, while the missing attribute is dropped from it.
  rows.nodes = {{1, attrs({{"x", Value(std::int64_t{3})}, {"t", Value("a")}}), {"g"}},
                {2, attrs({{"x", Value("b")}, {"t", Value("b")}}), {"g"}},
                {3, attrs({{"x", Value()}})},
                {4, {}}};
  return query::testing::record_of(rows);
}

std::string plan(const DynExpressionHandle& h) {
  std::string out;
  query::draw_explain_tree(*h.root(), out);
  return out;
}

// values_of reads the attribute and then drops the failures of members that lack it, which the
// plans below show as Attribute under DropErrorsOf.
DynExpressionHandle x_of(const DynExpressionHandle& members) { return values_of(members, AttributeName("x")); }

struct PlanCase {
  const char* name;
  // Takes the state because ungrouped_members depends on it: with groups it filters the members,
  // and without groups it gives all of them.
  std::function<DynExpressionHandle(const GraphState&)> build;
  std::string plan;
};

// The shapes the overview evaluates, as the engine prints them.
TEST(OverviewPlans, EveryShapePrintsItsOperations) {
  // An ungrouped member is one whose index is not among the indices of the groups' nodes. A single
  // group is picked by comparing group indices, whereas the query over every group buckets the
  // groups by their own index, so the members stay apart by group.
  const Quorvel record = small_record();
  const std::vector<PlanCase> cases{
      {"ungrouped count",
       [](const GraphState& s) { return op(ungrouped_members(s, Side::Nodes), "count"); },
       "Count\n"
       "└─ Filter\n"
       "   ├─ AllNodes\n"
       "   └─ mask: Not\n"
       "      └─ IsIn\n"
       "         ├─ Index\n"
       "         │  └─ AllNodes\n"
       "         └─ argument: Index\n"
       "            └─ Nodes\n"
       "               └─ AllGroups"},
      {"ungrouped count without groups",
       [](const GraphState&) { return op(ungrouped_members(empty_state(), Side::Edges), "count"); },
       "Count\n"
       "└─ AllEdges"},
      {"summary of one group",
       [](const GraphState&) {
         // The flag asks for the mean as well, and the plan then has one MinimumMeanMaximum
         // operation for all three statistics.
         return query::overview_summary(x_of(members_of(one_group(GroupIndex("g")), Side::Nodes)), true);
       },
       "MinimumMeanMaximum\n"
       "└─ DropErrorsOf kind=MissingAttribute\n"
       "   └─ Attribute attribute=\"x\"\n"
       "      └─ Nodes\n"
       "         └─ Filter\n"
       "            ├─ AllGroups\n"
       "            └─ mask: EqualTo\n"
       "               ├─ Index\n"
       "               │  └─ AllGroups\n"
       "               └─ argument: \"g\""},
      {"distinct count of every group's edges",
       [](const GraphState&) { return query::overview_unique_count(x_of(bucketed_members(Side::Edges))); },
       "UniqueCount\n"
       "└─ DropErrorsOf kind=MissingAttribute\n"
       "   └─ Attribute attribute=\"x\"\n"
       "      └─ MemberEdges\n"
       "         └─ RaiseKeyErrors\n"
       "            └─ GroupBy\n"
       "               ├─ AllGroups\n"
       "               └─ key: Index\n"
       "                  └─ AllGroups"},
      {"mean of the ungrouped part",
       [](const GraphState& s) { return query::overview_mean(x_of(ungrouped_members(s, Side::Nodes))); },
       "Mean\n"
       "└─ DropErrorsOf kind=MissingAttribute\n"
       "   └─ Attribute attribute=\"x\"\n"
       "      └─ Filter\n"
       "         ├─ AllNodes\n"
       "         └─ mask: Not\n"
       "            └─ IsIn\n"
       "               ├─ Index\n"
       "               │  └─ AllNodes\n"
       "               └─ argument: Index\n"
       "                  └─ Nodes\n"
       "                     └─ AllGroups"},
  };
  // This state has a group, so the first case keeps its filter; the case without groups ignores
  // the argument and uses empty_state().
  for (const PlanCase& c : cases) EXPECT_EQ(plan(c.build(*record.state)), c.plan) << c.name;
}

struct EstimateCase {
  const char* name;
  std::function<DynExpressionHandle()> build;
  // nullopt means that no estimate is given, which differs from an estimate of 0.
  std::optional<std::uint64_t> rows, distinct;
};

// The overview's nodes over ten nodes, and inside the groups of a bucketed
// query (the estimate of one group).
TEST(OverviewNodes, EstimatesFollowTheOperation) {
  StateRows rows;
  rows.groups = {"g"};
  for (std::int64_t i = 0; i < 10; ++i) rows.nodes.push_back({i, attrs({{"x", Value(i % 4)}})});
  const Quorvel ten = query::testing::record_of(rows);
  const Quorvel none = query::testing::record_of({});
  // x drops members without the attribute and the next lambda does not, which separates the
  // estimates. How many rows dropping leaves is unknown, so a mean over them is unknown too. A
  // summary has 3 rows with the mean and 2 without, and a distinct count has 1, whatever comes in.
  auto x = [] { return x_of(query::all_nodes_expression()); };
  auto attribute = [] { return op(query::all_nodes_expression(), "attribute", {query::AttributeNameArg{AttributeName("x")}}); };
  const std::vector<EstimateCase> cases{
      {"mean", [&] { return query::overview_mean(attribute()); }, 1, std::nullopt},
      {"dropping knows nothing", x, std::nullopt, std::nullopt},
      {"mean of what dropping left", [&] { return query::overview_mean(x()); }, std::nullopt, std::nullopt},
      {"summary with mean", [&] { return query::overview_summary(x(), true); }, 3, std::nullopt},
      {"summary without mean", [&] { return query::overview_summary(x(), false); }, 2, std::nullopt},
      {"distinct count", [&] { return query::overview_unique_count(x()); }, 1, 1},
  };
  for (const EstimateCase& c : cases) {
    // Each case gets a new cache, made for the same state that estimate receives, so no case sees
    // statistics gathered by another.
    query::StatisticCache statistics(*ten.state);
    const query::Estimate e = c.build().root()->estimate(*ten.state, statistics);
    EXPECT_EQ(e.rows, c.rows) << c.name;
    EXPECT_EQ(e.distinct, c.distinct) << c.name;
    EXPECT_FALSE(e.selectivity.has_value()) << c.name;
  }
  // A mean over nothing is estimated at nothing.
  query::StatisticCache nothing(*none.state);
  EXPECT_EQ(query::overview_mean(attribute()).root()->estimate(*none.state, nothing).rows, 0u);
  // Inside groups the rule applies to one group's estimate.
  query::StatisticCache statistics(*ten.state);
  const query::Estimate grouped =
      query::overview_summary(x_of(bucketed_members(Side::Nodes)), true).root()->estimate(*ten.state, statistics);
  // The one-group estimate hangs off group_payload, and the next line reads through that pointer,
  // so a null has to stop the test here.
  ASSERT_NE(grouped.group_payload, nullptr);
  EXPECT_EQ(grouped.group_payload->rows, 3u);
}

// Gives one line for each element: "1 = 4" for a value with its key, "2 ! ..." for a failure, and
// no key for a single statistic. A query that fails as a whole becomes one line of its own, so a
// mismatch shows the reason.
std::vector<std::string> evaluated(const Quorvel& record, const DynExpressionHandle& h) {
  auto lane = Plan(record).evaluate(h);
  if (!lane.ok()) return {"evaluation failed: " + lane.error()->text()};
  return lines_of(lane.value());
}

// Dropping takes out only missing attributes; other failures stay for the
// statistics, each of which answers as it would alone.
TEST(OverviewNodes, FailuresOtherThanMissingAttributesStay) {
  const Quorvel record = small_record();
  // x + 1 fails at node 2 (a text) and 3 (Null); node 4 lacks x and leaves.
  const DynExpressionHandle plus_one = query::drop_missing_attribute(
      op(op(query::all_nodes_expression(), "attribute", {query::AttributeNameArg{AttributeName("x")}}), "add",
         {query::DynArgument::literal_value(query::DynValueOwned::scalar(Value(std::int64_t{1})))}));
  const std::vector<std::string> values = evaluated(record, plus_one);
  // Only node 4 has left; the failed sums of nodes 2 and 3 keep their places. The size is asserted
  // because the lines are indexed next.
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], "1 = 4");
  EXPECT_TRUE(values[1].starts_with("2 ! operation `Add` failed")) << values[1];
  EXPECT_TRUE(values[2].starts_with("3 ! operation `Add` failed")) << values[2];

  // Takes off the four characters "2 ! ", which leaves the bare failure text to compare with.
  const std::string failure = values[1].substr(4);
  // Node 2 fails before node 3 in lane order, so its failure is the one that minimum, mean and
  // maximum each answer with.
  EXPECT_EQ(evaluated(record, query::overview_summary(plus_one, true)),
            (std::vector<std::string>{"! " + failure, "! " + failure, "! " + failure}));
  EXPECT_EQ(evaluated(record, query::overview_unique_count(plus_one)), (std::vector<std::string>{"! " + failure}));

  // Over 3, "b" and Null (skipped) the minimum fails first: it is the answer.
  const DynExpressionHandle x = x_of(query::all_nodes_expression());
  const std::vector<std::string> summary = evaluated(record, query::overview_summary(x, true));
  // A failed statistic still fills its place, so there are three lines in the order minimum, mean,
  // maximum.
  ASSERT_EQ(summary.size(), 3u);
  EXPECT_TRUE(summary[0].starts_with("! operation `Minimum` failed at element `2`")) << summary[0];
  // 3, "b" and Null make three distinct values: the count takes in the Null that the summary
  // skips, and node 4 adds nothing.
  EXPECT_EQ(evaluated(record, query::overview_unique_count(x)), (std::vector<std::string>{"3"}));
  // Texts have extremes but no mean; the mean's failure stands between them.
  EXPECT_EQ(evaluated(record, query::overview_summary(values_of(query::all_nodes_expression(), AttributeName("t")), true)),
            (std::vector<std::string>{"\"a\"",
                                      "! operation `Mean` failed: Cannot divide `\"ab\"` by `2`\nhelp: narrow the values "
                                      "down first using is_string(), is_int(), is_float(), is_bool(), is_datetime() or "
                                      "is_duration()",
                                      "\"b\""}));
  // Nothing at all: no statistic has a value.
  EXPECT_EQ(evaluated(record, query::overview_summary(x_of(query::all_edges_expression()), false)),
            (std::vector<std::string>{"Null", "Null"}));
}

}  // namespace
}  // namespace rozodudo::overview
