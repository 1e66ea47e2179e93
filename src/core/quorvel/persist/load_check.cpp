#include "core/quorvel/persist/load_check.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hash_table.hpp"
#include <tbb/blocked_range.h>

#include "core/hash/siphash.hpp"
#include "core/loops.hpp"
#include "core/quorvel/state/chunk_tree_iter.hpp"
#include "core/quorvel/state/dictionary_fill.hpp"
#include "core/quorvel/state/state_view.hpp"
#include "core/quorvel/persist/stored_shape.hpp"

namespace rozodudo {
namespace {

const PresenceBitmap kNoSlots{};

// The present slots of an entity column (node keys or edge endpoints) in one chunk.
template <class Leaf>
const PresenceBitmap& present_at(const ChunkTree<Leaf>& entities, std::uint32_t chunk_number) {
  const Leaf* leaf = entities.chunk_at(chunk_number);
  return leaf != nullptr ? leaf->present : kNoSlots;
}

using KeySet = HashSet<IdentifierRef, IdentifierHash, IdentifierEq>;

// The presence words and dense cells of every leaf of a tree, copied out by
// chunk number for the check's many random lookups: one compact table instead
// of a descent and a leaf header scattered in memory per lookup. A dense tree
// gets a direct table (its size follows from the leaves), a sparse one a map,
// since a stored tree may place a lone leaf far out.
template <class Cell>
class CellTable {
 public:
  template <class Leaf, class CellsOf>
  CellTable(const ChunkTree<Leaf>& tree, CellsOf cells_of) {
    std::size_t leaves = 0;
    std::uint32_t top = 0;
    for (const auto& leaf : chunk_tree_leaves(tree)) {
      ++leaves;
      top = std::max(top, leaf.chunk_number);
    }
    const bool dense = top <= 4 * leaves + 64;
    if (dense) dense_.resize(leaves == 0 ? 0 : std::size_t{top} + 1);
    for (const auto& leaf : chunk_tree_leaves(tree)) {
      const Row row{leaf.leaf->present, cells_of(*leaf.leaf)};
      if (dense) dense_[leaf.chunk_number] = row;
      else sparse_.emplace(leaf.chunk_number, row);
    }
  }

  // The cell of a present address, null otherwise.
  const Cell* at(std::uint32_t address) const {
    const Row* row = row_of(chunk_number_of(address));
    if (row == nullptr || !presence_contains(row->present, slot_of(address))) return nullptr;
    return row->cells + presence_rank(row->present, slot_of(address));
  }

 private:
  struct Row {
    PresenceBitmap present;
    const Cell* cells = nullptr;
  };
  const Row* row_of(std::uint32_t chunk_number) const {
    if (!sparse_.empty()) {
      auto found = sparse_.find(chunk_number);
      return found != sparse_.end() ? &found->second : nullptr;
    }
    return chunk_number < dense_.size() ? &dense_[chunk_number] : nullptr;
  }

  std::vector<Row> dense_;
  HashMap<std::uint32_t, Row> sparse_;
};

inline constexpr std::size_t kFetchAhead = 16;
inline constexpr std::size_t kLeavesPerTask = 64;

// The walks run after the shape check, so every read below stays in bounds.
class ConsistencyCheck {
 public:
  explicit ConsistencyCheck(const GraphState& state)
      : s_(state),
        keys_(state.node_keys, [](const KeyChunk& leaf) { return leaf.packed_keys.data(); }),
        endpoints_(state.edge_endpoints, [](const EndpointChunk& leaf) { return leaf.cells.data(); }) {}

  // The walks only read, so they run beside each other (the adjacency walks,
  // the longest, split by leaves) and the counts are compared at the end.
  bool run() {
    bool edges_sound = false, nodes_sound = false, groups_sound = false, cells_sound = false;
    bool outgoing = false, incoming = false;
    std::uint64_t outgoing_entries = 0, incoming_entries = 0;
    loops::parallel_invoke(
        [&] { edges_sound = edges(); }, [&] { nodes_sound = nodes(); },
        [&] {
          groups_sound =
              memberships(s_.node_memberships, s_.node_keys, &GroupRecord::node_members, node_memberships_) &&
              memberships(s_.edge_memberships, s_.edge_endpoints, &GroupRecord::edge_members, edge_memberships_) &&
              groups();
        },
        [&] {
          cells_sound = cells_of_present(s_.node_attributes, s_.node_keys) &&
                        cells_of_present(s_.edge_attributes, s_.edge_endpoints);
        },
        [&] { outgoing = adjacency(s_.adjacency_outgoing, true, outgoing_entries); },
        [&] { incoming = adjacency(s_.adjacency_incoming, false, incoming_entries); });
    return edges_sound && nodes_sound && groups_sound && cells_sound && outgoing && incoming &&
           outgoing_entries == edges_ && incoming_entries == edges_;
  }

