#include "query/graph/presence_stream.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>

#include "core/quorvel/state/chunk_tree_iter.hpp"

namespace rozodudo::query {
namespace {

template <class Leaf>
const PresenceBitmap& presence_of(const Leaf& leaf) {
  return leaf.present;
}
const PresenceBitmap& presence_of(const PresenceBitmap& leaf) { return leaf; }

[[gnu::noinline]] void iota_batch(std::uint32_t* __restrict addresses, std::uint32_t base) {
  for (std::uint32_t j = 0; j < kBatch; ++j) addresses[j] = base + j;
}

// A span's presence words, where it keeps them, say which of a leaf's
// entities it holds (a span narrowed to some entities keeps only theirs).
template <class Leaf>
struct WalkedLeaf {
  std::uint32_t chunk_number;
  const Leaf* leaf;
  const PresenceBitmap* narrowed = nullptr;

  PresenceBitmap present() const {
    PresenceBitmap words = presence_of(*leaf);
    if (narrowed)
      for (unsigned w = 0; w < 4; ++w) words.words[w] &= narrowed->words[w];
    return words;
  }
};

// The front cursor is the rest of the current leaf's presence words; the next
// leaf is fetched ahead while this one is handed out.
// The leaves of a tree in ascending order: every one, or those of a list of
// chunk numbers (a run of a lane evaluated in pieces).
template <class Leaf>
class LeafWalk {
 public:
  LeafWalk(const ChunkTree<Leaf>& tree, const ChunkSpan* span) : tree_(tree), iter_(tree) {
    if (span) {
      at_ = span->chunks;
      end_ = span->chunks + span->count;
      words_ = span->presence;
    }
  }
  std::optional<WalkedLeaf<Leaf>> next() {
    if (!at_) {
      auto entry = iter_.next();
      if (!entry) return std::nullopt;
      return WalkedLeaf<Leaf>{entry->chunk_number, entry->leaf};
    }
    while (at_ != end_) {
      const std::uint32_t chunk = *at_++;
      const PresenceBitmap* words = words_ ? words_++ : nullptr;
      if (const Leaf* leaf = tree_.chunk_at(chunk)) return WalkedLeaf<Leaf>{chunk, leaf, words};
    }
    return std::nullopt;
  }

 private:
  const ChunkTree<Leaf>& tree_;
  ChunkTreeIter<Leaf> iter_;
  const std::uint32_t* at_ = nullptr;
  const std::uint32_t* end_ = nullptr;
  const PresenceBitmap* words_ = nullptr;
};

template <class Leaf>
class PresenceStream final : public LaneStream<IndexedElement<Unit>> {
 public:
  PresenceStream(const ChunkTree<Leaf>& tree, IndexDomain domain, const ChunkSpan* span = nullptr)
      : walk_(tree, span), ahead_(walk_.next()), domain_(domain) {}

  bool next_batch(LaneBatch& out, std::size_t capacity) override {
    out.clear();
    capacity = std::min(capacity, kBatch);
    if (!front_ready()) return false;
    std::uint32_t* addresses = out.index.start_addresses(domain_, kBatch);
    if (capacity == kBatch && (rest_[0] & rest_[1] & rest_[2] & rest_[3]) == ~std::uint64_t{0}) {
      // A full leaf, the common case of a dense record: 256 consecutive addresses.
      iota_batch(addresses, base_);
      rest_ = {};
      out.size = static_cast<std::uint32_t>(kBatch);
      return true;
    }
    std::uint32_t n = 0;
    for (unsigned w = 0; w < 4 && n < capacity; ++w) {
      std::uint64_t bits = rest_[w];
      const std::uint32_t base = base_ + 64 * w;
      if (bits == ~std::uint64_t{0} && n + 64 <= capacity) {
        for (std::uint32_t j = 0; j < 64; ++j) addresses[n + j] = base + j;
        n += 64;
        rest_[w] = 0;
        continue;
      }
      while (bits != 0 && n < capacity) {
        addresses[n++] = base + static_cast<std::uint32_t>(std::countr_zero(bits));
        bits &= bits - 1;
      }
      rest_[w] = bits;
    }
    out.index.truncate(n);
    out.size = n;
    return true;
  }

