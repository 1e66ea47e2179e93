#include "query/graph/reads.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <vector>

#include <tbb/blocked_range.h>

#include "core/loops.hpp"
#include "core/quorvel/state/chunk_tree_iter.hpp"

namespace rozodudo::query {

void collect_group_member_addresses(MemberAddressSet& set, const GraphState& state, std::uint32_t group,
                                    IndexDomain members) {
  const Shared<GroupRecord>* record = group_at(state.groups, GroupAddress{group});
  if (record == nullptr) return;
  const GroupMembers& side = members == IndexDomain::Edge ? (**record).edge_members : (**record).node_members;
  for (const auto& leaf : chunk_tree_leaves(side.members)) {
    for (std::uint32_t w = 0; w < 4; ++w) {
      const std::uint32_t base = (leaf.chunk_number << 8) + 64 * w;
      for (std::uint64_t bits = leaf.leaf->words[w]; bits != 0; bits &= bits - 1)
        set.insert(base + static_cast<std::uint32_t>(std::countr_zero(bits)));
    }
  }
}

namespace {

// Lists shorter than this are read in list order.
constexpr std::size_t kBucketedFrom = 2048;
// Lists of this many keys read their leaves on the pool.
constexpr std::size_t kPooledFrom = std::size_t{1} << 15;
// Lists of this many keys are split into pieces of kPiece read side by side.
constexpr std::size_t kPiecesFrom = std::size_t{1} << 19;
constexpr std::size_t kPiece = std::size_t{1} << 17;

struct KeyLeaf {
  const KeyChunk* leaf = nullptr;
  bool dense = false;
  bool texts = false;

  KeyLeaf() = default;
  KeyLeaf(const GraphState& state, std::uint32_t chunk) : leaf(state.node_keys.chunk_at(chunk)) {
    ensure(leaf != nullptr, kNodeMustExist);
    dense = presence_count(leaf->present) == 256;
    texts = !presence_is_empty(leaf->holds_string);
  }
  // The integer key of the slot's node; false when it is a text.
  bool int_key(Slot slot, std::int64_t& out) const {
    ensure(dense || presence_contains(leaf->present, slot), kNodeMustExist);
    if (texts && presence_contains(leaf->holds_string, slot)) return false;
    out = static_cast<std::int64_t>(leaf->packed_keys[dense ? slot : presence_rank(leaf->present, slot)]);
    return true;
  }
};

std::size_t read_in_list_order(const GraphState& state, std::span<const std::uint32_t> addresses, std::int64_t* out) {
  std::uint32_t chunk = ~std::uint32_t{0};
  KeyLeaf leaf;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::uint32_t address = addresses[i];
    if (chunk_number_of(address) != chunk) {
      chunk = chunk_number_of(address);
      leaf = KeyLeaf(state, chunk);
    }
    if (!leaf.int_key(slot_of(address), out[i])) return i;
  }
  return addresses.size();
}

// Leaf by leaf, the positions first bucketed by leaf; the leaves split over the
// pool when `pooled` and the list is long.
std::size_t read_bucketed(const GraphState& state, std::span<const std::uint32_t> addresses, std::int64_t* out,
                          bool pooled) {
  const std::size_t n = addresses.size();
  if (n < kBucketedFrom) return read_in_list_order(state, addresses, out);
  std::uint32_t top = 0;
  bool rising = true;
  for (std::size_t i = 0; i < n; ++i) {
    top = std::max(top, chunk_number_of(addresses[i]));
    rising &= i == 0 || addresses[i - 1] < addresses[i];
  }
  const std::size_t chunks = std::size_t{top} + 1;
  // Rising lists read each leaf once already; very sparse ones would pay more
  // for the buckets than they save.
  if (rising || chunks > 4 * n) return read_in_list_order(state, addresses, out);
  // Positions by leaf, in list order within each: a counting sort. After the
  // placing pass, ends[c] is the end of leaf c's positions (and its start is ends[c - 1]).
  std::vector<std::uint32_t> ends(chunks + 1, 0);
  for (std::uint32_t a : addresses) ++ends[chunk_number_of(a) + 1];
  for (std::size_t c = 1; c <= chunks; ++c) ends[c] += ends[c - 1];
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[ends[chunk_number_of(addresses[i])]++] = static_cast<std::uint32_t>(i);
  std::atomic<std::size_t> first_text{n};
  auto read_leaves = [&](std::size_t from, std::size_t to) {
    std::size_t text = n;
    for (std::size_t c = from; c < to; ++c) {
      const std::uint32_t begin = c == 0 ? 0 : ends[c - 1];
      const std::uint32_t end = ends[c];
      if (begin == end) continue;
      const KeyLeaf leaf(state, static_cast<std::uint32_t>(c));
      for (std::uint32_t k = begin; k < end; ++k) {
        const std::uint32_t i = order[k];
        if (!leaf.int_key(slot_of(addresses[i]), out[i])) text = std::min<std::size_t>(text, i);
      }
    }
    for (std::size_t seen = first_text.load(); text < seen && !first_text.compare_exchange_weak(seen, text);) {
    }
  };
  if (!pooled || n < kPooledFrom) {
    read_leaves(0, chunks);
  } else {
    constexpr std::size_t kLeaves = 64;  // leaves a piece reads
    loops::parallel_pieces((chunks + kLeaves - 1) / kLeaves, [&](std::size_t p) {
      read_leaves(p * kLeaves, std::min(chunks, (p + 1) * kLeaves));
    });
  }
  return first_text.load();
}

}  // namespace

std::size_t read_node_int_keys(const GraphState& state, std::span<const std::uint32_t> addresses,
                               std::int64_t* out) {
  const std::size_t n = addresses.size();
  if (n < kPiecesFrom) return read_bucketed(state, addresses, out, true);
  // Bucketing is a serial pass over the list: a long list is read in pieces
  // on the pool, each bucketed by leaf on its own.
  std::atomic<std::size_t> first_text{n};
  const std::size_t pieces = (n + kPiece - 1) / kPiece;
  loops::parallel_pieces(pieces, [&](std::size_t p) {
    const std::size_t from = p * kPiece;
    const std::size_t size = std::min(kPiece, n - from);
    const std::size_t read = read_bucketed(state, addresses.subspan(from, size), out + from, false);
    if (read == size) return;
    const std::size_t text = from + read;
    for (std::size_t seen = first_text.load(); text < seen && !first_text.compare_exchange_weak(seen, text);) {
    }
  });
  return first_text.load();
}

}  // namespace rozodudo::query