 private:
  // Each edge lies inside an epoch and below the counter, and joins present
  // nodes. Edges come in ascending address order and the epochs are ordered
  // and disjoint, so one cursor walks the epochs alongside: it is moved to
  // the first edge of every leaf first, and the leaves are then checked on
  // worker threads, each from its own place of the cursor.
  bool edges() {
    const EdgeEpochs& epochs = s_.edge_epochs;
    std::vector<ChunkEntry<EndpointChunk>> leaves;
    std::vector<std::size_t> first_epoch;
    std::size_t epoch = 0;
    for (const auto& leaf : chunk_tree_leaves(s_.edge_endpoints)) {
      const PresenceBitmap& present = leaf.leaf->present;
      if (presence_is_empty(present)) continue;
      if (epochs.empty()) return false;
      unsigned word = 0;
      while (present.words[word] == 0) ++word;
      const std::uint32_t first =
          address_of(leaf.chunk_number, static_cast<Slot>(64 * word + __builtin_ctzll(present.words[word])));
      while (epoch + 1 < epochs.size() && epochs[epoch + 1].first_address.value <= first) ++epoch;
      leaves.push_back(leaf);
      first_epoch.push_back(epoch);
    }
    std::atomic<bool> sound = true;
    std::atomic<std::uint64_t> counted = 0;
    loops::parallel_for(tbb::blocked_range<std::size_t>(0, leaves.size(), kLeavesPerTask),
                        [&](const tbb::blocked_range<std::size_t>& range) {
                          std::uint64_t here = 0;
                          for (std::size_t i = range.begin(); i < range.end() && sound.load(std::memory_order_relaxed); ++i) {
                            if (!edge_leaf(leaves[i], first_epoch[i], here)) sound = false;
                          }
                          counted += here;
                        });
    if (!sound) return false;
    edges_ = counted;
    // The last epoch ends highest; a stale edge index must never resolve to an
    // edge added later.
    if (epochs.empty()) return true;
    const EdgeEpoch& last = epochs[epochs.size() - 1];
    return std::uint64_t{last.first_address.value} + last.edge_count <= s_.next_edge_address.value;
  }

  bool edge_leaf(const ChunkEntry<EndpointChunk>& leaf, std::size_t epoch, std::uint64_t& edges) const {
    const EdgeEpochs& epochs = s_.edge_epochs;
    const EndpointChunk& chunk = *leaf.leaf;
    std::size_t rank = 0;
    for (unsigned word = 0; word < 4; ++word) {
      for (std::uint64_t bits = chunk.present.words[word]; bits != 0; bits &= bits - 1, ++rank) {
        const std::uint32_t address =
            address_of(leaf.chunk_number, static_cast<Slot>(64 * word + __builtin_ctzll(bits)));
        if (address >= s_.next_edge_address.value) return false;
        while (epoch + 1 < epochs.size() && epochs[epoch + 1].first_address.value <= address) ++epoch;
        const EdgeEpoch& run = epochs[epoch];
        if (address < run.first_address.value || address - run.first_address.value >= run.edge_count) return false;
        const EdgeEndpoints& endpoints = chunk.cells[rank];
        if (!node_present(endpoints.source_address) || !node_present(endpoints.target_address)) return false;
        ++edges;
      }
    }
    return true;
  }

