#pragma once
// The node that applies one operation to the lane of its context expression.
// One class serves every operation, lane kind and arity: the node-type key names
// the concrete type, the operation row supplies its behaviour.
#include "query/operations/operation.hpp"

namespace rozodudo::query {

NodeRef new_operation_context(NodeTypeKey key, NodeRef context, OperationPayload payload);
// The kind test of a filter node whose mask tests its own context's values
// (`x.filter(x.is_null().not_())`); none for any other node.
std::optional<OwnKindTest> own_kind_filter(const ErasedNode& node);
// A node of the grouped family applies the operation inside the groups of its
// (grouped) context; each group's lane becomes one of `kind` and `arity` (a
// grouped node built without them is not evaluated).
NodeRef new_grouped_operation_context(NodeTypeKey key, NodeRef context, OperationPayload payload, LaneKind kind,
                                      Arity arity);

}  // namespace rozodudo::query
