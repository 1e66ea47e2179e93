#pragma once
// Operations inside groups. A lifted operation applies the plain per-lane
// apply to the lane of every group of its context's layer and leaves the keys
// alone: its argument is prepared once for all groups, a group whose apply
// fails keeps that failure as its value, and a nested layer is walked down to
// its innermost groups. The reducing folds also run as grouped kernels over
// the members' columns with the group ids beside them; the per-group fold is
// their fallback and the reference they are held to.
#include <memory>

#include "query/grouping/layer.hpp"
#include "query/operations/operation.hpp"

namespace rozodudo::query {

using LayerRef = std::shared_ptr<const GroupingLayer>;

// The kind and arity of each group's lane after an operation inside groups:
// the layer takes it even when no group reaches the operation.
struct GroupLaneForm {
  LaneKind kind = LaneKind::IndexedValue;
  Arity arity = Arity::Ordered;
};

// The lane of group g (members `order[begin, end)` of the layer) in the
// layer's kind and arity, borrowing the layer's columns.
DynLane group_lane(const GroupingLayer& layer, const std::uint32_t* order, std::uint32_t n);

// The generic fold: `apply` over every group's lane, one group at a time, into
// a layer of the form `output`. An
// `element_wise` operation (each element answered alone, kept or, when
// `dropping`, perhaps dropped) first runs once over all members of a flat layer,
// as does an `expanding` one (each element expanded alone into children under
// it) and a gathering traversal given its expanding form (`gather_as`).
Result<LayerRef, FailureRef> apply_grouped_lane_operation(const EvalContext& context, const LayerRef& layer,
                                                          GroupLaneForm output, ApplyFn apply,
                                                          const OperationPayload& payload,
                                                          const EvaluatedOperands& operands,
                                                          std::optional<OperationId> kernel = std::nullopt,
                                                          bool element_wise = false, bool dropping = false,
                                                          bool expanding = false, ApplyFn gather_as = nullptr);

// The grouped kernel of a reducing operation over a flat layer of a multiple
// lane, when it has one (else none, and the fold serves).
std::optional<LayerRef> apply_grouped_kernel(const EvalContext& context, const GroupingLayer& layer, OperationId id);

// The layer a count makes of groups of `from` holding `counts[g]` elements,
// none failed; the groups of `failures` (ascending) failed.
LayerRef counted_layer(const GroupingLayer& from, const std::int64_t* counts, std::vector<GroupFailure> failures);

// The count of `traversal` (edges or neighbours inside groups) where its
// groups hold one node each (`group_by(index())` of a lane of nodes), read
// from each node's adjacency with no pair made: what the count of the
// traversal's layer gives, a failed node its group's failure. None where the
// traversal is not of that form.
std::optional<GroupedEvalResult> count_adjacent_per_node(const EvalContext& context, const ErasedNode& traversal);

// A layer of the form `output` whose every group failed with `failure` (a
// failed condition of a raise inside groups), nested layers alike.
LayerRef fail_every_group(const LayerRef& layer, GroupLaneForm output, const FailureRef& failure);

// group_by inside groups: each innermost group's lane split by the key into a
// layer of its own, the whole a nested layer.
Result<LayerRef, FailureRef> group_within_groups(const EvalContext& context, const LayerRef& layer,
                                                 const EvaluatedValueArgument& values,
                                                 const EvaluatedMaskArgument& masks);

}  // namespace rozodudo::query