  // Integer and text keys never equal each other, so each kind is checked
  // apart: sorted on worker threads, a repeat stands next to its twin.
  bool nodes() {
    std::vector<std::int64_t> integers;
    std::vector<std::string_view> texts;
    for (const auto& item : nodes_iter(s_)) {
      if (item.address >= s_.next_node_address.value) return false;
      const IdentifierRef& key = item.cell.key;
      if (key.is_int()) {
        integers.push_back(key.as_int());
      } else {
        texts.push_back(key.text());
      }
    }
    loops::parallel_invoke([&] { loops::parallel_sort(integers.begin(), integers.end()); },
                           [&] { loops::parallel_sort(texts.begin(), texts.end()); });
    return std::adjacent_find(integers.begin(), integers.end()) == integers.end() &&
           std::adjacent_find(texts.begin(), texts.end()) == texts.end();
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
  // other; one entry per edge in each direction (the caller compares counts).
  // Leaves are checked on worker threads; a leaf's entries are gathered first
  // so that the endpoint cells can be fetched well ahead of their check.
  bool adjacency(const ChunkTree<AdjacencyChunk>& tree, bool outgoing, std::uint64_t& entries) const {
    std::vector<ChunkEntry<AdjacencyChunk>> leaves;
    for (const auto& leaf : chunk_tree_leaves(tree)) leaves.push_back(leaf);
    std::atomic<bool> sound = true;
    std::atomic<std::uint64_t> counted = 0;
    loops::parallel_for(tbb::blocked_range<std::size_t>(0, leaves.size(), kLeavesPerTask),
                        [&](const tbb::blocked_range<std::size_t>& range) {
                          std::vector<std::pair<std::uint32_t, AdjacencyEntry>> pending;
                          std::uint64_t here = 0;
                          for (std::size_t i = range.begin(); i < range.end() && sound.load(std::memory_order_relaxed); ++i) {
                            if (!adjacency_leaf(leaves[i], outgoing, pending)) sound = false;
                            here += pending.size();
                          }
                          counted += here;
                        });
    entries = counted;
    return sound;
  }

  bool adjacency_leaf(const ChunkEntry<AdjacencyChunk>& leaf, bool outgoing,
                      std::vector<std::pair<std::uint32_t, AdjacencyEntry>>& pending) const {
    pending.clear();
    for (unsigned slot = 0; slot < 256; ++slot) {
      const std::uint32_t node = address_of(leaf.chunk_number, static_cast<Slot>(slot));
      for (const AdjacencyEntry& entry : adjacency_entries(*leaf.leaf, static_cast<Slot>(slot)))
        pending.emplace_back(node, entry);
    }
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (i + kFetchAhead < pending.size()) fetch_endpoints(pending[i + kFetchAhead].second.edge_address);
      const auto& [node, entry] = pending[i];
      const EdgeEndpoints* endpoints = endpoints_of(entry.edge_address);
      if (endpoints == nullptr) return false;
      const NodeAddress here = outgoing ? endpoints->source_address : endpoints->target_address;
      const NodeAddress there = outgoing ? endpoints->target_address : endpoints->source_address;
      if (here.value != node || there.value != entry.neighbor_address) return false;
    }
    return true;
  }

  bool node_present(NodeAddress address) const { return keys_.at(address.value) != nullptr; }
  const EdgeEndpoints* endpoints_of(std::uint32_t address) const { return endpoints_.at(address); }
  void fetch_endpoints(std::uint32_t address) const {
    if (const EdgeEndpoints* cell = endpoints_.at(address)) __builtin_prefetch(cell);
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
  CellTable<std::uint64_t> keys_;
  CellTable<EdgeEndpoints> endpoints_;
  std::uint64_t edges_ = 0;
  std::uint64_t node_memberships_ = 0;
  std::uint64_t edge_memberships_ = 0;
};

}  // namespace

bool check_consistency(const GraphState& state) {
  return stored_shape_sound(state) && ConsistencyCheck(state).run();
}

// Pairs are collected first (hashed a leaf at a time on worker threads, each
// leaf into its place) and inserted in walk order. No list is sized by a
// stored count: those are not checked and may be anything.
void rebuild_dictionaries(GraphState& state) {
  std::vector<ChunkEntry<KeyChunk>> leaves;
  std::vector<std::size_t> starts{0};
  for (const auto& leaf : chunk_tree_leaves(state.node_keys)) {
    leaves.push_back(leaf);
    starts.push_back(starts.back() + presence_count(leaf.leaf->present));
  }
  std::vector<HashedAddress> items(starts.back());
  loops::parallel_for(tbb::blocked_range<std::size_t>(0, leaves.size(), kLeavesPerTask), [&](const auto& range) {
    for (std::size_t i = range.begin(); i < range.end(); ++i) {
      const KeyChunk& chunk = *leaves[i].leaf;
      std::size_t at = starts[i];
      KeyChunkCells cells(chunk);
      while (const auto cell = cells.next())
        items[at++] = {dictionary_hash(state.node_dictionary, key_at(chunk, cell->slot, cell->packed)),
                       address_of(leaves[i].chunk_number, cell->slot)};
    }
  });
  // Built whole, as inserting the pairs in walk order would build it.
  dictionary_fill(state.node_dictionary, std::move(items));
  rebuild_group_dictionary(state.groups);
}

void rebuild_group_dictionary(GroupDirectory& directory) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs;
  for (const auto& item : groups_iter(directory))
    pairs.emplace_back(dictionary_hash(directory.dictionary, (*item.cell.record)->group_index), item.address);
  for (const auto& [hash, address] : pairs) dictionary_insert(directory.dictionary, hash, address);
}

// The dictionaries are built beside the reference walks, which read neither of
// them: both need only a sound shape. A refused state is left without them.
bool complete_loaded_state(GraphState& state) {
  state.node_dictionary = Dictionary{random_sip_keys(), {}};
  state.groups.dictionary = Dictionary{random_sip_keys(), {}};
  state.version = take_version_stamp();
  if (!stored_shape_sound(state)) return false;
  bool consistent = false;
  loops::parallel_invoke([&] { consistent = ConsistencyCheck(state).run(); }, [&] { rebuild_dictionaries(state); });
  if (!consistent) {
    state.node_dictionary.root.reset();
    state.groups.dictionary.root.reset();
  }
  return consistent;
}

}  // namespace rozodudo
