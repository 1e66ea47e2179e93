#pragma once
// The queries of an overview: the members of the ungrouped part, of one group
// and of every group as buckets, and the values of one attribute over them.
// Every count and summary is one of these evaluated by the query engine,
// optimized once per query; nothing reads the columns directly.
#include <optional>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/quorvel/record.hpp"
#include "overview/build.hpp"
#include "query/execution.hpp"
#include "query/registry/registry.hpp"

namespace rozodudo::overview {

using query::DynExpressionHandle;

enum class Side : std::uint8_t { Nodes, Edges };

// An operation of the engine appended by name; the overview asks only for
// operations that fit, so a refusal is a broken invariant.
DynExpressionHandle op(const DynExpressionHandle& receiver, std::string_view name,
                          std::vector<query::CallArgument> arguments = {});

// The members of no group: every node or edge when `state` has no group.
DynExpressionHandle ungrouped_members(const GraphState& state, Side side);
// The one group whose index equals `group`.
DynExpressionHandle one_group(const GroupIndex& group);
// The members of the groups of `groups`.
DynExpressionHandle members_of(const DynExpressionHandle& groups, Side side);
// One bucket per group keyed by its index, holding its members; only the
// groups of `only` when given.
DynExpressionHandle bucketed_members(Side side, const std::vector<GroupIndex>* only = nullptr);
// The values of `name` over `members`, without the members that lack it.
DynExpressionHandle values_of(const DynExpressionHandle& members, const AttributeName& name);

// A query evaluated on the record: its lane, or the failure that ended it.
Result<query::MaterializedLane, query::FailureRef> evaluate(const Quorvel& record, const DynExpressionHandle& query);
Result<query::MaterializedGroups, query::FailureRef> evaluate_bucketed(const Quorvel& record,
                                                                       const DynExpressionHandle& query);

// The values of a lane, owned, in lane order; the first failed element is the error.
Result<std::vector<Value>, query::FailureRef> collect_owned_values(const query::MaterializedLane& lane, std::size_t begin,
                                                                   std::size_t end);
// A one-value result: none for an empty lane, else the value or its failure.
Result<std::optional<Value>, query::FailureRef> single_value(const query::MaterializedLane& lane, std::size_t begin,
                                                             std::size_t end);
// The count of a `count` result.
std::uint64_t count_value(const Value& value);

// The group index of bucket `g`.
GroupIndex bucket_group(const query::MaterializedGroups& groups, std::size_t g);
// Bucket `g`'s failure, when its lane failed as a whole.
const query::FailureRef* bucket_failure(const query::MaterializedGroups& groups, std::size_t g);

using GroupValues = absl::flat_hash_map<GroupIndex, Value, IdentifierHash, IdentifierEq>;
using GroupValueLists = absl::flat_hash_map<GroupIndex, std::vector<Value>, IdentifierHash, IdentifierEq>;

// One value per bucket: a bucket without a value has no entry; a failed
// bucket fails the gathering.
Result<GroupValues, query::FailureRef> gather_group_values(const query::MaterializedGroups& groups);
// The values of every bucket, owned; the first failure fails the gathering.
Result<GroupValueLists, query::FailureRef> gather_group_value_lists(const query::MaterializedGroups& groups);

}  // namespace rozodudo::overview
