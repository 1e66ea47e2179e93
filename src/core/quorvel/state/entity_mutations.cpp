#include "core/quorvel/state/entity_mutations.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "core/fault.hpp"
#include "core/hash/siphash.hpp"
#include "core/quorvel/state/admission.hpp"
#include "core/quorvel/state/attribute_mutations.hpp"
#include "core/quorvel/state/attribute_writer.hpp"
#include "core/quorvel/state/entity_side.hpp"
#include "core/quorvel/state/lookups.hpp"
#include "core/quorvel/state/membership_writes.hpp"

namespace rozodudo {
namespace {

constexpr const char* kChunkMustExist = "Chunk must exist.";

using GroupAddresses = absl::InlinedVector<GroupAddress, 4>;

// The new entity joins each group and is admitted for it; with no groups it
// counts as ungrouped and is admitted for the ungrouped part. `admit` false
// skips the schema step, for an entity whose step is known to pass unchanged.
template <class Side>
Result<void, QuorvelError> place_in_groups(GraphState& state, typename Side::Address address,
                                           const typename Side::Index& key, const AttributeMap& attributes,
                                           std::span<const GroupAddress> groups, FoldMemo& memo,
                                           bool admit = true) {
  for (GroupAddress g : groups) {
    const JoinedGroup joined = join_group<Side>(state, address, g);
    if (admit) RZ_CHECK(admit_schema(state, key, joined.group_index, attributes, joined.first, &memo));
  }
  if (!groups.empty()) return {};
  std::uint64_t& ungrouped = Side::ungrouped_count(state.groups);
  const bool first = ungrouped == 0;
  ++ungrouped;
  if (!admit) return {};
  return admit_schema(state, key, nullptr, attributes, first, &memo);
}

// The leaf a run of writes to consecutive addresses keeps reaching.
template <class Leaf>
class LeafAtHand {
 public:
  Leaf& at(ChunkTree<Leaf>& tree, std::uint32_t chunk) {
    if (chunk != chunk_ || leaf_ == nullptr) {
      leaf_ = &tree.ensure_leaf(chunk);
      chunk_ = chunk;
    }
    return *leaf_;
  }

