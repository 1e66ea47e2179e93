/*
 * Answers size and membership questions about one node or edge by reading the state's chunked
 * columns without changing them. An address is split into a chunk number, which finds the leaf,
 * and a slot within it; a missing leaf reads as no entries. Attribute counts instead probe the
 * directory column by column. Degrees come from stored sizes, so adjacent edges are not visited.
 */
#include "core/quorvel/state/state_view.hpp"

#include <algorithm>

namespace rozodudo {
namespace {

std::uint64_t attribute_count(const AttributeDirectory& directory, std::uint32_t address) {
  std::uint64_t count = 0;
  for (std::uint32_t p = 0; p < directory.attributes.size(); ++p)
    if (attribute_value_at(directory, p, address)) ++count;
  return count;
}

bool ungrouped_in(const ChunkTree<MembershipChunk>& memberships, std::uint32_t address) {
  const MembershipChunk* leaf = memberships.chunk_at(chunk_number_of(address));
  return leaf == nullptr || memberships_at(*leaf, slot_of(address)).empty();
}

// Entries of one cell without walking them: a spilled cell sums its spill
// chunks, an inline one is the gap between its offsets.
std::uint64_t cell_entry_count(const ChunkTree<AdjacencyChunk>& tree, NodeAddress address) {
  const AdjacencyChunk* leaf = tree.chunk_at(chunk_number_of(address.value));
  if (leaf == nullptr) return 0;
  const Slot cell = slot_of(address.value);
  // The search relies on spills being sorted by cell_index. It gives the first entry not below the
  // cell, which may belong to a later cell, hence the equality test that follows.
  auto spill = std::lower_bound(leaf->spills.begin(), leaf->spills.end(), cell,
                                [](const SpillEntry& e, Slot c) { return e.cell_index < c; });
  if (spill != leaf->spills.end() && spill->cell_index == cell) {
    std::uint64_t count = 0;
    for (const Shared<SpillChunk>& chunk : spill->chunks) count += chunk->entries.size();
    return count;
  }
  // With offsets 5 and 9 around the cell, it holds 4 entries; the last cell needs one offset
  // beyond it.
  return leaf->offsets[cell + 1] - leaf->offsets[cell];
}

}  // namespace

std::uint64_t node_attribute_count(const GraphState& state, NodeAddress address) {
  return attribute_count(state.node_attributes, address.value);
}

std::uint64_t edge_attribute_count(const GraphState& state, EdgeAddress address) {
  return attribute_count(state.edge_attributes, address.value);
}

std::uint64_t memberships_count(const GraphState& state, std::span<const GroupAddress> groups) {
  // The record is discarded: the lookup is made so that an address without a group stops here
  // instead of being counted. Repeated addresses count each time.
  for (GroupAddress g : groups) group_record(state, g);
  return groups.size();
}

bool is_ungrouped(const GraphState& state, NodeAddress address) {
  return ungrouped_in(state.node_memberships, address.value);
}

bool is_ungrouped(const GraphState& state, EdgeAddress address) {
  return ungrouped_in(state.edge_memberships, address.value);
}

std::uint64_t node_degree(const GraphState& state, NodeAddress address, std::uint8_t direction) {
  switch (edge_direction_of(direction)) {
    case EdgeDirection::Incoming:
      return cell_entry_count(state.adjacency_incoming, address);
    case EdgeDirection::Outgoing:
      return cell_entry_count(state.adjacency_outgoing, address);
    case EdgeDirection::Both:
      break;
  }
  // Both adds the two trees without merging: 3 outgoing and 2 incoming give 5.
  return cell_entry_count(state.adjacency_outgoing, address) + cell_entry_count(state.adjacency_incoming, address);
}

}  // namespace rozodudo
