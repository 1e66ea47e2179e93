#pragma once
// Bulk adds of typed columns. Without plugins the columns are written straight
// into a copy of the state (state/column_insert); with plugins they become the
// rows of an AddNodes / AddEdges change and take apply_changes, so every hook
// sees them. Either way the result and the errors are the same.
#include "core/quorvel/changes/column_batch.hpp"
#include "core/quorvel/record.hpp"

namespace rozodudo {

Result<Quorvel, QuorvelError> add_node_columns(const Quorvel& record, const NodeColumns& batch);
Result<Quorvel, QuorvelError> add_edge_columns(const Quorvel& record, const EdgeColumns& batch);

}  // namespace rozodudo
