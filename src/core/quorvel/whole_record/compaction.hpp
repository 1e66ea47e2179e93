#pragma once
// Compaction: a state rebuilt so that nodes, edges and groups take the addresses
// 0, 1, 2, ... in the order of their old addresses, with one epoch for all edges.
// Every edge index handed out before stops resolving.
#include "core/quorvel/record.hpp"
#include "core/quorvel/state/graph_state.hpp"

namespace rozodudo {

// In place: every field but the schema (shared unchanged) and the version (the
// caller's to set) is replaced by a fresh part that shares nothing with the old.
void compact_state(GraphState& state);

// The record with a compacted copy of its state under the next version and the
// same plugins. No plugin hook runs; the result equals the record.
Quorvel compact(const Quorvel& record);

}  // namespace rozodudo
