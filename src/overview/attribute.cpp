#include "overview/attribute.hpp"

#include "core/fault.hpp"
#include "query/overview/nodes.hpp"

namespace rozodudo::overview {
namespace {

using query::FailureRef;

constexpr const char* kUniqueCount = "Unique count must be a non-negative Int.";

// The statistics of a continuous (minimum, mean, maximum) or temporal
// (minimum, maximum) attribute over the non-null values `f`.
std::vector<DynExpressionHandle> extreme_queries(const DynExpressionHandle& f, AttributeType type) {
  if (type == AttributeType::Continuous) return {op(f, "min"), query::overview_mean(f), op(f, "max")};
  return {op(f, "min"), op(f, "max")};
}

Value or_null(std::optional<Value> value) { return value ? std::move(*value) : Value(); }

AttributeOverviewData extremes_data(AttributeType type, std::vector<Value> values) {
  if (type == AttributeType::Continuous) return ContinuousData{std::move(values[0]), std::move(values[1]), std::move(values[2])};
  return TemporalData{std::move(values[0]), std::move(values[1])};
}

std::uint64_t unique_count(const Value& value) {
  ensure(value.kind() == ValueKind::Int && value.as_int() >= 0, kUniqueCount);
  return static_cast<std::uint64_t>(value.as_int());
}

}  // namespace

Result<AttributeOverview, OverviewError> summarise_attribute(const Quorvel& record, const DynExpressionHandle& members,
                                                             const AttributeName& name, const AttributeDataType& type) {
  AttributeOverview out{type.data_type, {}};
  const DynExpressionHandle values = values_of(members, name);
  switch (type.attribute_type) {
    case AttributeType::Categorical: {
      auto lane = evaluate(record, op(op(values, "discard_index"), "unique"));
      if (!lane.ok()) return Err{std::move(lane).error()};
      auto distinct = collect_owned_values(lane.value(), 0, lane->size());
      if (!distinct.ok()) return Err{std::move(distinct).error()};
      out.data = categorical_data(std::move(distinct).value());
      return out;
    }
    case AttributeType::Unstructured: {
      auto lane = evaluate(record, op(values, "n_unique"));
      if (!lane.ok()) return Err{std::move(lane).error()};
      auto count = single_value(lane.value(), 0, lane->size());
      if (!count.ok()) return Err{std::move(count).error()};
      ensure(count.value().has_value(), kUniqueCount);
      out.data = UnstructuredData{unique_count(*count.value())};
      return out;
    }
    case AttributeType::Continuous:
    case AttributeType::Temporal: {
      // Every statistic is evaluated before any outcome is read: a query that
      // cannot be evaluated is reported before a failed value.
      std::vector<query::MaterializedLane> lanes;
      for (const DynExpressionHandle& statistic : extreme_queries(non_null(values, values), type.attribute_type)) {
        auto lane = evaluate(record, statistic);
        if (!lane.ok()) return Err{std::move(lane).error()};
        lanes.push_back(std::move(lane).value());
      }
      std::vector<Value> outcomes;
      for (const query::MaterializedLane& lane : lanes) {
        auto value = single_value(lane, 0, lane.size());
        if (!value.ok()) return Err{std::move(value).error()};
        outcomes.push_back(or_null(std::move(value).value()));
      }
      out.data = extremes_data(type.attribute_type, std::move(outcomes));
      return out;
    }
  }
  fault("an attribute type outside the four was declared");
}

Result<GroupedAttributeOverviews, OverviewError> summarise_grouped_attribute(const Quorvel& record,
                                                                             const GroupedAttributeTask& task,
                                                                             Side side) {
  std::vector<GroupIndex> groups;
  groups.reserve(task.data_types.size());
  for (const auto& [group, type] : task.data_types) groups.push_back(group);
  const DynExpressionHandle values = values_of(bucketed_members(side, &groups), task.attribute_name);

  GroupedAttributeOverviews out;
  out.reserve(groups.size());
  auto each_group = [&](auto&& data_of) {
    for (const auto& [group, type] : task.data_types) out.emplace_back(group, AttributeOverview{type, data_of(group)});
  };

  switch (task.attribute_type) {
    case AttributeType::Categorical: {
      auto buckets = evaluate_bucketed(record, op(op(values, "discard_index"), "unique"));
      if (!buckets.ok()) return Err{std::move(buckets).error()};
      auto lists = gather_group_value_lists(buckets.value());
      if (!lists.ok()) return Err{std::move(lists).error()};
      each_group([&](const GroupIndex& group) -> AttributeOverviewData {
        auto found = lists->find(group);
        if (found == lists->end()) return CategoricalData{};
        return categorical_data(std::move(found->second));
      });
      return out;
    }
    case AttributeType::Unstructured: {
      auto buckets = evaluate_bucketed(record, op(values, "n_unique"));
      if (!buckets.ok()) return Err{std::move(buckets).error()};
      auto counts = gather_group_values(buckets.value());
      if (!counts.ok()) return Err{std::move(counts).error()};
      each_group([&](const GroupIndex& group) -> AttributeOverviewData {
        auto found = counts->find(group);
        return UnstructuredData{found == counts->end() ? 0 : unique_count(found->second)};
      });
      return out;
    }
    case AttributeType::Continuous:
    case AttributeType::Temporal: {
      // The mask is read over every entity, each bucket's element looked up by index.
      const DynExpressionHandle f = non_null(values, all_values(side, task.attribute_name));
      std::vector<query::MaterializedGroups> results;
      for (const DynExpressionHandle& statistic : extreme_queries(f, task.attribute_type)) {
        auto buckets = evaluate_bucketed(record, statistic);
        if (!buckets.ok()) return Err{std::move(buckets).error()};
        results.push_back(std::move(buckets).value());
      }
      std::vector<GroupValues> maps;
      for (const query::MaterializedGroups& buckets : results) {
        auto gathered = gather_group_values(buckets);
        if (!gathered.ok()) return Err{std::move(gathered).error()};
        maps.push_back(std::move(gathered).value());
      }
      each_group([&](const GroupIndex& group) {
        std::vector<Value> outcomes;
        for (GroupValues& map : maps) {
          auto found = map.find(group);
          outcomes.push_back(found == map.end() ? Value() : std::move(found->second));
        }
        return extremes_data(task.attribute_type, std::move(outcomes));
      });
      return out;
    }
  }
  fault("an attribute type outside the four was declared");
}

}  // namespace rozodudo::overview
