#include "core/quorvel/state/entity_mutations.hpp"

#include <algorithm>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "core/fault.hpp"
#include "core/hash/siphash.hpp"
#include "core/quorvel/state/admission.hpp"
#include "core/quorvel/state/attribute_mutations.hpp"
#include "core/quorvel/state/entity_side.hpp"
#include "core/quorvel/state/lookups.hpp"
#include "core/quorvel/state/membership_writes.hpp"

namespace rozodudo {
namespace {

constexpr const char* kChunkMustExist = "Chunk must exist.";

using GroupAddresses = absl::InlinedVector<GroupAddress, 4>;

// The new entity joins each group and is admitted for it; with no groups it
// counts as ungrouped and is admitted for the ungrouped part.
template <class Side>
Result<void, QuorvelError> place_in_groups(GraphState& state, typename Side::Address address,
                                           const typename Side::Index& key, const AttributeMap& attributes,
                                           std::span<const GroupAddress> groups) {
  for (GroupAddress g : groups) {
    const JoinedGroup joined = join_group<Side>(state, address, g);
    RZ_CHECK(admit_schema(state, key, joined.group_index, attributes, joined.first));
  }
  if (!groups.empty()) return {};
  std::uint64_t& ungrouped = Side::ungrouped_count(state.groups);
  const bool first = ungrouped == 0;
  ++ungrouped;
  return admit_schema(state, key, nullptr, attributes, first);
}

// Both sides of every membership of the entity; the ungrouped count when it had none.
template <class Side>
void leave_all_groups(GraphState& state, typename Side::Address address) {
  const auto held = groups_of<Side>(state, address);
  const GroupAddresses groups(held.begin(), held.end());
  for (GroupAddress g : groups) leave_group<Side>(state, address, g);
  if (groups.empty()) --Side::ungrouped_count(state.groups);
}

void remove_adjacency_entry(ChunkTree<AdjacencyChunk>& tree, NodeAddress node, EdgeAddress edge) {
  const std::uint32_t chunk = chunk_number_of(node.value);
  AdjacencyChunk* leaf = tree.chunk_at_mut(chunk);
  ensure(leaf != nullptr, kChunkMustExist);
  adjacency_remove_edge(*leaf, slot_of(node.value), edge.value);
  if (adjacency_is_empty(*leaf)) tree.prune_empty_path(chunk);
}

void remove_adjacency_cell(ChunkTree<AdjacencyChunk>& tree, NodeAddress node) {
  const std::uint32_t chunk = chunk_number_of(node.value);
  // An empty cell changes nothing, so its shared leaf is not copied.
  const AdjacencyChunk* probe = tree.chunk_at(chunk);
  if (probe == nullptr || spill_entries(*probe, slot_of(node.value)).next() == nullptr) return;
  AdjacencyChunk* leaf = tree.chunk_at_mut(chunk);
  adjacency_remove_cell(*leaf, slot_of(node.value));
  if (adjacency_is_empty(*leaf)) tree.prune_empty_path(chunk);
}

}  // namespace

Result<NodeAddress, QuorvelError> insert_node(GraphState& state, const NodeIndex& key, const AttributeMap& attributes,
                                              std::span<const GroupAddress> groups) {
  const std::uint64_t hash = dictionary_hash(state.node_dictionary, key);
  if (lookup_node(state, IdentifierRef::borrowed(key), hash)) return Err{quorvel_error::NodeAlreadyExists{key}};
  if (state.next_node_address.value == kExhaustedAddress) return Err{quorvel_error::AddressSpaceExhausted{}};
  const NodeAddress address = state.next_node_address;
  ++state.next_node_address.value;

  dictionary_insert(state.node_dictionary, hash, address.value);
  insert_key(state.node_keys.ensure_leaf(chunk_number_of(address.value)), slot_of(address.value), key);
  write_attribute_values(state.node_attributes, address.value, attributes);
  ++state.node_count;
  RZ_CHECK(place_in_groups<NodeSide>(state, address, key, attributes, groups));
  return address;
}

Result<void, QuorvelError> insert_edge(GraphState& state, std::span<const EdgeInsert> edges,
                                       std::span<const GroupAddress> groups) {
  if (edges.empty()) return {};
  // Room for the whole batch, so that no edge address wraps or reaches the end.
  if (edges.size() > std::uint64_t{kExhaustedAddress} - state.next_edge_address.value)
    return Err{quorvel_error::AddressSpaceExhausted{}};
  const auto count = static_cast<std::uint32_t>(edges.size());
  const EdgeEpoch epoch = new_epoch(state.edge_epochs, state.next_edge_address, count);
  state.edge_epochs.push_back(epoch);

  for (std::uint32_t offset = 0; offset < count; ++offset) {
    const EdgeInsert& edge = edges[offset];
    const EdgeAddress address = state.next_edge_address;
    ++state.next_edge_address.value;
    const std::uint32_t chunk = chunk_number_of(address.value);

    set_endpoints(state.edge_endpoints.ensure_leaf(chunk), slot_of(address.value), edge.source, edge.target);
    adjacency_insert(state.adjacency_outgoing.ensure_leaf(chunk_number_of(edge.source.value)),
                     slot_of(edge.source.value), edge.target.value, address.value);
    adjacency_insert(state.adjacency_incoming.ensure_leaf(chunk_number_of(edge.target.value)),
                     slot_of(edge.target.value), edge.source.value, address.value);
    write_attribute_values(state.edge_attributes, address.value, *edge.attributes);
    ++state.edge_count;
    RZ_CHECK(place_in_groups<EdgeSide>(state, address, EdgeIndex{epoch.tag, offset}, *edge.attributes, groups));
  }
  return {};
}

void remove_edge(GraphState& state, EdgeAddress address) {
  const EdgeEndpoints* found = edge_endpoints_of(state, address);
  ensure(found != nullptr, kEdgeMustExist);
  const EdgeEndpoints endpoints = *found;
  remove_adjacency_entry(state.adjacency_outgoing, endpoints.source_address, address);
  remove_adjacency_entry(state.adjacency_incoming, endpoints.target_address, address);
  leave_all_groups<EdgeSide>(state, address);
  remove_attribute_values(state.edge_attributes, address.value);

  const std::uint32_t chunk = chunk_number_of(address.value);
  EndpointChunk* leaf = state.edge_endpoints.chunk_at_mut(chunk);
  ensure(leaf != nullptr, kChunkMustExist);
  remove_endpoints(*leaf, slot_of(address.value));
  if (presence_is_empty(leaf->present)) state.edge_endpoints.prune_empty_path(chunk);
  --state.edge_count;
}

void remove_node(GraphState& state, NodeAddress address) {
  // Hashed now: the key's text borrows a leaf that the removals below may copy.
  const std::uint64_t hash = dictionary_hash(state.node_dictionary, node_index_at(state, address));

  // Each incident edge once, a self-loop too (it stands in both cells).
  std::vector<std::uint32_t> incident;
  const AdjacencyPair cells = adjacency_pair_at(state, address);
  for (const AdjacencyEntry& entry : cells.outgoing.range()) incident.push_back(entry.edge_address);
  for (const AdjacencyEntry& entry : cells.incoming.range()) incident.push_back(entry.edge_address);
  std::sort(incident.begin(), incident.end());
  incident.erase(std::unique(incident.begin(), incident.end()), incident.end());
  for (std::uint32_t edge : incident) remove_edge(state, EdgeAddress{edge});

  leave_all_groups<NodeSide>(state, address);
  dictionary_remove(state.node_dictionary, hash, address.value);

  const std::uint32_t chunk = chunk_number_of(address.value);
  KeyChunk* keys = state.node_keys.chunk_at_mut(chunk);
  ensure(keys != nullptr, kChunkMustExist);
  remove_key(*keys, slot_of(address.value));
  if (presence_is_empty(keys->present)) state.node_keys.prune_empty_path(chunk);

  remove_attribute_values(state.node_attributes, address.value);
  remove_adjacency_cell(state.adjacency_outgoing, address);
  remove_adjacency_cell(state.adjacency_incoming, address);
  --state.node_count;
}

void clear_state(GraphState& state) {
  Shared<Schema> schema = std::move(state.schema);
  const std::uint64_t version = state.version;
  state = GraphState{};
  state.schema = std::move(schema);
  state.version = version;
  state.groups = empty_group_directory();
  state.node_dictionary.keys = random_sip_keys();
}

}  // namespace rozodudo
