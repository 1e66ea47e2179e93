/*
 * Composes engine queries for an overview and turns their results into plain values. Expressions
 * are built by operation name through op, starting from all nodes, edges or groups; a Plan then
 * binds one to its record and evaluates it, either as one lane or as buckets. Bucketed results are
 * walked by gather_buckets, which pairs the key of bucket g with its slice of the lane.
 * Evaluations through one Plan use the same cache, so members wrapped by shared are reused only
 * between queries of that Plan.
 */
#include "overview/queries.hpp"

#include <type_traits>

#include "core/fault.hpp"
#include "query/expressions/cache.hpp"
#include "query/overview/nodes.hpp"

namespace rozodudo::overview {
namespace {

using query::CallArgument;
using query::DynArgument;
using query::DynValueOwned;

CallArgument source(const DynExpressionHandle& expression) { return DynArgument::from_source(expression); }

std::string_view members_operation(Side side) { return side == Side::Nodes ? "nodes" : "edges"; }

// A group index as the value an index of groups is compared with.
DynValueOwned group_literal(const GroupIndex& group) {
  using P = query::DynIndexOwned::Payload;
  // The payload alternative is picked by position, so this depends on the order of the
  // alternatives in Payload.
  return DynValueOwned::index(query::DynIndexOwned{query::IndexDomain::Group, P(std::in_place_index<1>, group)});
}

}  // namespace

DynExpressionHandle op(const DynExpressionHandle& receiver, std::string_view name,
                          std::vector<query::CallArgument> arguments) {
  // The operation is looked up by name at run time: a misspelt name still compiles and shows up
  // only as the fault below.
  auto captured = query::invoke_dynamic(receiver, name, arguments);
  if (!captured.ok()) fault("dynamic operation capture refused an overview query: " + captured.error()->text());
  return std::move(captured).value();
}

DynExpressionHandle every_entity(Side side) {
  return side == Side::Nodes ? query::all_nodes_expression() : query::all_edges_expression();
}

std::uint64_t member_total(const GroupDirectory& directory, Side side) {
  std::uint64_t total = 0;
  for (const auto& item : groups_iter(directory)) {
    const GroupRecord& record = **item.cell.record;
    total += (side == Side::Nodes ? record.node_members : record.edge_members).member_count;
  }
  return total;
}

DynExpressionHandle ungrouped_members(const GraphState& state, Side side) {
  const DynExpressionHandle all = every_entity(side);
  // Only the group directory is read: where no group has members, no entity is one.
  if (member_total(state.groups, side) == 0) return all;
  // The indices of all grouped members are collected once, then every entity is tested against
  // them. With nodes 1, 2, 3 and only 2 in a group, the negated mask is true, false, true, and
  // nodes 1 and 3 remain.
  const DynExpressionHandle grouped = op(op(query::all_groups_expression(), members_operation(side)), "index");
  const DynExpressionHandle mask = op(op(op(all, "index"), "is_in", {source(grouped)}), "not");
  return op(all, "filter", {source(mask)});
}

DynExpressionHandle one_group(const GroupIndex& group) {
  const DynExpressionHandle groups = query::all_groups_expression();
  // The mask is computed from the same groups expression it filters, so the two line up. The
  // result is still a selection of groups, which members_of can take.
  const DynExpressionHandle mask =
      op(op(groups, "index"), "equal_to", {DynArgument::literal_value(group_literal(group))});
  return op(groups, "filter", {source(mask)});
}

DynExpressionHandle members_of(const DynExpressionHandle& groups, Side side) {
  return op(groups, members_operation(side));
}

DynExpressionHandle bucketed_members(Side side) {
  const DynExpressionHandle groups = query::all_groups_expression();
  // Grouping the groups by their own index gives each a bucket of its own; that is why
  // bucket_group can read a bucket key as a group index.
  const DynExpressionHandle buckets = op(groups, "group_by", {source(op(groups, "index"))});
  return members_of(op(buckets, "on_key_error_raise"), side);
}

DynExpressionHandle values_of(const DynExpressionHandle& members, const AttributeName& name) {
  return query::drop_missing_attribute(op(members, "attribute", {query::AttributeNameArg{name}}));
}

// The record is kept by reference and must outlive the plan. The cache is created for the state
// version seen here.
Plan::Plan(const Quorvel& record)
    : record_(record), cache_(std::make_shared<query::EvaluationCache>(record.state->version)) {}

DynExpressionHandle Plan::shared(const DynExpressionHandle& members) const { return query::cache_expression(members); }

// Each call binds the query anew; only the cache carries work from one call to the next.
Result<query::MaterializedLane, query::FailureRef> Plan::evaluate(const DynExpressionHandle& query) const {
  query::BoundSeries series(record_, query, query::shared_default_optimizer());
  return query::evaluate_series(series, cache_);
}

Result<query::MaterializedGroups, query::FailureRef> Plan::evaluate_bucketed(const DynExpressionHandle& query) const {
  query::BoundSeries series(record_, query, query::shared_default_optimizer());
  return query::evaluate_grouped_series(series, cache_);
}

Result<std::vector<Value>, query::FailureRef> collect_owned_values(const query::MaterializedLane& lane, std::size_t begin,
                                                                   std::size_t end) {
  std::vector<Value> values;
  // The range is half open and begin must not exceed end, as the unsigned difference would wrap.
  // An empty range gives an empty list, not an error.
  values.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (lane.failed(i)) return Err{lane.failure(i)};
    values.push_back(lane.value(i).as_scalar());
  }
  return values;
}

