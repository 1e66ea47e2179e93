#include "core/quorvel/load_check.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "core/hash/siphash.hpp"
#include "core/quorvel/state/chunk_tree_iter.hpp"
#include "core/quorvel/state/state_view.hpp"
#include "core/quorvel/stored_shape.hpp"

namespace rozodudo {
namespace {

const PresenceBitmap kNoSlots{};

// The present slots of an entity column (node keys or edge endpoints) in one chunk.
template <class Leaf>
const PresenceBitmap& present_at(const ChunkTree<Leaf>& entities, std::uint32_t chunk_number) {
  const Leaf* leaf = entities.chunk_at(chunk_number);
  return leaf != nullptr ? leaf->present : kNoSlots;
}

using KeySet = absl::flat_hash_set<IdentifierRef, IdentifierHash, IdentifierEq>;

// The walks run after the shape check, so every read below stays in bounds.
class ConsistencyCheck {
 public:
  explicit ConsistencyCheck(const GraphState& state) : s_(state) {}

  bool run() {
    return edges() && nodes() &&
           memberships(s_.node_memberships, s_.node_keys, &GroupRecord::node_members, node_memberships_) &&
           memberships(s_.edge_memberships, s_.edge_endpoints, &GroupRecord::edge_members, edge_memberships_) &&
           groups() && adjacency(s_.adjacency_outgoing, true) && adjacency(s_.adjacency_incoming, false) &&
           cells_of_present(s_.node_attributes, s_.node_keys) &&
           cells_of_present(s_.edge_attributes, s_.edge_endpoints);
  }

 private:
  // Each edge lies inside an epoch and below the counter, and joins present nodes.
  bool edges() {
    for (const auto& item : edges_iter(s_)) {
      const EdgeAddress address{item.address};
      if (address.value >= s_.next_edge_address.value || !edge_index_of(s_, address)) return false;
      const EdgeEndpoints& endpoints = *item.cell.endpoints;
      if (!node_address_present(s_, endpoints.source_address) || !node_address_present(s_, endpoints.target_address))
        return false;
      ++edges_;
    }
    // Epochs are ordered and disjoint, so the last one ends highest; a stale
    // edge index must never resolve to an edge added later.
    const EdgeEpochs& epochs = s_.edge_epochs;
    if (epochs.empty()) return true;
    const EdgeEpoch& last = epochs[epochs.size() - 1];
    return std::uint64_t{last.first_address.value} + last.edge_count <= s_.next_edge_address.value;
  }

  bool nodes() {
    KeySet seen;
    for (const auto& item : nodes_iter(s_)) {
      if (item.address >= s_.next_node_address.value || !seen.insert(item.cell.key).second) return false;
    }
    return true;
  }

  // Every cell belongs to a present entity, and every group it names has a
  // record that holds the entity as a member.
  template <class Leaf>
  bool memberships(const ChunkTree<MembershipChunk>& tree, const ChunkTree<Leaf>& entities,
                   GroupMembers GroupRecord::*side, std::uint64_t& entries) {
    for (const auto& leaf : chunk_tree_leaves(tree)) {
      if (!presence_subset(leaf.leaf->present, present_at(entities, leaf.chunk_number))) return false;
      for (const MembershipCell& cell : membership_chunk_cells(*leaf.leaf)) {
        const std::uint32_t address = address_of(leaf.chunk_number, cell.slot);
        for (GroupAddress group : cell.memberships->groups()) {
          const Shared<GroupRecord>* record = group_at(s_.groups, group);
          if (record == nullptr || !has_member((**record).*side, address)) return false;
          ++entries;
        }
      }
    }
    return true;
  }

  template <class Leaf>
  static bool members_present(const GroupMembers& members, const ChunkTree<Leaf>& entities, std::uint64_t& bits) {
    for (const auto& leaf : chunk_tree_leaves(members.members)) {
      if (!presence_subset(*leaf.leaf, present_at(entities, leaf.chunk_number))) return false;
      bits += presence_count(*leaf.leaf);
    }
    return true;
  }

