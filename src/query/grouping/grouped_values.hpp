#pragma once
// Element-wise operations inside groups. An operation that answers each
// element from that element alone, one output per input in order, does not
// care about groups: it runs once over the members of a flat layer in arrival
// order and the group ids stay beside its output.
#include <optional>

#include "query/grouping/lifted.hpp"

namespace rozodudo::query {

// The plain apply over every member of a flat layer at once; none when the
// output does not keep one element per member (the per-group fold answers
// then, which also gives each group its own whole-lane failure).
std::optional<LayerRef> apply_over_members(const EvalContext& context, const LayerRef& layer, ApplyFn apply,
                                           const OperationPayload& payload, const EvaluatedOperands& operands);

}  // namespace rozodudo::query
