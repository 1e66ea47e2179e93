#pragma once
// Adding and removing nodes and edges on a private copy of a state. Every
// operation keeps counts, ungrouped counts, both adjacency directions and both
// sides of every membership in step, and leaves no empty leaf behind. An error
// leaves partial writes in the copy; the caller drops the copy.
#include <cstdint>
#include <span>

#include "core/quorvel/changes/batch.hpp"
#include "core/quorvel/errors/error.hpp"
#include "core/quorvel/state/graph_state.hpp"
#include "core/result.hpp"

namespace rozodudo {

// One edge of a batch, its endpoints resolved; the attributes are borrowed.
struct EdgeInsert {
  NodeAddress source;
  NodeAddress target;
  const AttributeMap* attributes;
};

// NodeAlreadyExists, AddressSpaceExhausted, or the schema's refusal.
Result<NodeAddress, QuorvelError> insert_node(GraphState& state, const NodeIndex& key, const AttributeMap& attributes,
                                              std::span<const GroupAddress> groups);
// The nodes in order, each as insert_node adds it; stops at the first refusal.
Result<void, QuorvelError> insert_nodes(GraphState& state, std::span<const NodeEntry> nodes,
                                        std::span<const GroupAddress> groups);
// One epoch for the batch, edges at consecutive addresses; an empty batch does
// nothing. A batch that does not fit below the exhausted address is refused
// before anything is written.
Result<void, QuorvelError> insert_edge(GraphState& state, std::span<const EdgeInsert> edges,
                                       std::span<const GroupAddress> groups);

// Also removes every incident edge. The schema is never narrowed.
void remove_node(GraphState& state, NodeAddress address);
void remove_edge(GraphState& state, EdgeAddress address);

// No entities, groups or epochs, every counter 0, fresh dictionary keys; the
// schema stays.
void clear_state(GraphState& state);

}  // namespace rozodudo
