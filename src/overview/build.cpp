#include "overview/build.hpp"

#include <array>
#include <span>

#include "core/fault.hpp"
#include "overview/attribute.hpp"
#include "overview/pool.hpp"
#include "query/graph/reads.hpp"

namespace rozodudo::overview {
namespace {

using query::FailureRef;

Result<std::uint64_t, OverviewError> count_of(const Plan& plan, const DynExpressionHandle& members) {
  auto lane = plan.evaluate(op(members, "count"));
  if (!lane.ok()) return Err{std::move(lane).error()};
  auto value = single_value(lane.value(), 0, lane->size());
  if (!value.ok()) return Err{std::move(value).error()};
  ensure(value.value().has_value(), "Count must be an integer.");
  return count_value(*value.value());
}

OverviewError schema_error(SchemaError error) { return QuorvelError(quorvel_error::Schema{std::move(error)}); }

// A side to summarise: its members and the attributes its schema declares.
struct SideWork {
  DynExpressionHandle members;
  std::vector<std::pair<AttributeName, AttributeDataType>> attributes;
};

// One batch for every side: each side's count, then its attributes, side
// after side; the first error in this order is reported.
Result<std::vector<GroupSideOverview>, OverviewError> summarise_sides(const Plan& plan, std::span<SideWork> sides,
                                                                      std::optional<uint64_t> truncate_details) {
  std::vector<std::vector<AttributeOverview>> summaries(sides.size());
  std::vector<std::uint64_t> counts(sides.size(), 0);
  std::vector<std::pair<std::size_t, std::size_t>> steps;  // (side, attribute + 1, or 0 for the count)
  for (std::size_t s = 0; s < sides.size(); ++s) {
    summaries[s].resize(sides[s].attributes.size());
    for (std::size_t a = 0; a <= sides[s].attributes.size(); ++a) steps.emplace_back(s, a);
  }
  auto error = run_steps<OverviewError>(steps.size(), [&](std::size_t i) -> std::optional<OverviewError> {
    auto [s, a] = steps[i];
    if (a == 0) {
      auto count = count_of(plan, sides[s].members);
      if (!count.ok()) return std::move(count).error();
      counts[s] = count.value();
      return std::nullopt;
    }
    const auto& [name, type] = sides[s].attributes[a - 1];
    auto summary = summarise_attribute(plan, sides[s].members, name, type);
    if (!summary.ok()) return std::move(summary).error();
    summaries[s][a - 1] = std::move(summary).value();
    return std::nullopt;
  });
  if (error) return Err{std::move(*error)};

  std::vector<GroupSideOverview> out(sides.size());
  for (std::size_t s = 0; s < sides.size(); ++s) {
    GroupSideOverview& item = out[s];
    item.truncate_details = truncate_details;
    item.count = counts[s];
    item.attributes.reserve(sides[s].attributes.size());
    for (std::size_t a = 0; a < sides[s].attributes.size(); ++a)
      item.attributes.emplace(std::move(sides[s].attributes[a].first), std::move(summaries[s][a]));
  }
  return out;
}

// Members per group from which each group is summarised by queries of its own:
// over groups this large, a plain query per group and attribute costs less than
// the bucketed one, whose folds inside groups copy every member's value.
constexpr std::uint64_t kOwnQueriesFrom = 256;

// Every group of the list by queries of its own: one batch of its count and
// attributes, group after group in list order.
Result<std::vector<GroupSideOverview>, OverviewError> summarise_each_group(const Plan& plan,
                                                                           const std::vector<GroupIndex>& groups,
                                                                           Side side,
                                                                           std::optional<uint64_t> truncate_details) {
  const Schema& schema = *plan.record().state->schema;
  std::vector<SideWork> sides;
  sides.reserve(groups.size());
  for (const GroupIndex& group : groups) {
    auto declared = group_schema(schema, group);
    if (!declared.ok()) return Err{schema_error(std::move(declared).error())};
    const auto& attributes = side == Side::Nodes ? declared.value()->nodes : declared.value()->edges;
    sides.push_back(SideWork{plan.shared(members_of(one_group(group), side)), {attributes.begin(), attributes.end()}});
  }
  return summarise_sides(plan, sides, truncate_details);
}

using AttributeGroups = HashMap<AttributeName, GroupDataTypes, IdentifierHash, IdentifierEq>;

// One task per (attribute type, attribute name) covering every group that declares it.
std::vector<GroupedAttributeTask> attribute_tasks(std::span<const GroupSchema* const> declared,
                                                  const std::vector<GroupIndex>& groups, Side side) {
  std::array<AttributeGroups, 4> by_type;
  for (std::size_t g = 0; g < groups.size(); ++g)
    for (const auto& [name, type] : side == Side::Nodes ? declared[g]->nodes : declared[g]->edges)
      by_type[static_cast<std::size_t>(type.attribute_type)][name].emplace(groups[g], type.data_type);
  std::vector<GroupedAttributeTask> tasks;
  for (std::size_t t = 0; t < by_type.size(); ++t)
    for (auto& [name, data_types] : by_type[t])
      tasks.push_back(GroupedAttributeTask{static_cast<AttributeType>(t), name, std::move(data_types)});
  return tasks;
}

// Members of every group together, against the entities of their side, from
// which the grouped pass reads every entity of the side once per attribute,
// routing each value to its groups' folds: over sparser groups reading the
// members alone costs less.
constexpr std::uint64_t kOnePassFromShare = 4;

// The grouped pass of one side in one pass per attribute over every entity of
// the side. A failure is reported as the groups' own queries would report it
// in group order: a group's count, then its attributes in declared order.
Result<std::vector<GroupSideOverview>, OverviewError> summarise_groups_in_one_pass(
    const Plan& plan, const std::vector<GroupIndex>& groups, Side side, std::optional<uint64_t> truncate_details) {
  const GraphState& state = *plan.record().state;
  std::vector<const GroupMembers*> members;
  std::vector<const GroupSchema*> declared;
  GroupIds ids;
  members.reserve(groups.size());
  declared.reserve(groups.size());
  for (const GroupIndex& group : groups) {
    auto found = group_schema(*state.schema, group);
    if (!found.ok()) return Err{schema_error(std::move(found).error())};
    declared.push_back(found.value());
    const std::optional<GroupAddress> address = find_group(state.groups, group);
    ensure(address.has_value(), "a listed group is not in the group directory");
    const GroupRecord& record = **group_at(state.groups, *address);
    members.push_back(side == Side::Nodes ? &record.node_members : &record.edge_members);
    ids.emplace(group, static_cast<std::uint32_t>(ids.size()));
  }
  const query::GroupIdTable table(members);
  const std::vector<GroupedAttributeTask> tasks = attribute_tasks(declared, groups, side);
  auto results = run_batch<PassedAttributeOverviews, OverviewError>(
      tasks, [&](const GroupedAttributeTask& task) -> Result<PassedAttributeOverviews, OverviewError> {
        return summarise_attribute_in_pass(plan, side, table, ids, task);
      });
  if (!results.ok()) return Err{std::move(results).error()};

  using Outcomes = HashMap<AttributeName, Result<AttributeOverview, FailureRef>*, IdentifierHash, IdentifierEq>;
  std::vector<Outcomes> by_group(groups.size());
  for (std::size_t t = 0; t < tasks.size(); ++t)
    for (auto& [group, outcome] : results.value()[t]) by_group[ids.at(group)].emplace(tasks[t].attribute_name, &outcome);

  std::vector<GroupSideOverview> out(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    GroupSideOverview& item = out[g];
    item.truncate_details = truncate_details;
    item.count = members[g]->member_count;
    for (const auto& [name, type] : side == Side::Nodes ? declared[g]->nodes : declared[g]->edges) {
      Result<AttributeOverview, FailureRef>& outcome = *by_group[g].at(name);
      if (!outcome.ok()) return Err{std::move(outcome).error()};
      item.attributes.emplace(name, std::move(outcome).value());
    }
  }
  return out;
}

// The grouped pass of one side: one bucketed count, then one task per
// (attribute type, attribute name) covering every group that declares it. The
// count expands the members of every group; the tasks take them from it.
Result<std::vector<GroupSideOverview>, OverviewError> summarise_groups(const Plan& plan,
                                                                       const std::vector<GroupIndex>& groups, Side side,
                                                                       std::optional<uint64_t> truncate_details) {
  const GraphState& state = *plan.record().state;
  const std::uint64_t members_held = member_total(state.groups, side);
  if (members_held * kOnePassFromShare >= (side == Side::Nodes ? state.node_count : state.edge_count))
    return summarise_groups_in_one_pass(plan, groups, side, truncate_details);
  if (members_held >= kOwnQueriesFrom * groups.size()) return summarise_each_group(plan, groups, side, truncate_details);
  const DynExpressionHandle members = plan.shared(bucketed_members(side));
  auto buckets = plan.evaluate_bucketed(op(members, "count"));
  if (!buckets.ok()) return Err{std::move(buckets).error()};
  auto counted = gather_group_values(buckets.value());
  if (!counted.ok()) return Err{std::move(counted).error()};

  const Schema& schema = *plan.record().state->schema;
  std::vector<const GroupSchema*> declared;
  declared.reserve(groups.size());
  for (const GroupIndex& group : groups) {
    auto group_schema_of = group_schema(schema, group);
    if (!group_schema_of.ok()) return Err{schema_error(std::move(group_schema_of).error())};
    declared.push_back(group_schema_of.value());
  }
  std::vector<GroupedAttributeTask> tasks = attribute_tasks(declared, groups, side);

  auto results = run_batch<GroupedAttributeOverviews, OverviewError>(
      tasks, [&](const GroupedAttributeTask& task) { return summarise_grouped_attribute(plan, members, task); });
  if (!results.ok()) return Err{std::move(results).error()};

  HashMap<GroupIndex, AttributeOverviewMap, IdentifierHash, IdentifierEq> regrouped;
  for (std::size_t t = 0; t < tasks.size(); ++t)
    for (auto& [group, summary] : results.value()[t])
      regrouped[group].insert_or_assign(tasks[t].attribute_name, std::move(summary));

  std::vector<GroupSideOverview> out;
  out.reserve(groups.size());
  for (const GroupIndex& group : groups) {
    GroupSideOverview item;
    item.truncate_details = truncate_details;
    if (auto found = regrouped.find(group); found != regrouped.end()) item.attributes = std::move(found->second);
    if (auto found = counted->find(group); found != counted->end()) item.count = count_value(found->second);
    out.push_back(std::move(item));
  }
  return out;
}

template <class SideOverview>
SideOverview side_of(GroupSideOverview side) {
  SideOverview out;
  static_cast<GroupSideOverview&>(out) = std::move(side);
  return out;
}

Result<GroupOverview, OverviewError> summarise_part(const Plan& plan, const std::optional<GroupIndex>& group,
                                                    std::optional<uint64_t> truncate_details);

}  // namespace

Result<Overview, OverviewError> build_overview(const Quorvel& record, std::optional<uint64_t> truncate_details) {
  const Plan plan(record);
  auto listed = plan.evaluate(query::all_groups_expression());
  if (!listed.ok()) return Err{std::move(listed).error()};
  std::vector<GroupIndex> groups;
  groups.reserve(listed->size());
  for (std::size_t i = 0; i < listed->size(); ++i) {
    if (listed->failed(i)) return Err{listed->failure(i)};
    groups.push_back(listed->index(i).identifier());
  }

  // The node pass, the edge pass and the ungrouped part side by side on the
  // pool; the first error in this order is reported.
  std::vector<GroupSideOverview> nodes, edges;
  GroupOverview ungrouped;
  auto error = run_steps<OverviewError>(3, [&](std::size_t step) -> std::optional<OverviewError> {
    if (step == 2) {
      auto part = summarise_part(plan, std::nullopt, truncate_details);
      if (!part.ok()) return std::move(part).error();
      ungrouped = std::move(part).value();
      return std::nullopt;
    }
    auto pass = summarise_groups(plan, groups, step == 0 ? Side::Nodes : Side::Edges, truncate_details);
    if (!pass.ok()) return std::move(pass).error();
    (step == 0 ? nodes : edges) = std::move(pass).value();
    return std::nullopt;
  });
  if (error) return Err{std::move(*error)};

  Overview out;
  out.truncate_details = truncate_details;
  out.grouped_overviews.reserve(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i)
    out.grouped_overviews.insert_or_assign(groups[i], GroupOverview{side_of<NodeGroupOverview>(std::move(nodes[i])),
                                                                    side_of<EdgeGroupOverview>(std::move(edges[i]))});
  out.ungrouped_overview = std::move(ungrouped);
  return out;
}

Result<GroupOverview, OverviewError> summarise_group(const Quorvel& record, const std::optional<GroupIndex>& group,
                                                     std::optional<uint64_t> truncate_details) {
  return summarise_part(Plan(record), group, truncate_details);
}

namespace {

// A part's members are expanded once for its counts and summaries; the
// ungrouped members of a side no group holds are every entity, read as they
// stand.
Result<GroupOverview, OverviewError> summarise_part(const Plan& plan, const std::optional<GroupIndex>& group,
                                                    std::optional<uint64_t> truncate_details) {
  const Quorvel& record = plan.record();
  const Schema& schema = *record.state->schema;
  const GroupSchema* declared = &schema.ungrouped;
  DynExpressionHandle node_members, edge_members;
  if (group) {
    if (!query::resolve_group_address(*record.state, IdentifierRef::borrowed(*group)))
      return Err{OverviewError(QuorvelError(quorvel_error::GroupNotFound{*group}))};
    auto found = group_schema(schema, *group);
    if (!found.ok()) return Err{schema_error(std::move(found).error())};
    declared = found.value();
    const DynExpressionHandle selected = one_group(*group);
    node_members = plan.shared(members_of(selected, Side::Nodes));
    edge_members = plan.shared(members_of(selected, Side::Edges));
  } else {
    const auto part = [&](Side side) {
      DynExpressionHandle members = ungrouped_members(*record.state, side);
      return member_total(record.state->groups, side) == 0 ? members : plan.shared(members);
    };
    node_members = part(Side::Nodes);
    edge_members = part(Side::Edges);
  }

  std::array<SideWork, 2> sides{SideWork{node_members, {declared->nodes.begin(), declared->nodes.end()}},
                                SideWork{edge_members, {declared->edges.begin(), declared->edges.end()}}};
  auto done = summarise_sides(plan, sides, truncate_details);
  if (!done.ok()) return Err{std::move(done).error()};
  GroupOverview out;
  static_cast<GroupSideOverview&>(out.node_overview) = std::move(done.value()[0]);
  static_cast<GroupSideOverview&>(out.edge_overview) = std::move(done.value()[1]);
  return out;
}

}  // namespace

}  // namespace rozodudo::overview