  // Members are present entities; as many member bits as membership entries,
  // each of which has its bit, so the two sides mirror each other exactly.
  bool groups() {
    KeySet seen;
    std::uint64_t node_bits = 0;
    std::uint64_t edge_bits = 0;
    for (const auto& item : groups_iter(s_.groups)) {
      const GroupRecord& record = **item.cell.record;
      if (item.address >= s_.groups.next_group_address.value) return false;
      if (!seen.insert(IdentifierRef::borrowed(record.group_index)).second) return false;
      if (!members_present(record.node_members, s_.node_keys, node_bits)) return false;
      if (!members_present(record.edge_members, s_.edge_endpoints, edge_bits)) return false;
    }
    return node_bits == node_memberships_ && edge_bits == edge_memberships_;
  }

  // Each entry names an edge with this node at its end and the neighbour at the
  // other; one entry per edge in each direction.
  bool adjacency(const ChunkTree<AdjacencyChunk>& tree, bool outgoing) {
    std::uint64_t entries = 0;
    for (const auto& leaf : chunk_tree_leaves(tree)) {
      for (unsigned slot = 0; slot < 256; ++slot) {
        const std::uint32_t node = address_of(leaf.chunk_number, static_cast<Slot>(slot));
        for (const AdjacencyEntry& entry : adjacency_entries(*leaf.leaf, static_cast<Slot>(slot))) {
          const EdgeEndpoints* endpoints = edge_endpoints_of(s_, EdgeAddress{entry.edge_address});
          if (endpoints == nullptr) return false;
          const NodeAddress here = outgoing ? endpoints->source_address : endpoints->target_address;
          const NodeAddress there = outgoing ? endpoints->target_address : endpoints->source_address;
          if (here.value != node || there.value != entry.neighbor_address) return false;
          ++entries;
        }
      }
    }
    return entries == edges_;
  }

  // A value at an address without an entity would surface on the entity that
  // takes the address, or in a column scan that cannot name its owner.
  template <class Leaf>
  static bool cells_of_present(const AttributeDirectory& directory, const ChunkTree<Leaf>& entities) {
    for (const auto& [name, column] : directory.attributes)
      for (const auto& leaf : chunk_tree_leaves(column))
        if (!presence_subset(leaf.leaf->present(), present_at(entities, leaf.chunk_number))) return false;
    return true;
  }

  const GraphState& s_;
  std::uint64_t edges_ = 0;
  std::uint64_t node_memberships_ = 0;
  std::uint64_t edge_memberships_ = 0;
};

}  // namespace

bool check_consistency(const GraphState& state) {
  return stored_shape_sound(state) && ConsistencyCheck(state).run();
}

// Pairs are collected first and inserted in walk order. No list is sized by a
// stored count: those are not checked and may be anything.
void rebuild_dictionaries(GraphState& state) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs;
  for (const auto& item : nodes_iter(state))
    pairs.emplace_back(dictionary_hash(state.node_dictionary, item.cell.key), item.address);
  for (const auto& [hash, address] : pairs) dictionary_insert(state.node_dictionary, hash, address);
  rebuild_group_dictionary(state.groups);
}

void rebuild_group_dictionary(GroupDirectory& directory) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs;
  for (const auto& item : groups_iter(directory))
    pairs.emplace_back(dictionary_hash(directory.dictionary, (*item.cell.record)->group_index), item.address);
  for (const auto& [hash, address] : pairs) dictionary_insert(directory.dictionary, hash, address);
}

bool complete_loaded_state(GraphState& state) {
  state.node_dictionary = Dictionary{random_sip_keys(), {}};
  state.groups.dictionary = Dictionary{random_sip_keys(), {}};
  state.version = take_version_stamp();
  if (!check_consistency(state)) return false;
  rebuild_dictionaries(state);
  return true;
}

}  // namespace rozodudo
