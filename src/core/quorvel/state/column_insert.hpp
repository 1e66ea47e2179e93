#pragma once
// Writes a batch of typed columns into a private copy of a state, leaf by leaf:
// keys hashed and checked a batch at a time, attribute columns copied in
// blocks (one task per column), adjacency built by one counting pass over the
// endpoint columns. The checks, their order and the resulting state are those
// of insert_nodes / insert_edge over the batch's rows; an error leaves partial
// writes in the copy, which the caller drops.
#include "core/quorvel/changes/column_batch.hpp"
#include "core/quorvel/errors/error.hpp"
#include "core/quorvel/state/graph_state.hpp"
#include "core/result.hpp"

namespace rozodudo {

// Ungrouped nodes at consecutive new addresses: NodeAlreadyExists (a key held
// before or earlier in the batch), AddressSpaceExhausted, or the schema's refusal,
// for the first row that meets one.
Result<void, QuorvelError> insert_node_columns(GraphState& state, const NodeColumns& batch);

// Ungrouped edges, one epoch: NodeNotFound for the first row with a missing
// endpoint (source before target) before anything is written, then as insert_edge.
Result<void, QuorvelError> insert_edge_columns(GraphState& state, const EdgeColumns& batch);

}  // namespace rozodudo