  // The upper bound counts the presence bits still ahead (once, then kept up
  // to date leaf by leaf), so results reserve by what the tree holds and never
  // by a stored counter.
  SizeHint size_hint() const override {
    if (!behind_) {
      std::uint64_t n = 0;
      if (ahead_) {
        n += presence_count(ahead_->present());
        for (auto walk = walk_; auto leaf = walk.next();) n += presence_count(leaf->present());
      }
      behind_ = n;
    }
    return {0, rest_count() + *behind_};
  }

  // Skips what is left of the front leaf, then whole leaves by their bit
  // counts, then the lowest bits of the leaf where the skip ends.
  std::uint64_t advance_by(std::uint64_t n) override {
    while (n != 0 && front_ready()) {
      const std::uint32_t here = rest_count();
      if (here <= n) {
        n -= here;
        rest_ = {};
        continue;
      }
      for (std::uint64_t& bits : rest_) {
        const std::uint32_t count = popcount64(bits);
        if (count <= n) {
          n -= count;
          bits = 0;
          continue;
        }
        for (; n != 0; --n) bits &= bits - 1;
        break;
      }
    }
    return n;
  }

 private:
  std::uint32_t rest_count() const { return popcount64(rest_[0]) + popcount64(rest_[1]) + popcount64(rest_[2]) + popcount64(rest_[3]); }

  // Moves to the next leaf with a present slot; false at the end of the walk.
  bool front_ready() {
    while ((rest_[0] | rest_[1] | rest_[2] | rest_[3]) == 0) {
      if (!ahead_) return false;
      base_ = ahead_->chunk_number << 8;
      rest_ = ahead_->present().words;
      if (behind_) *behind_ -= rest_count();
      ahead_ = walk_.next();
      if (ahead_) __builtin_prefetch(&presence_of(*ahead_->leaf));
    }
    return true;
  }

  LeafWalk<Leaf> walk_;
  std::optional<WalkedLeaf<Leaf>> ahead_;
  IndexDomain domain_;
  std::uint32_t base_ = 0;
  std::array<std::uint64_t, 4> rest_{};
  mutable std::optional<std::uint64_t> behind_;  // present slots of the leaves after the front one
};

// The entities of a narrowed span, in the order they were reached: they are
// entities of the state (a traversal reached them there), so no leaf is read.
class NarrowedStream final : public LaneStream<IndexedElement<Unit>> {
 public:
  NarrowedStream(IndexDomain domain, const ChunkSpan& span) : span_(span), domain_(domain) {}

  bool next_batch(LaneBatch& out, std::size_t capacity) override {
    out.clear();
    const std::size_t n = std::min({capacity, kBatch, span_.entity_count - at_});
    if (n == 0) return false;
    std::copy_n(span_.entities + at_, n, out.index.start_addresses(domain_, static_cast<std::uint32_t>(n)));
    out.size = static_cast<std::uint32_t>(n);
    at_ += n;
    return true;
  }
  SizeHint size_hint() const override {
    const std::uint64_t left = span_.entity_count - at_;
    return {left, left};
  }
  std::uint64_t advance_by(std::uint64_t n) override {
    const std::uint64_t step = std::min<std::uint64_t>(n, span_.entity_count - at_);
    at_ += step;
    return n - step;
  }

