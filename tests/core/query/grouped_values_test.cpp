// Membership inside groups: the set source is read once per evaluation, not
// once per group, whatever the form of the series. Element-wise steps inside
// groups: a step that keeps every element shares its input's member indices
// and group ids; one that drops some has its own.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace rozodudo::query::testing {
namespace {

// Node n holds age 10n and a dept letter that cycles through a, b, c and d, so node 5 has age 50
// and dept b. Grouping by dept therefore gives four groups of three members.
class GroupedMembership : public ::testing::Test {
 protected:
  Quorvel record = [] {
    StateRows rows;
    for (std::int64_t n = 0; n < 12; ++n)
      rows.nodes.push_back({n, attrs({{"age", Value(n * 10)}, {"dept", Value(std::string(1, char('a' + n % 4)))}})});
    return record_of(rows);
  }();
  // Member initialisers run in declaration order and `grouped` reads `ages`, so `ages` has to stay
  // declared before it.
  DynExpressionHandle ages = call(all_nodes_expression(), "attribute", {attribute_name("age")});
  DynExpressionHandle grouped =
      call(ages, "group_by", {source(call(all_nodes_expression(), "attribute", {attribute_name("dept")}))});

  CallArgument series_of(const DynExpressionHandle& handle) {
    return DynArgument::from_source(std::make_shared<const BoundSeries>(record, handle, shared_default_optimizer()));
  }
};

TEST_F(GroupedMembership, ASeriesIsEvaluatedOncePerEvaluationWhateverItsForm) {
  // Keeps the ages 0, 10, 20, 30 and 40. The forms below derive from this one lane, so they differ
  // in shape and arity over the same source.
  const DynExpressionHandle small = call(ages, "filter", {source(call(ages, "less_than", {literal(Value(int64_t{50}))}))});
  const std::vector<std::pair<std::string, DynExpressionHandle>> forms{
      {"indexed", small},
      {"ordered", call(small, "sort")},
      {"bare", call(small, "discard_index")},
      {"single", call(small, "max")},
      {"definite", call(small, "sum")},
  };
  for (const auto& [name, form] : forms) {
    SCOPED_TRACE(name);
    BoundSeries query(record, call(grouped, "is_in", {series_of(form)}), shared_default_optimizer());
    for (int round = 0; round < 2; ++round) {
      // The counter is read afresh in each round, so the difference covers one evaluation of the
      // same bound query.
      const std::uint64_t before = series_lane_evaluations();
      auto result = evaluate_grouped_series(query);
      ASSERT_TRUE(result.ok()) << result.error()->text();
      EXPECT_EQ(result->group_count(), 4u);
      EXPECT_TRUE(result->group_failures.empty());
      // With four groups, a read per group would give 4, and a result kept from the first round
      // would give 0 in the second.
      EXPECT_EQ(series_lane_evaluations() - before, 1u);
    }
  }
}

using GroupedSteps = GroupedMembership;

TEST_F(GroupedSteps, AStepKeepingEveryElementSharesIndicesAndGroupIds) {
  const DynExpressionHandle by_dept =
      call(all_nodes_expression(), "group_by", {source(call(all_nodes_expression(), "attribute", {attribute_name("dept")}))});
  const DynExpressionHandle read = call(by_dept, "attribute", {attribute_name("age")});
  struct Step {
    const char* name;
    DynExpressionHandle expression;
    bool shares;
    std::vector<std::int64_t> values;  // by member, in arrival order
  };
  // Doubling maps twelve ages to twelve values. The filter keeps nodes 6 to 11, ages 60 to 110, so
  // its output cannot use the input's columns as they are.
  const Step steps[] = {
      {"doubled", call(read, "multiply", {literal(Value(std::int64_t{2}))}), true,
       {0, 20, 40, 60, 80, 100, 120, 140, 160, 180, 200, 220}},
      {"kept above 50", call(read, "filter", {source(call(ages, "greater_than", {literal(Value(std::int64_t{50}))}))}),
       false, {60, 70, 80, 90, 100, 110}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto result = step.expression.root()->evaluate_grouped(EvalContext{*record.state});
    ASSERT_TRUE(result.ok()) << result.error()->text();
    const GroupingLayer& out = *result.value();
    ASSERT_FALSE(out.holds.empty());
    // The step's input layer is the last one its output holds; the twelve members asserted next
    // confirm that it is the layer before the filter.
    const GroupingLayer& in = *out.holds.back();
    ASSERT_EQ(in.members.size(), 12u);
    EXPECT_EQ(out.group_of.shares(in.group_of), step.shares);
    EXPECT_EQ(out.members.addresses().data() == in.members.addresses().data(), step.shares);
    ASSERT_EQ(out.members.size(), step.values.size());
    ASSERT_EQ(out.group_of.size(), step.values.size());
    ASSERT_EQ(out.members.addresses().size(), step.values.size());
    for (std::uint32_t i = 0; i < out.members.size(); ++i) {
      const std::uint32_t address = out.members.addresses()[i];
      EXPECT_EQ(out.members.values().get(i).int_payload(), step.values[i]);
      // Nodes were entered in order, so address n has dept n % 4. The filter's first member is
      // node 6, which stays in group 2: ids are carried over, not numbered again from the
      // survivors.
      EXPECT_EQ(out.group_of[i], address % 4);  // depts a, b, c, d in turn
    }
  }
}

}  // namespace
}  // namespace rozodudo::query::testing
