#pragma once
// Attribute summaries: the declared attribute type chooses the statistics (the
// sorted distinct values, the minimum, mean and maximum, the minimum and
// maximum, or the distinct count), each a query over the attribute's values.
#include <utility>
#include <vector>

#include "overview/queries.hpp"
#include "query/overview/grouped_pass.hpp"

namespace rozodudo::overview {

// One attribute over the members `members` yields (a side of one group or of
// the ungrouped part).
Result<AttributeOverview, OverviewError> summarise_attribute(const Plan& plan, const DynExpressionHandle& members,
                                                             const AttributeName& name, const AttributeDataType& type);

using GroupedAttributeOverviews = std::vector<std::pair<GroupIndex, AttributeOverview>>;

// One attribute for every group of the task at once, one bucketed query over
// `buckets` (the members of every group); one entry per group of the task, in
// the order of its map. Buckets of other groups are passed over.
Result<GroupedAttributeOverviews, OverviewError> summarise_grouped_attribute(const Plan& plan,
                                                                             const DynExpressionHandle& buckets,
                                                                             const GroupedAttributeTask& task);

using GroupIds = HashMap<GroupIndex, std::uint32_t, IdentifierHash, IdentifierEq>;
using PassedAttributeOverviews = std::vector<std::pair<GroupIndex, Result<AttributeOverview, query::FailureRef>>>;

// The same in one pass over the values of every entity of `side`, each
// group's members told by `table` (`ids`: each group's id in it). One outcome
// per group of the task, in the order of its map: the summary, or the
// failure its own query would have ended with.
PassedAttributeOverviews summarise_attribute_in_pass(const Plan& plan, Side side, const query::GroupIdTable& table,
                                                     const GroupIds& ids, const GroupedAttributeTask& task);

}  // namespace rozodudo::overview