 private:
  const ChunkSpan& span_;
  IndexDomain domain_;
  std::size_t at_ = 0;
};

template <class Leaf>
std::uint64_t present_count(const ChunkTree<Leaf>& tree) {
  std::uint64_t count = 0;
  for (const auto& leaf : chunk_tree_leaves(tree)) count += presence_count(presence_of(*leaf.leaf));
  return count;
}

}  // namespace

UnitStream new_selector_stream(const GraphState& graph, EntityKind kind, const ChunkSpan* span) {
  if (span && span->entities) {
    constexpr IndexDomain kDomains[] = {IndexDomain::Node, IndexDomain::Edge, IndexDomain::Group};
    return std::make_unique<NarrowedStream>(kDomains[static_cast<int>(kind)], *span);
  }
  switch (kind) {
    case EntityKind::Node:
      return std::make_unique<PresenceStream<KeyChunk>>(graph.node_keys, IndexDomain::Node, span);
    case EntityKind::Edge:
      return std::make_unique<PresenceStream<EndpointChunk>>(graph.edge_endpoints, IndexDomain::Edge, span);
    case EntityKind::Group:
      break;
  }
  return std::make_unique<PresenceStream<GroupChunk>>(graph.groups.records, IndexDomain::Group, span);
}

namespace {

// The leaves below a node of a tree in ascending order, numbered as the chunk
// walk numbers them (shifts past 31 only come from damaged stored trees).
template <class Leaf>
void gather_leaves(const ChunkNode<Leaf>& node, std::uint32_t shift, std::uint32_t base,
                   std::vector<ChunkEntry<Leaf>>& out) {
  const auto& children = node.as_branch().children;
  for (std::uint32_t i = 0; i < 64; ++i) {
    const ChunkNode<Leaf>& child = children[i];
    if (!child) continue;
    const std::uint32_t number = (shift < 32 ? i << shift : 0) | base;
    if (child.is_chunk()) out.push_back({number, &child.as_chunk()});
    else gather_leaves(child, shift - 6, number, out);
  }
}

// Every leaf of a kind's tree and its presence words. The walk finds the
// leaves without reading them; their words are then read with the leaves a
// few steps ahead already fetched, as each leaf is a block of its own.
template <class Out>
void collect_leaves(const GraphState& graph, EntityKind kind, Out out) {
  auto collect = [&]<class Leaf>(const ChunkTree<Leaf>& tree) {
    std::vector<ChunkEntry<Leaf>> leaves;
    if (tree.root.is_chunk()) leaves.push_back({0, &tree.root.as_chunk()});
    else if (tree.root.is_branch()) gather_leaves(tree.root, (tree.height - 1) * 6u, 0, leaves);
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < std::min(kAhead, leaves.size()); ++i) __builtin_prefetch(leaves[i].leaf);
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      if (i + kAhead < leaves.size()) __builtin_prefetch(leaves[i + kAhead].leaf);
      out(leaves[i].chunk_number, presence_of(*leaves[i].leaf));
    }
  };
  if (kind == EntityKind::Node) collect(graph.node_keys);
  else if (kind == EntityKind::Edge) collect(graph.edge_endpoints);
  else collect(graph.groups.records);
}

}  // namespace

std::vector<LeafCount> selector_leaves(const GraphState& graph, EntityKind kind) {
  std::vector<LeafCount> out;
  collect_leaves(graph, kind, [&](std::uint32_t chunk, const PresenceBitmap& present) {
    out.push_back({chunk, presence_count(present)});
  });
  return out;
}

void selector_presence(const GraphState& graph, EntityKind kind, std::vector<std::uint32_t>& chunks,
                       std::vector<PresenceBitmap>& presence) {
  collect_leaves(graph, kind, [&](std::uint32_t chunk, const PresenceBitmap& present) {
    chunks.push_back(chunk);
    presence.push_back(present);
  });
}

UnitStream new_member_stream(const GroupMembers& members, IndexDomain domain) {
  return std::make_unique<PresenceStream<PresenceBitmap>>(members.members, domain);
}

std::uint64_t count_entities(const GraphState& graph, EntityKind kind) {
  switch (kind) {
    case EntityKind::Node:
      return present_count(graph.node_keys);
    case EntityKind::Edge:
      return present_count(graph.edge_endpoints);
    case EntityKind::Group:
      break;
  }
  return graph.groups.group_count;
}

}  // namespace rozodudo::query
