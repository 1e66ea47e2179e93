#pragma once
// Writing, replacing and removing the attribute values of one node or edge.
// Each change ends with the schema step over the entity's whole attribute map.
#include <cstdint>
#include <span>

#include "core/quorvel/errors/error.hpp"
#include "core/quorvel/schema/schema.hpp"
#include "core/quorvel/state/graph_state.hpp"
#include "core/result.hpp"

namespace rozodudo {

// `memo` carries the schema step's counts from one entity to the next of a
// change that writes many (see FoldMemo).

// Adds or replaces each given value; other values stay.
Result<void, QuorvelError> set_node_attributes_state(GraphState& state, NodeAddress address,
                                                     const AttributeMap& attributes, FoldMemo* memo = nullptr);
Result<void, QuorvelError> set_edge_attributes_state(GraphState& state, EdgeAddress address,
                                                     const AttributeMap& attributes, FoldMemo* memo = nullptr);
// Afterwards the entity holds exactly the given values.
Result<void, QuorvelError> replace_node_attributes_state(GraphState& state, NodeAddress address,
                                                         const AttributeMap& attributes, FoldMemo* memo = nullptr);
Result<void, QuorvelError> replace_edge_attributes_state(GraphState& state, EdgeAddress address,
                                                         const AttributeMap& attributes, FoldMemo* memo = nullptr);
// The same over many entities (`replace` for the replacement), in order, as one
// at a time gives: the first refused schema step is the error.
Result<void, QuorvelError> set_many_node_attributes_state(GraphState& state, std::span<const NodeAddress> addresses,
                                                          const AttributeMap& attributes, bool replace);
Result<void, QuorvelError> set_many_edge_attributes_state(GraphState& state, std::span<const EdgeAddress> addresses,
                                                          const AttributeMap& attributes, bool replace);
// The names in order, as removing them one at a time does: NodeAttributeNotFound /
// EdgeAttributeNotFound at the first one the entity lacks (a repeat included).
Result<void, QuorvelError> remove_node_attributes_state(GraphState& state, NodeAddress address,
                                                        std::span<const AttributeName> names,
                                                        FoldMemo* memo = nullptr);
Result<void, QuorvelError> remove_edge_attributes_state(GraphState& state, EdgeAddress address,
                                                        std::span<const AttributeName> names,
                                                        FoldMemo* memo = nullptr);
inline Result<void, QuorvelError> remove_node_attribute_state(GraphState& state, NodeAddress address,
                                                              const AttributeName& name) {
  return remove_node_attributes_state(state, address, std::span(&name, 1));
}
inline Result<void, QuorvelError> remove_edge_attribute_state(GraphState& state, EdgeAddress address,
                                                              const AttributeName& name) {
  return remove_edge_attributes_state(state, address, std::span(&name, 1));
}

// Column-level steps shared with the entity writes; no schema step.
void write_attribute_values(AttributeDirectory& directory, std::uint32_t address, const AttributeMap& attributes);
// Gives whether the column held a value there; an emptied leaf is pruned, an
// emptied column stays for the caller's prune_empty_columns.
bool remove_attribute_value(AttributeDirectory& directory, std::uint32_t position, std::uint32_t address);
// Every value of the entity, then the columns left empty.
void remove_attribute_values(AttributeDirectory& directory, std::uint32_t address);

}  // namespace rozodudo
