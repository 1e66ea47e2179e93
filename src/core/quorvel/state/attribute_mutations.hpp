#pragma once
// Writing, replacing and removing the attribute values of one node or edge.
// Each change ends with the schema step over the entity's whole attribute map.
#include <cstdint>

#include "core/quorvel/errors/error.hpp"
#include "core/quorvel/state/graph_state.hpp"
#include "core/result.hpp"

namespace rozodudo {

// Adds or replaces each given value; other values stay.
Result<void, QuorvelError> set_node_attributes_state(GraphState& state, NodeAddress address,
                                                     const AttributeMap& attributes);
Result<void, QuorvelError> set_edge_attributes_state(GraphState& state, EdgeAddress address,
                                                     const AttributeMap& attributes);
// Afterwards the entity holds exactly the given values.
Result<void, QuorvelError> replace_node_attributes_state(GraphState& state, NodeAddress address,
                                                         const AttributeMap& attributes);
Result<void, QuorvelError> replace_edge_attributes_state(GraphState& state, EdgeAddress address,
                                                         const AttributeMap& attributes);
// NodeAttributeNotFound / EdgeAttributeNotFound when the entity lacks the attribute.
Result<void, QuorvelError> remove_node_attribute_state(GraphState& state, NodeAddress address,
                                                       const AttributeName& name);
Result<void, QuorvelError> remove_edge_attribute_state(GraphState& state, EdgeAddress address,
                                                       const AttributeName& name);

// Column-level steps shared with the entity writes; no schema step.
void write_attribute_values(AttributeDirectory& directory, std::uint32_t address, const AttributeMap& attributes);
// Gives whether the column held a value there; an emptied leaf is pruned, an
// emptied column stays for the caller's prune_empty_columns.
bool remove_attribute_value(AttributeDirectory& directory, std::uint32_t position, std::uint32_t address);
// Every value of the entity, then the columns left empty.
void remove_attribute_values(AttributeDirectory& directory, std::uint32_t address);

}  // namespace rozodudo
