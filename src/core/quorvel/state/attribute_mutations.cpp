#include "core/quorvel/state/attribute_mutations.hpp"

#include "core/fault.hpp"
#include "core/quorvel/state/admission.hpp"
#include "core/quorvel/state/entity_side.hpp"
#include "core/quorvel/state/lookups.hpp"

namespace rozodudo {
namespace {

Result<void, QuorvelError> admit_whole(GraphState& state, NodeAddress address, FoldMemo* memo) {
  return admit_node_in_groups(state, address, node_attributes_of(state, address), memo);
}

Result<void, QuorvelError> admit_whole(GraphState& state, EdgeAddress address, FoldMemo* memo) {
  return admit_edge_in_groups(state, address, edge_attributes_of(state, address), memo);
}

QuorvelError attribute_not_found(const GraphState& state, NodeAddress address, const AttributeName& name) {
  return quorvel_error::NodeAttributeNotFound{key_into_owned(node_index_at(state, address)), name};
}

QuorvelError attribute_not_found(const GraphState& state, EdgeAddress address, const AttributeName& name) {
  auto index = edge_index_of(state, address);
  ensure(index.has_value(), kEdgeInEpoch);
  return quorvel_error::EdgeAttributeNotFound{*index, name};
}

template <class Side>
Result<void, QuorvelError> set_attributes(GraphState& state, typename Side::Address address,
                                          const AttributeMap& attributes, FoldMemo* memo) {
  write_attribute_values(Side::attributes(state), address.value, attributes);
  return admit_whole(state, address, memo);
}

template <class Side>
Result<void, QuorvelError> replace_attributes(GraphState& state, typename Side::Address address,
                                              const AttributeMap& attributes, FoldMemo* memo) {
  AttributeDirectory& directory = Side::attributes(state);
  // Positions stay valid while removing: columns only go in the prune after.
  for (std::uint32_t p : positions_not_in(directory, attributes)) remove_attribute_value(directory, p, address.value);
  prune_empty_columns(directory);
  write_attribute_values(directory, address.value, attributes);
  return admit_whole(state, address, memo);
}

// Emptied columns go in one prune at the end, so positions stay valid. An
// Inferred schema takes one step over what is left: stepping after each removal
// leaves the same schema, since the entity's values are folded in already and the
// entries it lacks become optional either way. A Provided one is checked after
// each removal, so that a refusal names the step that makes it.
template <class Side>
Result<void, QuorvelError> remove_attributes(GraphState& state, typename Side::Address address,
                                             std::span<const AttributeName> names, FoldMemo* memo) {
  AttributeDirectory& directory = Side::attributes(state);
  const bool each = state.schema->schema_type == SchemaType::Provided;
  bool emptied = false;
  for (const AttributeName& name : names) {
    const AttributePosition at = attribute_position(directory, name);
    if (!at.found || !remove_attribute_value(directory, at.position, address.value))
      return Err{attribute_not_found(state, address, name)};
    emptied = emptied || directory.attributes[at.position].second.empty();
    if (each) RZ_CHECK(admit_whole(state, address, memo));
  }
  if (emptied) prune_empty_columns(directory);
  if (each || names.empty()) return {};
  return admit_whole(state, address, memo);
}

}  // namespace

void write_attribute_values(AttributeDirectory& directory, std::uint32_t address, const AttributeMap& attributes) {
  add_attribute_columns_of(directory, [&](auto&& f) { f(attributes); });
  for (const auto& [name, value] : attributes) attribute_directory_set(directory, name, address, value);
}

bool remove_attribute_value(AttributeDirectory& directory, std::uint32_t position, std::uint32_t address) {
  AttributeColumn& column = directory.attributes[position].second;
  const std::uint32_t chunk = chunk_number_of(address);
  // Probe first: a column without the value must not copy its leaf.
  const AttributeChunk* probe = column.chunk_at(chunk);
  if (probe == nullptr || !presence_contains(probe->present(), slot_of(address))) return false;
  AttributeChunk* leaf = column.chunk_at_mut(chunk);
  attribute_chunk_remove(*leaf, slot_of(address));
  if (attribute_chunk_is_empty(*leaf)) column.prune_empty_path(chunk);
  return true;
}

void remove_attribute_values(AttributeDirectory& directory, std::uint32_t address) {
  bool emptied = false;
  for (std::uint32_t p = 0; p < directory.attributes.size(); ++p)
    if (remove_attribute_value(directory, p, address)) emptied |= directory.attributes[p].second.empty();
  if (emptied) prune_empty_columns(directory);
}

Result<void, QuorvelError> set_node_attributes_state(GraphState& state, NodeAddress address,
                                                     const AttributeMap& attributes, FoldMemo* memo) {
  return set_attributes<NodeSide>(state, address, attributes, memo);
}

Result<void, QuorvelError> set_edge_attributes_state(GraphState& state, EdgeAddress address,
                                                     const AttributeMap& attributes, FoldMemo* memo) {
  return set_attributes<EdgeSide>(state, address, attributes, memo);
}

Result<void, QuorvelError> replace_node_attributes_state(GraphState& state, NodeAddress address,
                                                         const AttributeMap& attributes, FoldMemo* memo) {
  return replace_attributes<NodeSide>(state, address, attributes, memo);
}

Result<void, QuorvelError> replace_edge_attributes_state(GraphState& state, EdgeAddress address,
                                                         const AttributeMap& attributes, FoldMemo* memo) {
  return replace_attributes<EdgeSide>(state, address, attributes, memo);
}

Result<void, QuorvelError> remove_node_attributes_state(GraphState& state, NodeAddress address,
                                                        std::span<const AttributeName> names, FoldMemo* memo) {
  return remove_attributes<NodeSide>(state, address, names, memo);
}

Result<void, QuorvelError> remove_edge_attributes_state(GraphState& state, EdgeAddress address,
                                                        std::span<const AttributeName> names, FoldMemo* memo) {
  return remove_attributes<EdgeSide>(state, address, names, memo);
}

}  // namespace rozodudo
