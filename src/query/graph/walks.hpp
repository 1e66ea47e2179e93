#pragma once
// The walks of the traversals over the state's storage: a node's adjacency
// entries in a direction, a group's member addresses, an entity's groups, an
// edge's endpoints. Each reads the leaves in place and keeps the leaf of the
// last read, so a lane of ascending addresses descends each tree once a leaf.
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "core/fault.hpp"
#include "query/graph/reads.hpp"

namespace rozodudo::query {

// 0 incoming, 1 outgoing, anything else both (outgoing first).
enum class WalkDirection : std::uint8_t { Incoming = 0, Outgoing = 1, Both = 2 };
inline WalkDirection walk_direction(std::uint64_t byte) {
  return byte == 0 ? WalkDirection::Incoming : byte == 1 ? WalkDirection::Outgoing : WalkDirection::Both;
}

class AdjacencyWalk {
 public:
  explicit AdjacencyWalk(const GraphState& graph) : graph_(&graph) {}

  // Calls f(entry) for every adjacency entry of the node, in stored order.
  template <class F>
  void for_each(std::uint32_t node, WalkDirection direction, F&& f) {
    if (direction != WalkDirection::Incoming) walk(outgoing_, graph_->adjacency_outgoing, node, f);
    if (direction != WalkDirection::Outgoing) walk(incoming_, graph_->adjacency_incoming, node, f);
  }

 private:
  template <class F>
  static void walk(LeafCache<AdjacencyChunk>& cache, const ChunkTree<AdjacencyChunk>& tree, std::uint32_t node, F& f) {
    const AdjacencyChunk* leaf = cache.leaf(tree, node);
    if (!leaf) return;
    const Slot cell = slot_of(node);
    if (leaf->spills.empty()) {
      // The common leaf: the cell's entries are one run of the flat list.
      const AdjacencyEntry* at = leaf->entries.data() + leaf->offsets[cell];
      const AdjacencyEntry* end = leaf->entries.data() + leaf->offsets[cell + 1];
      for (; at != end; ++at) f(*at);
      return;
    }
    AdjacencyEntries entries = spill_entries(*leaf, cell);
    while (const AdjacencyEntry* e = entries.next()) f(*e);
  }

  const GraphState* graph_;
  LeafCache<AdjacencyChunk> outgoing_;
  LeafCache<AdjacencyChunk> incoming_;
};

// Calls f(address) for each member of a presence tree, in ascending order.
template <class F>
void for_each_member(const GroupMembers& members, F&& f) {
  for (const auto& leaf : chunk_tree_leaves(members.members)) {
    for (std::uint32_t w = 0; w < 4; ++w) {
      const std::uint32_t base = (leaf.chunk_number << 8) + 64 * w;
      for (std::uint64_t bits = leaf.leaf->words[w]; bits != 0; bits &= bits - 1)
        f(base + static_cast<std::uint32_t>(std::countr_zero(bits)));
    }
  }
}

// The node or edge members of a group; null when the address holds no group.
inline const GroupMembers* group_side(const GraphState& graph, std::uint32_t group, IndexDomain members) {
  const Shared<GroupRecord>* record = group_at(graph.groups, GroupAddress{group});
  if (record == nullptr) return nullptr;
  return members == IndexDomain::Edge ? &(**record).edge_members : &(**record).node_members;
}

// The number of members of a group side, counted from its presence bits.
inline std::uint64_t count_members(const GroupMembers& members) {
  std::uint64_t n = 0;
  for (const auto& leaf : chunk_tree_leaves(members.members)) n += presence_count(*leaf.leaf);
  return n;
}

// The groups of a node or edge, in stored order.
class MembershipWalk {
 public:
  MembershipWalk(const GraphState& graph, IndexDomain entity)
      : tree_(entity == IndexDomain::Edge ? &graph.edge_memberships : &graph.node_memberships) {}
  std::span<const GroupAddress> groups_of(std::uint32_t address) {
    const MembershipChunk* leaf = cache_.leaf(*tree_, address);
    if (!leaf) return {};
    return memberships_at(*leaf, slot_of(address));
  }

 private:
  const ChunkTree<MembershipChunk>* tree_;
  LeafCache<MembershipChunk> cache_;
};

// The endpoints of edges; an edge the state does not hold is a broken invariant.
class EndpointWalk {
 public:
  explicit EndpointWalk(const GraphState& graph) : graph_(&graph) {}
  const EdgeEndpoints& of(std::uint32_t edge) {
    const EndpointChunk* leaf = cache_.leaf(graph_->edge_endpoints, edge);
    const EdgeEndpoints* endpoints = leaf ? endpoints_at(*leaf, slot_of(edge)) : nullptr;
    ensure(endpoints != nullptr, "Edge must exist.");
    return *endpoints;
  }

 private:
  const GraphState* graph_;
  LeafCache<EndpointChunk> cache_;
};

// Addresses in the order first met, each once: a list beside a set.
class OrderedAddressSet {
 public:
  bool insert(std::uint32_t address) {
    if (!seen_.insert(address).second) return false;
    order_.push_back(address);
    return true;
  }
  std::vector<std::uint32_t> finish() && {
    seen_ = {};
    return std::move(order_);
  }

 private:
  std::vector<std::uint32_t> order_;
  absl::flat_hash_set<std::uint32_t> seen_;
};

// The addresses already met among a short run (one element's neighbours):
// compared in place while few, hashed beyond that. Reused between elements.
class SeenAddresses {
 public:
  void clear() {
    few_.clear();
    many_.clear();
  }
  bool insert(std::uint32_t address) {
    if (few_.size() < kFew) {
      for (std::uint32_t a : few_)
        if (a == address) return false;
      few_.push_back(address);
      return true;
    }
    if (many_.empty()) many_.insert(few_.begin(), few_.end());
    if (!many_.insert(address).second) return false;
    few_.push_back(address);
    return true;
  }

 private:
  static constexpr std::size_t kFew = 32;
  std::vector<std::uint32_t> few_;
  absl::flat_hash_set<std::uint32_t> many_;
};

}  // namespace rozodudo::query
