#pragma once
// The walks of the traversals over the state's storage: a node's adjacency
// entries in a direction, a group's member addresses, an entity's groups, an
// edge's endpoints. Each reads the leaves in place and keeps the leaf of the
// last read, so a lane of ascending addresses descends each tree once a leaf.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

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

  // As for_each over each of `n` nodes in turn. Scattered nodes cost a miss
  // per leaf, offset and run each; a block of nodes has its leaves, then its
  // runs fetched ahead first, so the misses of the block overlap.
  template <class F>
  void for_each_of(const std::uint32_t* nodes, std::size_t n, WalkDirection direction, F&& f) {
    const bool out = direction != WalkDirection::Incoming;
    const bool in = direction != WalkDirection::Outgoing;
    const AdjacencyChunk* outs[kAhead];
    const AdjacencyChunk* ins[kAhead];
    for (std::size_t at = 0; at < n; at += kAhead) {
      const std::uint32_t* block = nodes + at;
      const std::size_t m = std::min(kAhead, n - at);
      for (std::size_t k = 0; k < m; ++k) {
        outs[k] = out ? fetch_leaf(outgoing_, graph_->adjacency_outgoing, block[k]) : nullptr;
        ins[k] = in ? fetch_leaf(incoming_, graph_->adjacency_incoming, block[k]) : nullptr;
      }
      for (std::size_t k = 0; k < m; ++k) {
        fetch_run(outs[k], block[k]);
        fetch_run(ins[k], block[k]);
      }
      for (std::size_t k = 0; k < m; ++k) {
        if (outs[k]) walk_leaf(*outs[k], block[k], f);
        if (ins[k]) walk_leaf(*ins[k], block[k], f);
      }
    }
  }

 private:
  static constexpr std::size_t kAhead = 16;

  static const AdjacencyChunk* fetch_leaf(LeafCache<AdjacencyChunk>& cache, const ChunkTree<AdjacencyChunk>& tree,
                                          std::uint32_t node) {
    const AdjacencyChunk* leaf = cache.leaf(tree, node);
    if (leaf) {
      __builtin_prefetch(&leaf->offsets[slot_of(node)]);
      __builtin_prefetch(&leaf->offsets[slot_of(node) + 1]);
      __builtin_prefetch(&leaf->entries);
      __builtin_prefetch(&leaf->spills);
    }
    return leaf;
  }
  static void fetch_run(const AdjacencyChunk* leaf, std::uint32_t node) {
    if (!leaf || !leaf->spills.empty()) return;
    const Slot cell = slot_of(node);
    const std::uint16_t begin = leaf->offsets[cell];
    const std::uint16_t end = leaf->offsets[cell + 1];
    if (begin == end) return;
    __builtin_prefetch(leaf->entries.data() + begin);
    __builtin_prefetch(leaf->entries.data() + end - 1);
  }

  template <class F>
  static void walk(LeafCache<AdjacencyChunk>& cache, const ChunkTree<AdjacencyChunk>& tree, std::uint32_t node, F& f) {
    if (const AdjacencyChunk* leaf = cache.leaf(tree, node)) walk_leaf(*leaf, node, f);
  }
  template <class F>
  static void walk_leaf(const AdjacencyChunk& leaf, std::uint32_t node, F& f) {
    const Slot cell = slot_of(node);
    if (leaf.spills.empty()) {
      // The common leaf: the cell's entries are one run of the flat list.
      const AdjacencyEntry* at = leaf.entries.data() + leaf.offsets[cell];
      const AdjacencyEntry* end = leaf.entries.data() + leaf.offsets[cell + 1];
      for (; at != end; ++at) f(*at);
      return;
    }
    AdjacencyEntries entries = spill_entries(leaf, cell);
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

// Addresses met, one bit each, in pages of 2^16 addresses made when first
// touched: a lane of any spread costs at most a page per 65,536 addresses.
class AddressBits {
 public:
  // Sets the address's bit; true when it was clear. Inlined into the walks
  // (`OrderedAddressSet` below).
  [[gnu::always_inline]] bool insert(std::uint32_t address) {
    const std::uint32_t page = address >> kPageBits;
    if (page >= pages_.size()) pages_.resize(page + 1);
    std::unique_ptr<std::uint64_t[]>& words = pages_[page];
    if (!words) words.reset(new std::uint64_t[kPageWords]());
    std::uint64_t& word = words[(address & kPageMask) >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (address & 63);
    if (word & bit) return false;
    word |= bit;
    return true;
  }

 private:
  static constexpr unsigned kPageBits = 16;
  static constexpr std::uint32_t kPageMask = (std::uint32_t{1} << kPageBits) - 1;
  static constexpr std::size_t kPageWords = (std::size_t{1} << kPageBits) / 64;
  std::vector<std::unique_ptr<std::uint64_t[]>> pages_;
};

// Addresses in the order first met, each once: a list beside their bits.
class OrderedAddressSet {
 public:
  // Inlined into the walks, whose loop over targets is the hot path: a
  // compiler left to itself may keep it out of line there.
  // The list's room is checked here and grown out of line: a `push_back`
  // left to the compiler may stay a call per target.
  [[gnu::always_inline]] bool insert(std::uint32_t address) {
    if (!seen_.insert(address)) return false;
    if (size_ == order_.size()) [[unlikely]] grow();
    order_[size_++] = address;
    return true;
  }
  std::vector<std::uint32_t> finish() && {
    seen_ = {};
    order_.resize(size_);
    return std::move(order_);
  }

 private:
  [[gnu::noinline]] void grow() { order_.resize(std::max<std::size_t>(64, 2 * order_.size())); }

  std::vector<std::uint32_t> order_;
  std::size_t size_ = 0;
  AddressBits seen_;
};

// Keeps the first of each address of one element's short run (its neighbours,
// its edges), in order. A run of up to kCompared addresses is compared pair
// by pair; one of up to kFiltered addresses goes through a
// filter of 4,096 bits that stays in the first-level cache: a clear bit is a
// new address, a set one is confirmed against the addresses kept so far. A
// longer run is sorted by address instead. Reused between elements.
class RunDedup {
 public:
  // Answers the new length of `run`, its repeats removed.
  std::size_t unique(std::uint32_t* run, std::size_t n) {
    if (n < 2) return n;
    if (n <= kCompared) {
      // Each against those kept before it, without a branch per pair.
      std::size_t kept = 1;
      for (std::size_t i = 1; i < n; ++i) {
        const std::uint32_t a = run[i];
        bool repeat = false;
        for (std::size_t k = 0; k < kept; ++k) repeat |= run[k] == a;
        run[kept] = a;
        kept += repeat ? 0 : 1;
      }
      return kept;
    }
    if (n > kFiltered) return unique_sorted(run, n);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t a = run[i];
      const std::uint32_t h = slot(a);
      std::uint64_t& word = filter_[h >> 6];
      const std::uint64_t bit = std::uint64_t{1} << (h & 63);
      if (word & bit) {
        bool repeat = false;
        for (std::size_t k = 0; k < kept; ++k) repeat |= run[k] == a;
        if (repeat) continue;
      }
      word |= bit;
      run[kept++] = a;
    }
    for (std::size_t k = 0; k < kept; ++k) filter_[slot(run[k]) >> 6] = 0;
    return kept;
  }

 private:
  static constexpr std::size_t kCompared = 8;
  static constexpr std::size_t kFiltered = 256;
  static std::uint32_t slot(std::uint32_t a) { return (a * 0x9E3779B1u) >> 20; }

  std::size_t unique_sorted(std::uint32_t* run, std::size_t n) {
    // (address, position) sorted: the first of each address is its first place.
    order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) order_[i] = (std::uint64_t{run[i]} << 32) | i;
    std::sort(order_.begin(), order_.end());
    keep_.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i)
      if (i == 0 || (order_[i] >> 32) != (order_[i - 1] >> 32)) keep_[order_[i] & 0xFFFFFFFFu] = 1;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (keep_[i]) run[kept++] = run[i];
    return kept;
  }

  std::uint64_t filter_[64] = {};
  std::vector<std::uint64_t> order_;
  std::vector<std::uint8_t> keep_;
};

}  // namespace rozodudo::query