Result<std::optional<Value>, query::FailureRef> single_value(const query::MaterializedLane& lane, std::size_t begin,
                                                             std::size_t end) {
  // This must come first: for an empty bucket, position begin already belongs to a later bucket or
  // lies past the end of the lane.
  if (begin == end) return std::optional<Value>();
  if (lane.failed(begin)) return Err{lane.failure(begin)};
  return std::optional<Value>(lane.value(begin).as_scalar());
}

std::uint64_t count_value(const Value& value) {
  ensure(value.kind() == ValueKind::Int, "Count must be an integer.");
  ensure(value.as_int() >= 0, "Count must be non-negative.");
  // The checks above must precede this cast, which would turn -1 into the largest 64-bit count.
  return static_cast<std::uint64_t>(value.as_int());
}

GroupIndex bucket_group(const query::MaterializedGroups& groups, std::size_t g) {
  using Form = query::MaterializedKeys::Form;
  const query::MaterializedKeys& keys = groups.keys;
  switch (keys.form) {
    case Form::Ints:
      return GroupIndex(keys.ints[g]);
    case Form::Texts: {
      // Text keys lie back to back and text_ends holds where each one ends. For "ab" and "cde" the
      // ends are 2 and 5, so g = 1 reads 3 bytes from position 2.
      const std::size_t begin = g == 0 ? 0 : keys.text_ends[g - 1];
      return GroupIndex(std::string_view(keys.texts).substr(begin, keys.text_ends[g] - begin));
    }
    case Form::Owned:
      return keys.owned[g].identifier();
    default:
      fault("a bucket of an overview query is keyed by something else than its group");
  }
}

const query::FailureRef* bucket_failure(const query::MaterializedGroups& groups, std::size_t g) {
  // The failure list may be shorter than the number of buckets, so the bound is tested before the
  // entry. The returned pointer is valid only as long as groups is.
  if (g < groups.group_failures.size() && groups.group_failures[g]) return &groups.group_failures[g];
  return nullptr;
}

namespace {

// Each bucket of `only` (every bucket when none) in bucket order, with its
// group; a failed bucket ends the walk with its failure.
template <class Map, class Read>
Result<Map, query::FailureRef> gather_buckets(const query::MaterializedGroups& groups, const GroupDataTypes* only,
                                             Read read) {
  Map out;
  const query::MaterializedLane& lane = groups.members->lane();
  for (std::size_t g = 0; g < groups.group_count(); ++g) {
    GroupIndex group = bucket_group(groups, g);
    // Skipping comes before the failure check, so a failed bucket of a group outside only does not
    // fail the gathering.
    if (only != nullptr && !only->contains(group)) continue;
    if (const query::FailureRef* failure = bucket_failure(groups, g)) return Err{*failure};
    auto value = read(lane, groups.offsets[g], groups.offsets[g + 1]);
    if (!value.ok()) return Err{std::move(value).error()};
    // Single values arrive as an optional, and an empty one leaves the group out of the map. A
    // list is stored even when it is empty.
    if constexpr (std::is_same_v<Map, GroupValues>) {
      if (value.value()) out.insert_or_assign(std::move(group), std::move(*value.value()));
    } else {
      out.insert_or_assign(std::move(group), std::move(value).value());
    }
  }
  return out;
}

}  // namespace

Result<GroupValues, query::FailureRef> gather_group_values(const query::MaterializedGroups& groups,
                                                           const GroupDataTypes* only) {
  return gather_buckets<GroupValues>(groups, only, single_value);
}

Result<GroupValueLists, query::FailureRef> gather_group_value_lists(const query::MaterializedGroups& groups,
                                                                    const GroupDataTypes* only) {
  return gather_buckets<GroupValueLists>(groups, only, collect_owned_values);
}

}  // namespace rozodudo::overview
