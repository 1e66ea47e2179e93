/*
 * Builds the empty state and answers point lookups on an existing one without changing it. A
 * lookup splits the address into a chunk number, which finds the leaf, and a slot within that
 * leaf; a missing leaf means nothing is stored there. Edge indices first pass through the epochs,
 * which map a tag and offset to an address and back. Returned pointers borrow from the state, so
 * they must not outlive the leaf or record they point into.
 */
#include "core/quorvel/state/graph_state.hpp"

#include <atomic>

#include "core/hash/siphash.hpp"

namespace rozodudo {
namespace {

std::atomic<std::uint64_t> version_counter{0};

// Probes every attribute column at the address, so the cost grows with the number of columns, not
// with what the entity holds. An address without values gives an empty map.
AttributeMap attributes_of(const AttributeDirectory& directory, std::uint32_t address) {
  AttributeMap out;
  for (std::uint32_t p = 0; p < directory.attributes.size(); ++p) {
    if (auto value = attribute_value_at(directory, p, address))
      out.emplace(directory.attributes[p].first, value_ref_to_owned(std::move(*value)));
  }
  return out;
}

}  // namespace

// The atomic add returns the old value, so threads drawing stamps at the same time get different
// ones.
std::uint64_t take_version_stamp() { return version_counter.fetch_add(1, std::memory_order_seq_cst); }

GraphState empty_state() {
  GraphState state;
  state.version = take_version_stamp();
  state.schema = Shared<Schema>::make();
  state.groups = empty_group_directory();
  // The keys must be in place before the first insertion, because the hashes depend on them. The
  // group dictionary received its own in empty_group_directory.
  state.node_dictionary.keys = random_sip_keys();
  return state;
}

std::optional<EdgeAddress> edge_address(const GraphState& state, const EdgeIndex& index) {
  const EdgeEpoch* epoch = state.edge_epochs.find_tag(index.tag);
  // Without the bound, an offset could run into the next epoch's addresses. With first address 100
  // and edge_count 5, offset 3 gives 103 and offset 5 gives none.
  if (epoch == nullptr || index.offset >= epoch->edge_count) return std::nullopt;
  const EdgeAddress address{epoch->first_address.value + index.offset};
  // An epoch's range still covers removed edges, so the endpoint leaf has the last word.
  if (!edge_address_present(state, address)) return std::nullopt;
  return address;
}

std::optional<EdgeIndex> edge_index_of(const GraphState& state, EdgeAddress address) {
  const EdgeEpoch* epoch = state.edge_epochs.last_starting_at_or_before(address.value);
  if (epoch == nullptr) return std::nullopt;
  // Cannot wrap, as the epoch found starts at or before the address. Address 103 in an epoch
  // starting at 100 gives offset 3.
  const std::uint32_t offset = address.value - epoch->first_address.value;
  if (offset >= epoch->edge_count || !edge_address_present(state, address)) return std::nullopt;
  return EdgeIndex{epoch->tag, offset};
}

std::optional<IdentifierRef> node_key(const GraphState& state, NodeAddress address) {
  const KeyChunk* leaf = state.node_keys.chunk_at(chunk_number_of(address.value));
  if (leaf == nullptr) return std::nullopt;
  return key_of(*leaf, slot_of(address.value));
}

const EdgeEndpoints* edge_endpoints_of(const GraphState& state, EdgeAddress address) {
  const EndpointChunk* leaf = state.edge_endpoints.chunk_at(chunk_number_of(address.value));
  return leaf != nullptr ? endpoints_at(*leaf, slot_of(address.value)) : nullptr;
}

bool node_address_present(const GraphState& state, NodeAddress address) {
  const KeyChunk* leaf = state.node_keys.chunk_at(chunk_number_of(address.value));
  return leaf != nullptr && presence_contains(leaf->present, slot_of(address.value));
}

bool edge_address_present(const GraphState& state, EdgeAddress address) {
  const EndpointChunk* leaf = state.edge_endpoints.chunk_at(chunk_number_of(address.value));
  return leaf != nullptr && presence_contains(leaf->present, slot_of(address.value));
}

const GroupIndex* group_index_of(const GraphState& state, GroupAddress address) {
  return group_key_at(state.groups, address);
}

AttributeMap node_attributes_of(const GraphState& state, NodeAddress address) {
  return attributes_of(state.node_attributes, address.value);
}

AttributeMap edge_attributes_of(const GraphState& state, EdgeAddress address) {
  return attributes_of(state.edge_attributes, address.value);
}

std::optional<ValueRef> node_attribute_by_name(const GraphState& state, NodeAddress address,
                                               const AttributeName& name) {
  return attribute_value_by_name(state.node_attributes, name, address.value);
}

std::optional<ValueRef> edge_attribute_by_name(const GraphState& state, EdgeAddress address,
                                               const AttributeName& name) {
  return attribute_value_by_name(state.edge_attributes, name, address.value);
}

// One chunk number serves both directions, yet either leaf may be null on its own; the cursor then
// yields no entries.
AdjacencyPair adjacency_pair_at(const GraphState& state, NodeAddress address) {
  const std::uint32_t chunk = chunk_number_of(address.value);
  return AdjacencyPair{{state.adjacency_outgoing.chunk_at(chunk), address.value},
                       {state.adjacency_incoming.chunk_at(chunk), address.value}};
}

}  // namespace rozodudo
