/*
 * Walks the state's trees once and copies what it finds into vectors that no longer depend on
 * them. Plain entity and member lists take the address of each item walked, while the ungrouped
 * lists compare presence bitmaps a word at a time. Membership and neighbour lists start from one
 * slot or one node and keep the order of its cells. Counts stored in the state serve as
 * reservation hints alone; the length of a list comes from the walk.
 */
#include <algorithm>
#include <array>
#include "core/quorvel/state/lists.hpp"

#include "core/hash_table.hpp"

#include "core/quorvel/datatypes/identity.hpp"
#include "core/quorvel/state/lookups.hpp"
#include "core/quorvel/state/state_view.hpp"

namespace rozodudo {
namespace {

// `keep` sees the address and decides whether it goes into the list; order and duplicates are
// those of the walk.
template <class Address, class Walk, class Keep>
std::vector<Address> collect(CursorRange<Walk> walk, Keep keep) {
  std::vector<Address> out;
  for (const auto& item : walk)
    if (keep(Address{item.address})) out.push_back(Address{item.address});
  return out;
}

constexpr auto kEvery = [](auto) { return true; };

// Stored counts come from files and may disagree with the data: they only hint
// the reservation, never size it beyond what a sane state holds.
constexpr std::uint64_t kMaxReserveHint = std::uint64_t{1} << 20;
// A stored count of 5 reserves 5, one of 2^40 reserves 2^20; a longer list still comes out whole,
// since push_back grows it.
std::size_t reserve_hint(std::uint64_t stored_count) {
  return static_cast<std::size_t>(std::min(stored_count, kMaxReserveHint));
}

// The addresses of the entities of `entities` whose slot holds no group: a
// walk over the leaves and their set bits, with one membership lookup per
// chunk; a chunk without memberships hands over all its slots.
template <class Address, class Leaf>
std::vector<Address> collect_ungrouped(const ChunkTree<Leaf>& entities, const ChunkTree<MembershipChunk>& memberships) {
  // Sized by the leaves themselves, so the list never grows by copying.
  std::size_t present = 0;
  // Counts grouped slots too, so this is an upper bound on the result and not its exact length.
  for (ChunkEntry<Leaf> entry : chunk_tree_leaves(entities))
    for (unsigned w = 0; w < 4; ++w) present += popcount64(entry.leaf->present.words[w]);
  std::vector<Address> out;
  out.reserve(present);
  for (ChunkEntry<Leaf> entry : chunk_tree_leaves(entities)) {
    const MembershipChunk* groups = memberships.chunk_at(entry.chunk_number);
    // A chunk spans 256 addresses in four words of 64 bits. Bit 3 of word 1 in chunk 2 is address
    // 512 + 64 + 3 = 579.
    const std::uint32_t base = entry.chunk_number << 8;
    for (unsigned w = 0; w < 4; ++w) {
      const std::uint64_t bits = entry.leaf->present.words[w];
      std::uint64_t keep = bits;
      if (groups != nullptr) {
        // A slot with a membership cell counts only when the cell is empty.
        for (std::uint64_t grouped = bits & groups->present.words[w]; grouped != 0; grouped &= grouped - 1) {
          const auto bit = static_cast<unsigned>(__builtin_ctzll(grouped));
          if (!memberships_at(*groups, static_cast<Slot>(64 * w + bit)).empty()) keep &= ~(std::uint64_t{1} << bit);
        }
      }
      const std::uint32_t first = base + 64 * w;
      if (keep == ~std::uint64_t{0}) {
        // A full word goes over as one block.
        std::array<Address, 64> block;
        for (std::uint32_t i = 0; i < 64; ++i) block[i] = Address{first + i};
        out.insert(out.end(), block.begin(), block.end());
        continue;
      }
      // `keep &= keep - 1` clears the lowest set bit, so the addresses come out ascending and the
      // loop runs once per kept slot.
      for (; keep != 0; keep &= keep - 1) out.push_back(Address{first + static_cast<std::uint32_t>(__builtin_ctzll(keep))});
    }
  }
  return out;
}

template <class Address>
std::vector<Address> members_of(const GroupMembers& members) {
  std::vector<Address> out;
  out.reserve(reserve_hint(members.member_count));
  for (const auto& item : entries_iter(members.members)) out.push_back(Address{item.address});
  return out;
}

// A null leaf means that no slot of the chunk has memberships, and gives an empty span. Otherwise
// the span points into the leaf, which has to outlive it; the public functions copy from it before
// they return.
std::span<const GroupAddress> slot_groups(const MembershipChunk* leaf, Slot slot) {
  if (leaf == nullptr) return {};
  return memberships_at(*leaf, slot);
}

}  // namespace

std::vector<NodeAddress> node_addresses(const GraphState& state) {
  return collect<NodeAddress>(nodes_iter(state), kEvery);
}

std::vector<EdgeAddress> edge_addresses(const GraphState& state) {
  return collect<EdgeAddress>(edges_iter(state), kEvery);
}

std::vector<GroupAddress> group_addresses(const GraphState& state) {
  return collect<GroupAddress>(groups_iter(state), kEvery);
}

std::vector<NodeAddress> ungrouped_node_addresses(const GraphState& state) {
  return collect_ungrouped<NodeAddress>(state.node_keys, state.node_memberships);
}

std::vector<EdgeAddress> ungrouped_edge_addresses(const GraphState& state) {
  return collect_ungrouped<EdgeAddress>(state.edge_endpoints, state.edge_memberships);
}

std::vector<NodeAddress> node_member_addresses(const GroupRecord& record) {
  return members_of<NodeAddress>(record.node_members);
}

std::vector<EdgeAddress> edge_member_addresses(const GroupRecord& record) {
  return members_of<EdgeAddress>(record.edge_members);
}

std::vector<GroupAddress> memberships_group_addresses(const MembershipChunk* leaf, Slot slot) {
  const auto groups = slot_groups(leaf, slot);
  return std::vector<GroupAddress>(groups.begin(), groups.end());
}

std::vector<GroupIndex> memberships_group_indices(const GraphState& state, const MembershipChunk* leaf, Slot slot) {
  std::vector<GroupIndex> out;
  for (GroupIndex index : memberships_group_indices(state, slot_groups(leaf, slot))) out.push_back(std::move(index));
  return out;
}

std::vector<GroupIndex> memberships_group_indices_strict(const GraphState& state, const MembershipChunk* leaf,
                                                         Slot slot) {
  std::vector<GroupIndex> out;
  for (const GroupIndex& index : memberships_group_refs(state, slot_groups(leaf, slot))) out.push_back(index);
  return out;
}

// The hashes hold for this directory's dictionary, because dictionary_hash takes its keys from
// there; compare them with hashes made from the same dictionary.
std::vector<std::pair<std::uint64_t, GroupAddress>> group_key_hashes(const GroupDirectory& directory) {
  std::vector<std::pair<std::uint64_t, GroupAddress>> out;
  out.reserve(reserve_hint(directory.group_count));
  for (const auto& item : groups_iter(directory))
    out.emplace_back(dictionary_hash(directory.dictionary, (*item.cell.record)->group_index),
                     GroupAddress{item.address});
  return out;
}

// The two tests name the direction to leave out, so Both passes both of them. Under Both a
// self-loop stands in each cell and gives the node twice.
std::vector<NodeAddress> neighbor_addresses(const GraphState& state, NodeAddress address, EdgeDirection direction) {
  const AdjacencyPair pair = adjacency_pair_at(state, address);
  std::vector<NodeAddress> out;
  auto take = [&](const AdjacencyCursor& cursor) {
    for (const AdjacencyEntry& entry : cursor.range()) out.push_back(NodeAddress{entry.neighbor_address});
  };
  if (direction != EdgeDirection::Incoming) take(pair.outgoing);
  if (direction != EdgeDirection::Outgoing) take(pair.incoming);
  return out;
}

NeighborList distinct_neighbor_addresses(const GraphState& state, NodeAddress address, EdgeDirection direction) {
  const AdjacencyPair pair = adjacency_pair_at(state, address);
  NeighborList out;
  // Short lists are searched; past that a set remembers what was kept.
  constexpr std::size_t kScanned = 32;
  HashSet<std::uint32_t> seen;
  auto take = [&](const AdjacencyCursor& cursor) {
    for (const AdjacencyEntry& entry : cursor.range()) {
      const NodeAddress neighbor{entry.neighbor_address};
      if (out.size() < kScanned) {
        if (std::find(out.begin(), out.end(), neighbor) != out.end()) continue;
        out.push_back(neighbor);
        // Runs once, when the 32nd neighbour is kept. Without this fill the set would not know the
        // first 32, and a repeat of one of them would be added again as the 33rd.
        if (out.size() == kScanned)
          for (NodeAddress kept : out) seen.insert(kept.value);
      } else if (seen.insert(neighbor.value).second) {
        out.push_back(neighbor);
      }
    }
  };
  if (direction != EdgeDirection::Incoming) take(pair.outgoing);
  // Shares `out` and `seen` with the outgoing pass, so a neighbour reached in both directions is
  // kept at its outgoing place.
  if (direction != EdgeDirection::Outgoing) take(pair.incoming);
  return out;
}

}  // namespace rozodudo