 private:
  std::uint32_t chunk_ = 0;
  Leaf* leaf_ = nullptr;
};

// The writes of a run of node inserts into one state.
struct NodeRun {
  explicit NodeRun(GraphState& state) : attributes(state.node_attributes) {}
  AttributeWriter attributes;
  LeafAtHand<KeyChunk> keys;
  FoldMemo schema;
  bool admitted_before = false;
};

// `hash` is the key's dictionary hash; `may_exist` false when the caller knows
// that no address is listed under it.
Result<NodeAddress, QuorvelError> insert_in_run(GraphState& state, NodeRun& run, const NodeIndex& key,
                                                const AttributeMap& attributes, std::span<const GroupAddress> groups,
                                                std::uint64_t hash, bool may_exist) {
  if (may_exist && lookup_node(state, IdentifierRef::borrowed(key), hash))
    return Err{quorvel_error::NodeAlreadyExists{key}};
  if (state.next_node_address.value == kExhaustedAddress) return Err{quorvel_error::AddressSpaceExhausted{}};
  const NodeAddress address = state.next_node_address;
  ++state.next_node_address.value;

  // The probe walked the same path before, so this walk reads cached nodes.
  dictionary_insert_fresh(state.node_dictionary, hash, address.value);
  insert_key(run.keys.at(state.node_keys, chunk_number_of(address.value)), slot_of(address.value), key);
  run.attributes.write(address.value, attributes);
  ++state.node_count;
  const bool admit = !(run.admitted_before && run.attributes.same_shape_as_before());
  RZ_CHECK(place_in_groups<NodeSide>(state, address, key, attributes, groups, run.schema, admit));
  run.admitted_before = true;
  return address;
}

// Pairs of a batch for one adjacency direction: (node, neighbour, edge).
struct Incidence {
  std::uint32_t node;
  AdjacencyEntry entry;
};

// Stable sort by node address, 11 bits a pass, as many passes as the largest address needs.
void sort_by_node(std::vector<Incidence>& items, std::uint32_t max_node) {
  // A few pairs (a single add_edge) would spend their time clearing the buckets;
  // an insertion sort is stable and needs no buffer.
  if (items.size() < 64) {
    for (std::size_t i = 1; i < items.size(); ++i) {
      const Incidence item = items[i];
      std::size_t j = i;
      for (; j > 0 && items[j - 1].node > item.node; --j) items[j] = items[j - 1];
      items[j] = item;
    }
    return;
  }
  constexpr unsigned kBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  std::vector<Incidence> scratch(items.size());
  std::vector<std::uint32_t> counts(kBuckets);
  for (unsigned shift = 0; shift < 32 && (max_node >> shift) != 0; shift += kBits) {
    std::fill(counts.begin(), counts.end(), 0);
    for (const Incidence& item : items) ++counts[(item.node >> shift) & (kBuckets - 1)];
    std::uint32_t sum = 0;
    for (std::uint32_t& c : counts) sum += std::exchange(c, sum);
    for (const Incidence& item : items) scratch[counts[(item.node >> shift) & (kBuckets - 1)]++] = item;
    items.swap(scratch);
  }
}

// Below this many pairs a leaf that no other state holds takes them in place.
constexpr std::size_t kInPlaceAdditions = 4;

// One direction of a batch's adjacency: each touched leaf is rebuilt once with
// all of its new pairs, instead of shifting its entries once per pair.
void add_adjacency(ChunkTree<AdjacencyChunk>& tree, std::span<const EdgeInsert> edges, std::uint32_t first_edge,
                   bool outgoing) {
  std::vector<Incidence> items(edges.size());
  std::uint32_t max_node = 0;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const std::uint32_t source = edges[i].source.value;
    const std::uint32_t target = edges[i].target.value;
    const std::uint32_t edge = first_edge + static_cast<std::uint32_t>(i);
    items[i] = outgoing ? Incidence{source, {target, edge}} : Incidence{target, {source, edge}};
    max_node = std::max(max_node, items[i].node);
  }
  sort_by_node(items, max_node);
  std::vector<AdjacencyAddition> additions;
  for (std::size_t at = 0; at < items.size();) {
    const std::uint32_t chunk = chunk_number_of(items[at].node);
    additions.clear();
    for (; at < items.size() && chunk_number_of(items[at].node) == chunk; ++at)
      additions.push_back(AdjacencyAddition{slot_of(items[at].node), items[at].entry});
    ChunkNode<AdjacencyChunk>& slot = tree.leaf_slot(chunk);
    if (slot && slot.use_count() == 1 && additions.size() < kInPlaceAdditions) {
      for (const AdjacencyAddition& a : additions)
        adjacency_insert(slot.chunk_mut(), a.cell, a.entry.neighbor_address, a.entry.edge_address);
      continue;
    }
    AdjacencyChunk rebuilt = adjacency_with(slot ? &slot.as_chunk() : nullptr, additions);
    slot = ChunkNode<AdjacencyChunk>::chunk(Shared<AdjacencyChunk>::make(std::move(rebuilt)));
  }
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
  NodeRun run(state);
  return insert_in_run(state, run, key, attributes, groups, dictionary_hash(state.node_dictionary, key), true);
}

Result<void, QuorvelError> insert_nodes(GraphState& state, std::span<const NodeEntry> nodes,
                                        std::span<const GroupAddress> groups) {
  add_attribute_columns_of(state.node_attributes, [&](auto&& f) {
    for (const NodeEntry& node : nodes) f(node.attributes);
  });
  NodeRun run(state);
  // Each group of keys is probed together first, so that the trie walks overlap
  // their misses. A key whose hash had no bucket then, and that no earlier key
  // of the group shares, is new: its insert skips the probe.
  constexpr std::size_t kGroup = 16;
  std::uint64_t hashes[kGroup];
  std::span<const std::uint32_t> buckets[kGroup];
  for (std::size_t base = 0; base < nodes.size(); base += kGroup) {
    const std::size_t count = std::min(kGroup, nodes.size() - base);
    for (std::size_t i = 0; i < count; ++i) hashes[i] = dictionary_hash(state.node_dictionary, nodes[base + i].index);
    dictionary_buckets(state.node_dictionary, std::span(hashes, count), std::span(buckets, count));
    bool may_exist[kGroup];
    // Read now: the inserts below may move the nodes the buckets point into.
    for (std::size_t i = 0; i < count; ++i) {
      may_exist[i] = !buckets[i].empty();
      for (std::size_t j = 0; j < i; ++j) may_exist[i] = may_exist[i] || hashes[j] == hashes[i];
    }
    for (std::size_t i = 0; i < count; ++i) {
      const NodeEntry& node = nodes[base + i];
      RZ_CHECK(insert_in_run(state, run, node.index, node.attributes, groups, hashes[i], may_exist[i]));
    }
  }
  return {};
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

  // Adjacency first, for the whole batch; nothing below reads it, and a refusal
  // drops the copy anyway.
  add_adjacency(state.adjacency_outgoing, edges, state.next_edge_address.value, true);
  add_adjacency(state.adjacency_incoming, edges, state.next_edge_address.value, false);

  add_attribute_columns_of(state.edge_attributes, [&](auto&& f) {
    for (const EdgeInsert& edge : edges) f(*edge.attributes);
  });
  AttributeWriter attributes(state.edge_attributes);
  LeafAtHand<EndpointChunk> endpoints;
  FoldMemo schema;
  for (std::uint32_t offset = 0; offset < count; ++offset) {
    const EdgeInsert& edge = edges[offset];
    const EdgeAddress address = state.next_edge_address;
    ++state.next_edge_address.value;
    set_endpoints(endpoints.at(state.edge_endpoints, chunk_number_of(address.value)), slot_of(address.value),
                  edge.source, edge.target);
    attributes.write(address.value, *edge.attributes);
    ++state.edge_count;
    const bool admit = !(offset > 0 && attributes.same_shape_as_before());
    RZ_CHECK(place_in_groups<EdgeSide>(state, address, EdgeIndex{epoch.tag, offset}, *edge.attributes, groups, schema,
                                             admit));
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
