#pragma once
// The node that applies one operation to the lane of its context expression.
// One class serves every operation, lane kind and arity: the node-type key names
// the concrete type, the operation row supplies its behaviour.
#include "query/operations/operation.hpp"

namespace rozodudo::query {

// A node of the grouped family applies the operation inside the groups of its
// (grouped) context.
NodeRef new_operation_context(NodeTypeKey key, NodeRef context, OperationPayload payload);

}  // namespace rozodudo::query
