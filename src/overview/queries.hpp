#pragma once
// The queries of an overview: the members of the ungrouped part, of one group
// and of every group as buckets, and the values of one attribute over them.
// Every count and summary is one of these evaluated by the query engine,
// optimized once per query; nothing reads the columns directly.
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/hash_table.hpp"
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

// Every node or every edge.
DynExpressionHandle every_entity(Side side);
// The members of every group of the side together, from the group directory
// (an entity in two groups counts twice).
std::uint64_t member_total(const GroupDirectory& directory, Side side);
// The members of no group: every node or edge when no group has members of the side.
DynExpressionHandle ungrouped_members(const GraphState& state, Side side);
// The one group whose index equals `group`.
DynExpressionHandle one_group(const GroupIndex& group);
// The members of the groups of `groups`.
DynExpressionHandle members_of(const DynExpressionHandle& groups, Side side);
// One bucket per group keyed by its index, holding its members.
DynExpressionHandle bucketed_members(Side side);
// The values of `name` over `members`, without the members that lack it.
DynExpressionHandle values_of(const DynExpressionHandle& members, const AttributeName& name);

// The queries of one overview of a record. Members made `shared` are evaluated
// once, by the first query over them, and handed to every later one, so that a
// part's count and all its attribute summaries expand its members once.
class Plan {
 public:
  explicit Plan(const Quorvel& record);
  const Quorvel& record() const { return record_; }

  DynExpressionHandle shared(const DynExpressionHandle& members) const;

  // A query evaluated on the record: its lane, or the failure that ended it.
  Result<query::MaterializedLane, query::FailureRef> evaluate(const DynExpressionHandle& query) const;
  Result<query::MaterializedGroups, query::FailureRef> evaluate_bucketed(const DynExpressionHandle& query) const;

 private:
  const Quorvel& record_;
  std::shared_ptr<query::EvaluationCache> cache_;
};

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

using GroupValues = HashMap<GroupIndex, Value, IdentifierHash, IdentifierEq>;
using GroupValueLists = HashMap<GroupIndex, std::vector<Value>, IdentifierHash, IdentifierEq>;

// One value per bucket: a bucket without a value has no entry; a failed
// bucket fails the gathering. Only the buckets of the groups of `only`, when given.
Result<GroupValues, query::FailureRef> gather_group_values(const query::MaterializedGroups& groups,
                                                           const GroupDataTypes* only = nullptr);
// The values of every bucket, owned; the first failure fails the gathering.
Result<GroupValueLists, query::FailureRef> gather_group_value_lists(const query::MaterializedGroups& groups,
                                                                    const GroupDataTypes* only = nullptr);

}  // namespace rozodudo::overview
