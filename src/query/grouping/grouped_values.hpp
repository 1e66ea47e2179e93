#pragma once
// Element-wise operations inside groups. An operation that answers each
// element from that element alone, keeping its index or dropping it, does not
// care about groups: it runs once over the members of a flat layer in arrival
// order and the group ids stay beside its output. Where elements were dropped,
// each survivor finds its member by index, in order. An operation that expands
// each element into children under it runs once likewise, each child taking
// its parent's group.
#include <optional>

#include "query/grouping/lifted.hpp"

namespace rozodudo::query {

// The plain apply over every member of a flat layer at once (`dropping`: the
// operation may drop elements); none when the survivors cannot be told apart
// by index or the apply fails as a whole (the per-group fold answers then,
// which also gives each group its own whole-lane failure).
std::optional<LayerRef> apply_over_members(const EvalContext& context, const LayerRef& layer, ApplyFn apply,
                                           const OperationPayload& payload, const EvaluatedOperands& operands,
                                           bool dropping);

// The same for an operation that expands each element into children listed
// under it in its place (traversals, split, attributes): each child finds its
// parent among the members by the parent half of its index; none where the
// parents cannot be told apart (members that repeat an index).
std::optional<LayerRef> expand_over_members(const EvalContext& context, const LayerRef& layer, ApplyFn apply,
                                            const OperationPayload& payload, const EvaluatedOperands& operands);

// A gathering traversal (each group's targets in the order first reached, each
// once; the group's first failed member its failure) through `expand`, the
// traversal's expanding form: run once over every member in group order, each
// target stamped with the last group that kept it. Gives an unordered lane of
// the reached entities per group; none where the parents cannot be told apart.
std::optional<LayerRef> gather_over_members(const EvalContext& context, const LayerRef& layer, ApplyFn expand,
                                            const OperationPayload& payload);

}  // namespace rozodudo::query
