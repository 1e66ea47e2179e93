/*
 * Summarises an attribute in one of three ways: over one set of members, per group through a
 * bucketed query, or per group from a single evaluation over a whole side. Each way picks its
 * figures by attribute type: the distinct values, their count, or the extremes with or without a
 * mean. The first two return one error for the whole call, while the last keeps an outcome for
 * each group. The same small helpers shape the raw values in all three, so a type's data has one
 * layout whichever way it was reached.
 */
#include "overview/attribute.hpp"

#include "core/fault.hpp"
#include "query/overview/nodes.hpp"

namespace rozodudo::overview {
namespace {

using query::FailureRef;

constexpr const char* kUniqueCount = "Unique count must be a non-negative Int.";

// The statistics of a continuous (minimum, mean, maximum) or temporal
// (minimum, maximum) attribute over the non-null values of `values`, one pass.
DynExpressionHandle extremes_query(const DynExpressionHandle& values, AttributeType type) {
  // The flag asks for the mean, which continuous attributes have and temporal ones lack;
  // extremes_data relies on the resulting order.
  return query::overview_summary(values, type == AttributeType::Continuous);
}

// Missing statistics (a group without a bucket) are Null.
AttributeOverviewData extremes_data(AttributeType type, std::vector<Value> values) {
  // Resizing first makes the indexing below valid for any input: an empty list becomes three or
  // two default values, and surplus ones are cut off.
  values.resize(type == AttributeType::Continuous ? 3 : 2);
  if (type == AttributeType::Continuous) return ContinuousData{std::move(values[0]), std::move(values[1]), std::move(values[2])};
  return TemporalData{std::move(values[0]), std::move(values[1])};
}

// The kind is tested before as_int reads the value, and the sign before the cast, which would turn
// -1 into 2^64 - 1.
std::uint64_t unique_count(const Value& value) {
  ensure(value.kind() == ValueKind::Int && value.as_int() >= 0, kUniqueCount);
  return static_cast<std::uint64_t>(value.as_int());
}

}  // namespace

// The expression for the values is built once and each case wraps it in its own query. An error
// from the evaluation or from collecting its output becomes the result's error, and no partial
// overview is returned.
Result<AttributeOverview, OverviewError> summarise_attribute(const Plan& plan, const DynExpressionHandle& members,
                                                             const AttributeName& name, const AttributeDataType& type) {
  AttributeOverview out{type.data_type, {}};
  const DynExpressionHandle values = values_of(members, name);
  switch (type.attribute_type) {
    case AttributeType::Categorical: {
      auto lane = plan.evaluate(op(op(values, "discard_index"), "unique"));
      if (!lane.ok()) return Err{std::move(lane).error()};
      auto distinct = collect_owned_values(lane.value(), 0, lane->size());
      if (!distinct.ok()) return Err{std::move(distinct).error()};
      out.data = categorical_data(std::move(distinct).value());
      return out;
    }
    case AttributeType::Unstructured: {
      auto lane = plan.evaluate(query::overview_unique_count(values));
      if (!lane.ok()) return Err{std::move(lane).error()};
      auto count = single_value(lane.value(), 0, lane->size());
      if (!count.ok()) return Err{std::move(count).error()};
      // The count is held to exist even when there are no values, so its absence is checked before
      // the dereference below. In the grouped form a missing count means 0 instead.
      ensure(count.value().has_value(), kUniqueCount);
      out.data = UnstructuredData{unique_count(*count.value())};
      return out;
    }
    case AttributeType::Continuous:
    case AttributeType::Temporal: {
      auto lane = plan.evaluate(extremes_query(values, type.attribute_type));
      if (!lane.ok()) return Err{std::move(lane).error()};
      // The first failed statistic in the order minimum, mean, maximum.
      auto outcomes = collect_owned_values(lane.value(), 0, lane->size());
      if (!outcomes.ok()) return Err{std::move(outcomes).error()};
      out.data = extremes_data(type.attribute_type, std::move(outcomes).value());
      return out;
    }
  }
  // Every case above returns, so control gets here only with a value that matches none of them.
  fault("an attribute type outside the four was declared");
}

// One bucketed evaluation serves all groups of the task. Its output is gathered by group, then
// read back in the order of the task's data types, so each declared group gets an entry even when
// nothing was gathered for it: an empty categorical overview, a count of 0, or Null statistics.
// One failure ends the whole call.
Result<GroupedAttributeOverviews, OverviewError> summarise_grouped_attribute(const Plan& plan,
                                                                             const DynExpressionHandle& buckets,
                                                                             const GroupedAttributeTask& task) {
  const DynExpressionHandle values = values_of(buckets, task.attribute_name);
  const GroupDataTypes* only = &task.data_types;

  GroupedAttributeOverviews out;
  out.reserve(task.data_types.size());
  // The callbacks below may move a group's list out of the gathered map, so data_of must be asked
  // once per group; a second call would find a moved-from list.
  auto each_group = [&](auto&& data_of) {
    for (const auto& [group, type] : task.data_types) out.emplace_back(group, AttributeOverview{type, data_of(group)});
  };

  switch (task.attribute_type) {
    case AttributeType::Categorical: {
      auto evaluated = plan.evaluate_bucketed(op(op(values, "discard_index"), "unique"));
      if (!evaluated.ok()) return Err{std::move(evaluated).error()};
      auto lists = gather_group_value_lists(evaluated.value(), only);
      if (!lists.ok()) return Err{std::move(lists).error()};
      each_group([&](const GroupIndex& group) -> AttributeOverviewData {
        auto found = lists->find(group);
        if (found == lists->end()) return CategoricalData{};
        return categorical_data(std::move(found->second));
      });
      return out;
    }
    case AttributeType::Unstructured: {
      auto evaluated = plan.evaluate_bucketed(query::overview_unique_count(values));
      if (!evaluated.ok()) return Err{std::move(evaluated).error()};
      auto counts = gather_group_values(evaluated.value(), only);
      if (!counts.ok()) return Err{std::move(counts).error()};
      each_group([&](const GroupIndex& group) -> AttributeOverviewData {
        auto found = counts->find(group);
        return UnstructuredData{found == counts->end() ? 0 : unique_count(found->second)};
      });
      return out;
    }
    case AttributeType::Continuous:
    case AttributeType::Temporal: {
      auto evaluated = plan.evaluate_bucketed(extremes_query(values, task.attribute_type));
      if (!evaluated.ok()) return Err{std::move(evaluated).error()};
      auto lists = gather_group_value_lists(evaluated.value(), only);
      if (!lists.ok()) return Err{std::move(lists).error()};
      each_group([&](const GroupIndex& group) {
        auto found = lists->find(group);
        if (found == lists->end()) return extremes_data(task.attribute_type, {});
        return extremes_data(task.attribute_type, std::move(found->second));
      });
      return out;
    }
  }
  fault("an attribute type outside the four was declared");
}

// Reads the attribute's values over the whole side once and splits them into figures by group,
// instead of running a query per group. A failing group gets its own error in the output and the
// others still get their overviews, which is why the return type is not itself a Result.
PassedAttributeOverviews summarise_attribute_in_pass(const Plan& plan, Side side, const query::GroupIdTable& table,
                                                     const GroupIds& ids, const GroupedAttributeTask& task) {
  using query::PassFigures;
  // The starting value serves Unstructured, the one type that the tests below do not name.
  PassFigures figures = PassFigures::DistinctCount;
  if (task.attribute_type == AttributeType::Categorical) figures = PassFigures::DistinctValues;
  if (task.attribute_type == AttributeType::Continuous) figures = PassFigures::MinimumMeanMaximum;
  if (task.attribute_type == AttributeType::Temporal) figures = PassFigures::MinimumMaximum;

  // Maps a group's id in the table to its place among the task's groups, with -1 for a group the
  // task does not ask for. With four groups in the table and task groups of ids 2 and 0, in that
  // order, it becomes 1, -1, 0, -1 and slots ends at 2. The ids must come from the same table, as
  // the indexing is not checked.
  std::vector<std::int32_t> slot_of(table.group_count(), -1);
  std::int32_t slots = 0;
  for (const auto& item : task.data_types) slot_of[ids.at(item.first)] = slots++;

  query::BoundSeries series(plan.record(), values_of(every_entity(side), task.attribute_name),
                            query::shared_default_optimizer());
  std::vector<query::GroupFigures> outcomes;
  // When the values themselves cannot be evaluated there is nothing to split, so each slot
  // receives a copy of that one error and the loop below needs no separate path.
  auto lane = query::evaluate_series_lane(series);
  if (lane.ok())
    outcomes = query::figures_by_group(*plan.record().state, std::move(lane).value(), table, slot_of,
                                       static_cast<std::size_t>(slots), figures);
  else
    outcomes.assign(static_cast<std::size_t>(slots), Err{lane.error()});

  PassedAttributeOverviews out;
  out.reserve(task.data_types.size());
  // Slots were numbered by walking the same data types, so counting up in step with this walk
  // pairs each group with its own outcome. Both loops must keep the same order.
  std::size_t slot = 0;
  for (const auto& [group, type] : task.data_types) {
    query::GroupFigures& outcome = outcomes[slot++];
    if (!outcome.ok()) {
      out.emplace_back(group, Err{std::move(outcome).error()});
      continue;
    }
    std::vector<Value> values = std::move(outcome).value();
    AttributeOverview summary{type, {}};
    switch (task.attribute_type) {
      case AttributeType::Categorical:
        summary.data = categorical_data(std::move(values));
        break;
      case AttributeType::Unstructured:
        // A missing count throws std::out_of_range here, where plain indexing would read past the
        // end.
        summary.data = UnstructuredData{unique_count(values.at(0))};
        break;
      case AttributeType::Continuous:
      case AttributeType::Temporal:
        summary.data = extremes_data(task.attribute_type, std::move(values));
        break;
    }
    out.emplace_back(group, std::move(summary));
  }
  return out;
}

}  // namespace rozodudo::overview
