// Membership inside groups: the set source is read once per evaluation, not
// once per group, whatever the form of the series.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace rozodudo::query::testing {
namespace {

class GroupedMembership : public ::testing::Test {
 protected:
  Quorvel record = [] {
    StateRows rows;
    for (std::int64_t n = 0; n < 12; ++n)
      rows.nodes.push_back({n, attrs({{"age", Value(n * 10)}, {"dept", Value(std::string(1, char('a' + n % 4)))}})});
    return record_of(rows);
  }();
  DynExpressionHandle ages = call(all_nodes_expression(), "attribute", {attribute_name("age")});
  DynExpressionHandle grouped =
      call(ages, "group_by", {source(call(all_nodes_expression(), "attribute", {attribute_name("dept")}))});

  CallArgument series_of(const DynExpressionHandle& handle) {
    return DynArgument::from_source(std::make_shared<const BoundSeries>(record, handle, shared_default_optimizer()));
  }
};

TEST_F(GroupedMembership, ASeriesIsEvaluatedOncePerEvaluationWhateverItsForm) {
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
      const std::uint64_t before = series_lane_evaluations();
      auto result = evaluate_grouped_series(query);
      ASSERT_TRUE(result.ok()) << result.error()->text();
      EXPECT_EQ(result->group_count(), 4u);
      EXPECT_TRUE(result->group_failures.empty());
      EXPECT_EQ(series_lane_evaluations() - before, 1u);
    }
  }
}

}  // namespace
}  // namespace rozodudo::query::testing
