#include "core/quorvel/state/bulk_removal.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include <tbb/blocked_range.h>

#include "core/fault.hpp"
#include "core/loops.hpp"
#include "core/quorvel/state/attribute_mutations.hpp"
#include "core/quorvel/state/chunk_tree_iter.hpp"
#include "core/quorvel/state/dictionary_fill.hpp"
#include "core/quorvel/state/entity_side.hpp"
#include "core/quorvel/state/lookups.hpp"

namespace rozodudo {
namespace {

constexpr const char* kCellsMatchPresence = "Leaf cells must match its presence bits.";
constexpr const char* kSpanInBytes = "Text span must lie within the leaf's bytes.";

using Addresses = std::vector<std::uint32_t>;

// Stable LSD radix sort by a 32-bit key, 11 bits a pass, only as many passes
// as the largest key needs.
template <class T, class Key>
void radix_sort(std::vector<T>& items, Key key) {
  if (items.size() < 256) {
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
    return;
  }
  std::uint32_t all = 0;
  for (const T& item : items) all |= key(item);
  constexpr unsigned kBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  std::vector<T> scratch(items.size());
  std::vector<std::size_t> counts(kBuckets);
  for (unsigned shift = 0; shift < 32 && (all >> shift) != 0; shift += kBits) {
    std::fill(counts.begin(), counts.end(), 0);
    for (const T& item : items) ++counts[(key(item) >> shift) & (kBuckets - 1)];
    std::size_t sum = 0;
    for (std::size_t& c : counts) sum += std::exchange(c, sum);
    for (const T& item : items) scratch[counts[(key(item) >> shift) & (kBuckets - 1)]++] = item;
    items.swap(scratch);
  }
}

// Sorted, each address once: through bits over the span when that is dense
// (as the edges of many nodes are), else by sorting.
void sort_unique(Addresses& addresses) {
  if (addresses.empty()) return;
  const auto [low, high] = std::minmax_element(addresses.begin(), addresses.end());
  const std::uint32_t first = *low;
  const std::uint64_t words = ((std::uint64_t{*high} - first) >> 6) + 1;
  if (words > addresses.size()) {
    radix_sort(addresses, [](std::uint32_t a) { return a; });
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    return;
  }
  std::vector<std::uint64_t> bits(words);
  for (std::uint32_t a : addresses) bits[(a - first) >> 6] |= std::uint64_t{1} << ((a - first) & 63);
  addresses.clear();
  for (std::size_t w = 0; w < bits.size(); ++w)
    for (std::uint64_t b = bits[w]; b != 0; b &= b - 1)
      addresses.push_back(first + static_cast<std::uint32_t>(w * 64 + std::countr_zero(b)));
}

// Whether an address is in a sorted list: bits over the list's span while they
// take little more room than the list, else a binary search.
class AddressSet {
 public:
  explicit AddressSet(const Addresses& sorted) : sorted_(sorted) {
    if (sorted.empty()) return;
    first_ = sorted.front();
    const std::uint64_t words = ((std::uint64_t{sorted.back()} - first_) >> 6) + 1;
    if (words > 2 * sorted.size() + 64) return;
    bits_.assign(words, 0);
    for (std::uint32_t a : sorted) bits_[(a - first_) >> 6] |= std::uint64_t{1} << ((a - first_) & 63);
  }

  bool contains(std::uint32_t address) const {
    if (bits_.empty()) return std::binary_search(sorted_.begin(), sorted_.end(), address);
    if (address < first_) return false;
    const std::uint64_t offset = address - first_;
    return (offset >> 6) < bits_.size() && ((bits_[offset >> 6] >> (offset & 63)) & 1);
  }

 private:
  const Addresses& sorted_;
  std::uint32_t first_ = 0;
  std::vector<std::uint64_t> bits_;
};

PresenceBitmap both(const PresenceBitmap& a, const PresenceBitmap& b) {
  PresenceBitmap out;
  for (unsigned i = 0; i < 4; ++i) out.words[i] = a.words[i] & b.words[i];
  return out;
}

PresenceBitmap minus(const PresenceBitmap& a, const PresenceBitmap& b) {
  PresenceBitmap out;
  for (unsigned i = 0; i < 4; ++i) out.words[i] = a.words[i] & ~b.words[i];
  return out;
}

// The slots of one leaf that a run of sorted addresses names; [begin, end) in the list.
struct LeafRun {
  std::uint32_t chunk;
  PresenceBitmap slots;
  std::size_t begin;
  std::size_t end;
};

std::vector<LeafRun> leaf_runs(const Addresses& sorted) {
  std::vector<LeafRun> runs;
  for (std::size_t at = 0; at < sorted.size();) {
    LeafRun run{chunk_number_of(sorted[at]), {}, at, at};
    for (; at < sorted.size() && chunk_number_of(sorted[at]) == run.chunk; ++at)
      presence_assign(run.slots, slot_of(sorted[at]), true);
    run.end = at;
    runs.push_back(run);
  }
  return runs;
}

bool leaf_is_empty(const KeyChunk& leaf) { return presence_is_empty(leaf.present); }
bool leaf_is_empty(const AttributeChunk& leaf) { return attribute_chunk_is_empty(leaf); }
bool leaf_is_empty(const EndpointChunk& leaf) { return presence_is_empty(leaf.present); }
bool leaf_is_empty(const MembershipChunk& leaf) { return presence_is_empty(leaf.present); }
bool leaf_is_empty(const AdjacencyChunk& leaf) { return adjacency_is_empty(leaf); }
bool leaf_is_empty(const PresenceBitmap& leaf) { return presence_is_empty(leaf); }

// Leaves a task takes at least, so that small removals stay on one thread.
constexpr std::size_t kLeafGrain = 32;

// Every leaf a run names rebuilt by `without` (none: unchanged) on worker
// threads, then put into the tree; an emptied leaf is pruned with its path.
template <class Leaf, class Run, class Without>
void rebuild_leaves(ChunkTree<Leaf>& tree, std::span<const Run> runs, Without without) {
  std::vector<std::optional<Leaf>> built(runs.size());
  loops::parallel_for(tbb::blocked_range<std::size_t>(0, runs.size(), kLeafGrain), [&](const auto& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i)
      if (const Leaf* old = tree.chunk_at(runs[i].chunk)) built[i] = without(*old, runs[i]);
  });
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (!built[i]) continue;
    if (leaf_is_empty(*built[i])) tree.prune_empty_path(runs[i].chunk);
    else tree.leaf_slot(runs[i].chunk) = ChunkNode<Leaf>::chunk(Shared<Leaf>::make(std::move(*built[i])));
  }
}

// The cells of the slots of `dense` that `removed` lacks; cells stand in slot order.
template <class Cell>
std::vector<Cell> cells_without(const PresenceBitmap& dense, const std::vector<Cell>& cells,
                                const PresenceBitmap& removed) {
  ensure(cells.size() == presence_count(dense), kCellsMatchPresence);
  std::vector<Cell> out;
  if constexpr (std::is_trivially_copyable_v<Cell>) {
    // Every cell written at the count kept so far, with no branch on which
    // slots go (a subgraph scatters them); one cell more takes the last write.
    out.resize(presence_count(minus(dense, removed)) + 1);
    std::size_t i = 0, kept = 0;
    for (unsigned w = 0; w < 4; ++w) {
      const std::uint64_t going = removed.words[w];
      for (std::uint64_t bits = dense.words[w]; bits != 0; bits &= bits - 1) {
        out[kept] = cells[i++];
        kept += ((going >> std::countr_zero(bits)) & 1) ^ 1;
      }
    }
    out.pop_back();
  } else {
    out.reserve(cells.size());
    std::size_t i = 0;
    for (Slot slot : presence_slots(dense)) {
      if (!presence_contains(removed, slot)) out.push_back(cells[i]);
      ++i;
    }
  }
  return out;
}

struct ByteSpan {
  std::uint32_t start;
  std::uint32_t end;
};

// Texts cut out of a leaf's byte buffer, closing their gaps: the texts that
// stay keep their order and move down by what was cut before them.
class TextCut {
 public:
  TextCut(std::vector<ByteSpan> cut, std::size_t byte_count) : cut_(std::move(cut)) {
    for (const ByteSpan& s : cut_) ensure(s.start <= s.end && s.end <= byte_count, kSpanInBytes);
    // Texts stored one after another come in order already.
    auto by_start = [](const ByteSpan& a, const ByteSpan& b) { return a.start < b.start; };
    if (!std::is_sorted(cut_.begin(), cut_.end(), by_start)) std::sort(cut_.begin(), cut_.end(), by_start);
    before_.reserve(cut_.size() + 1);
    before_.push_back(0);
    for (const ByteSpan& s : cut_) before_.push_back(before_.back() + (s.end - s.start));
  }

  // What was cut from spans starting before `start`.
  std::uint32_t shift(std::uint32_t start) const {
    const auto at = std::partition_point(cut_.begin(), cut_.end(), [&](const ByteSpan& s) { return s.start < start; });
    return before_[static_cast<std::size_t>(at - cut_.begin())];
  }

  std::vector<std::uint8_t> bytes_without(const std::vector<std::uint8_t>& bytes) const {
    std::vector<std::uint8_t> out;
    out.reserve(bytes.size() - before_.back());
    std::size_t from = 0;
    // An empty text may start where the text cut before it ends, or inside
    // it: only the bytes between the end so far and the next start are kept.
    for (const ByteSpan& s : cut_) {
      if (s.start > from) out.insert(out.end(), bytes.begin() + from, bytes.begin() + s.start);
      from = std::max<std::size_t>(from, s.end);
    }
    out.insert(out.end(), bytes.begin() + from, bytes.end());
    return out;
  }

 private:
  std::vector<ByteSpan> cut_;
  std::vector<std::uint32_t> before_;
};

std::optional<KeyChunk> keys_without(const KeyChunk& old, const LeafRun& run) {
  const PresenceBitmap removed = both(old.present, run.slots);
  if (presence_is_empty(removed)) return std::nullopt;
  ensure(old.packed_keys.size() == presence_count(old.present), kCellsMatchPresence);
  KeyChunk out;
  out.present = minus(old.present, removed);
  out.holds_string = minus(old.holds_string, removed);
  out.packed_keys.reserve(old.packed_keys.size());
  std::vector<ByteSpan> cut;
  std::size_t i = 0;
  for (Slot slot : presence_slots(old.present)) {
    const std::uint64_t packed = old.packed_keys[i++];
    if (!presence_contains(removed, slot)) out.packed_keys.push_back(packed);
    else if (presence_contains(old.holds_string, slot))
      cut.push_back({static_cast<std::uint32_t>(packed >> 32), static_cast<std::uint32_t>(packed)});
  }
  if (cut.empty()) {
    out.bytes = old.bytes;
    return out;
  }
  const TextCut text(std::move(cut), old.bytes.size());
  out.bytes = text.bytes_without(old.bytes);
  i = 0;
  for (Slot slot : presence_slots(out.present)) {
    std::uint64_t& packed = out.packed_keys[i++];
    if (!presence_contains(out.holds_string, slot)) continue;
    const std::uint64_t shift = text.shift(static_cast<std::uint32_t>(packed >> 32));
    packed -= (shift << 32) | shift;
  }
  return out;
}

// Bytes a short text is copied in, whatever its length: no branch on whether
// it stays, the next text written over what lies past it.
constexpr std::uint32_t kShortText = 16;

// The texts that stay, when the texts lie end to end in slot order over all
// the bytes (as texts written one after another do): what cutting the others
// leaves, the kept texts end to end, written with no branch per slot. None
// when the texts lie otherwise.
std::optional<StringCells> packed_strings_without(const StringCells& old, const PresenceBitmap& dense,
                                                  const PresenceBitmap& removed) {
  StringCells out;
  out.spans.resize(presence_count(minus(dense, removed)) + 1);
  std::uint32_t at = 0, end = 0;
  bool packed = true;
  std::size_t i = 0, kept = 0;
  for (unsigned w = 0; w < 4; ++w) {
    const std::uint64_t going = removed.words[w];
    for (std::uint64_t bits = dense.words[w]; bits != 0; bits &= bits - 1) {
      const StringSpan span = old.spans[i++];
      packed &= span.start == end && span.end >= span.start;
      end = span.end;
      const std::uint32_t stays = ((going >> std::countr_zero(bits)) & 1) ^ 1;
      const std::uint32_t length = span.end - span.start;
      out.spans[kept] = {at, at + length};
      kept += stays;
      at += length & (0u - stays);
    }
  }
  if (!packed || end != old.bytes.size()) return std::nullopt;
  out.spans.pop_back();
  out.bytes.resize(std::size_t{at} + kShortText);
  const std::uint8_t* from = old.bytes.data();
  std::uint8_t* to = out.bytes.data();
  const std::uint32_t size = end;
  at = 0;
  i = 0;
  for (unsigned w = 0; w < 4; ++w) {
    const std::uint64_t going = removed.words[w];
    for (std::uint64_t bits = dense.words[w]; bits != 0; bits &= bits - 1) {
      const StringSpan span = old.spans[i++];
      const std::uint32_t stays = ((going >> std::countr_zero(bits)) & 1) ^ 1;
      const std::uint32_t length = span.end - span.start;
      if (length <= kShortText && size - span.start >= kShortText) std::memcpy(to + at, from + span.start, kShortText);
      else if (stays && length != 0) std::memcpy(to + at, from + span.start, length);  // an empty store has no bytes
      at += length & (0u - stays);
    }
  }
  out.bytes.resize(at);
  return out;
}

StringCells strings_without(const StringCells& old, const PresenceBitmap& removed) {
  const PresenceBitmap dense = minus(old.present, old.null);
  ensure(old.spans.size() == presence_count(dense), kCellsMatchPresence);
  if (auto packed = packed_strings_without(old, dense, removed)) return std::move(*packed);
  StringCells out;
  std::vector<ByteSpan> cut;
  std::size_t i = 0;
  for (Slot slot : presence_slots(dense)) {
    const StringSpan span = old.spans[i++];
    if (presence_contains(removed, slot)) cut.push_back({span.start, span.end});
    else out.spans.push_back(span);
  }
  if (cut.empty()) {
    out.bytes = old.bytes;
    return out;
  }
  const TextCut text(std::move(cut), old.bytes.size());
  out.bytes = text.bytes_without(old.bytes);
  for (StringSpan& span : out.spans) {
    const std::uint32_t shift = text.shift(span.start);
    span.start -= shift;
    span.end -= shift;
  }
  return out;
}

std::optional<AttributeChunk> attributes_without(const AttributeChunk& old, const LeafRun& run) {
  return std::visit(
      [&](const auto& cells) -> std::optional<AttributeChunk> {
        using Cells = std::decay_t<decltype(cells)>;
        const PresenceBitmap removed = both(cells.present, run.slots);
        if (presence_is_empty(removed)) return std::nullopt;
        Cells out;
        if constexpr (std::is_same_v<Cells, StringCells>) out = strings_without(cells, removed);
        else if constexpr (std::is_same_v<Cells, BoolCells>) out.truth = minus(cells.truth, removed);
        else out.cells = cells_without(minus(cells.present, cells.null), cells.cells, removed);
        out.present = minus(cells.present, removed);
        out.null = minus(cells.null, removed);
        return AttributeChunk(std::move(out));
      },
      old);
}

std::optional<EndpointChunk> endpoints_without(const EndpointChunk& old, const LeafRun& run) {
  const PresenceBitmap removed = both(old.present, run.slots);
  if (presence_is_empty(removed)) return std::nullopt;
  return EndpointChunk{minus(old.present, removed), cells_without(old.present, old.cells, removed)};
}

std::optional<MembershipChunk> memberships_without(const MembershipChunk& old, const LeafRun& run) {
  const PresenceBitmap removed = both(old.present, run.slots);
  if (presence_is_empty(removed)) return std::nullopt;
  return MembershipChunk{minus(old.present, removed), cells_without(old.present, old.cells, removed)};
}

void remove_attribute_cells(AttributeDirectory& directory, std::span<const LeafRun> runs) {
  if (runs.empty()) return;
  loops::parallel_for(std::size_t{0}, directory.attributes.size(), [&](std::size_t p) {
    rebuild_leaves(directory.attributes[p].second, runs, attributes_without);
  });
  prune_empty_columns(directory);
}

// An adjacency entry to take out of a node's cell: the pair (neighbour, edge)
// that stands there.
struct CellEdge {
  std::uint32_t node;
  AdjacencyEntry entry;
};

// The adjacency of one leaf to change: cells dropped whole (removed nodes) and
// entries taken out of the others, sorted by node, then entry.
struct AdjacencyRun {
  std::uint32_t chunk;
  PresenceBitmap dropped;
  std::span<const CellEdge> taken;
};

// Whether each entry of a cell, asked in cell order, is one of the cell's taken
// entries. A cell's entries ascend (by neighbour, then edge), as the taken ones
// do, so one forward walk over those answers them all, however many there are.
class TakenEntries {
 public:
  explicit TakenEntries(std::span<const CellEdge> taken) : taken_(taken) {}

  bool takes(const AdjacencyEntry& entry) {
    // The walk never steps back: an entry out of order is searched for instead.
    if (at_ > 0 && !(taken_[at_ - 1].entry < entry)) {
      const auto found = std::partition_point(taken_.begin(), taken_.end(),
                                              [&](const CellEdge& c) { return c.entry < entry; });
      return found != taken_.end() && found->entry == entry;
    }
    while (at_ < taken_.size() && taken_[at_].entry < entry) ++at_;
    return at_ < taken_.size() && taken_[at_].entry == entry;
  }

 private:
  std::span<const CellEdge> taken_;
  std::size_t at_ = 0;
};

// The leaf without the cells of `dropped` and without the entries that the
// taker of each other cell takes; `taker(cell)` gives none when the cell loses
// nothing, else something whose `takes(entry)` is asked in cell order. A spill
// chunk that loses nothing stays shared.
template <class Taker>
std::optional<AdjacencyChunk> adjacency_without_by(const AdjacencyChunk& old, const PresenceBitmap& dropped,
                                                   Taker taker) {
  AdjacencyChunk out;
  out.entries.reserve(old.entries.size());
  bool changed = false;
  for (unsigned cell = 0; cell < 256; ++cell) {
    out.offsets[cell] = static_cast<std::uint16_t>(out.entries.size());
    const std::size_t lo = old.offsets[cell];
    const std::size_t hi = old.offsets[cell + 1];
    ensure(lo <= hi && hi <= old.entries.size(), kCellsMatchPresence);
    const AdjacencyEntry* entries = old.entries.data();
    if (presence_contains(dropped, static_cast<Slot>(cell))) {
      changed = changed || lo != hi;
      continue;
    }
    if (lo == hi) continue;
    auto taken_here = taker(cell);
    if (!taken_here) {
      out.entries.insert(out.entries.end(), entries + lo, entries + hi);
      continue;
    }
    for (std::size_t k = lo; k < hi; ++k) {
      if (taken_here->takes(entries[k])) changed = true;
      else out.entries.push_back(entries[k]);
    }
  }
  out.offsets[256] = static_cast<std::uint16_t>(out.entries.size());

  for (const SpillEntry& spill : old.spills) {
    if (presence_contains(dropped, spill.cell_index)) {
      changed = true;
      continue;
    }
    auto taken_here = taker(spill.cell_index);
    if (!taken_here) {
      out.spills.push_back(spill);
      continue;
    }
    SpillEntry kept{spill.cell_index, {}};
    for (const Shared<SpillChunk>& chunk : spill.chunks) {
      const auto& entries = chunk->entries;
      // A chunk that loses nothing stays shared; the look ahead walks a copy.
      auto ahead = *taken_here;
      const auto taken_ahead = [&](const AdjacencyEntry& e) { return ahead.takes(e); };
      if (std::none_of(entries.begin(), entries.end(), taken_ahead)) {
        *taken_here = ahead;
        kept.chunks.push_back(chunk);
        continue;
      }
      changed = true;
      SpillChunk rest;
      for (const AdjacencyEntry& e : entries)
        if (!taken_here->takes(e)) rest.entries.push_back(e);
      if (!rest.entries.empty()) kept.chunks.push_back(Shared<SpillChunk>::make(std::move(rest)));
    }
    if (!kept.chunks.empty()) out.spills.push_back(std::move(kept));
  }
  if (!changed) return std::nullopt;
  return out;
}

std::optional<AdjacencyChunk> adjacency_without(const AdjacencyChunk& old, const AdjacencyRun& run) {
  return adjacency_without_by(old, run.dropped, [&](unsigned cell) -> std::optional<TakenEntries> {
    const auto [first, last] = std::equal_range(
        run.taken.begin(), run.taken.end(), cell, [](const auto& a, const auto& b) {
          if constexpr (std::is_same_v<std::decay_t<decltype(a)>, CellEdge>) return slot_of(a.node) < b;
          else return a < slot_of(b.node);
        });
    if (first == last) return std::nullopt;
    return TakenEntries(std::span<const CellEdge>(first, last));
  });
}

// One direction of the adjacency: the cells of removed nodes dropped, the
// removed edges taken out of the cells of nodes that stay.
void remove_adjacency(ChunkTree<AdjacencyChunk>& tree, std::span<const LeafRun> node_runs,
                      std::span<const CellEdge> taken) {
  std::vector<AdjacencyRun> runs;
  auto node_run = node_runs.begin();
  for (std::size_t at = 0; at < taken.size() || node_run != node_runs.end();) {
    const std::uint32_t chunk = std::min(at < taken.size() ? chunk_number_of(taken[at].node) : UINT32_MAX,
                                         node_run != node_runs.end() ? node_run->chunk : UINT32_MAX);
    AdjacencyRun run{chunk, {}, {}};
    if (node_run != node_runs.end() && node_run->chunk == chunk) run.dropped = (node_run++)->slots;
    const std::size_t from = at;
    while (at < taken.size() && chunk_number_of(taken[at].node) == chunk) ++at;
    run.taken = taken.subspan(from, at - from);
    runs.push_back(run);
  }
  rebuild_leaves(tree, std::span<const AdjacencyRun>(runs), adjacency_without);
}

// By node, then entry: the order adjacency_without takes them in. Stable
// passes from the last key to the first; edges named on their own come in
// address order already.
void sort_by_cell(std::vector<CellEdge>& items) {
  const auto by_edge = [](const CellEdge& a, const CellEdge& b) { return a.entry.edge_address < b.entry.edge_address; };
  if (!std::is_sorted(items.begin(), items.end(), by_edge))
    radix_sort(items, [](const CellEdge& c) { return c.entry.edge_address; });
  radix_sort(items, [](const CellEdge& c) { return c.entry.neighbor_address; });
  radix_sort(items, [](const CellEdge& c) { return c.node; });
}

struct HashedNode {
  std::uint32_t order;
  std::uint32_t address;
  std::uint64_t hash;
};

// The keys in the order of the dictionary's trie (its first digits, the first
// one most significant), so that removing them walks each branch once while it
// is in cache instead of a random path per key.
std::vector<HashedNode> in_trie_order(const std::vector<std::uint64_t>& hashes, const Addresses& nodes) {
  std::vector<HashedNode> out(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    std::uint32_t order = 0;
    for (unsigned digit = 0; digit < 5; ++digit) order = order << 6 | ((hashes[i] >> (6 * digit)) & 63);
    out[i] = HashedNode{order, nodes[i], hashes[i]};
  }
  radix_sort(out, [](const HashedNode& n) { return n.order; });
  return out;
}

// Both sides of every membership of the removed entities, and the ungrouped
// count of those that had none.
template <class Side>
void leave_groups(GraphState& state, std::size_t removed, std::span<const LeafRun> runs) {
  ChunkTree<MembershipChunk>& tree = Side::memberships(state);
  std::size_t grouped = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> left;  // (group, entity)
  if (!tree.empty()) {
    for (const LeafRun& run : runs) {
      const MembershipChunk* leaf = tree.chunk_at(run.chunk);
      if (leaf == nullptr) continue;
      for (const MembershipCell cell : membership_chunk_cells(*leaf)) {
        if (!presence_contains(run.slots, cell.slot)) continue;
        const auto groups = cell.memberships->groups();
        grouped += !groups.empty();
        for (GroupAddress g : groups) left.emplace_back(g.value, address_of(run.chunk, cell.slot));
      }
    }
    rebuild_leaves(tree, runs, memberships_without);
  }
  Side::ungrouped_count(state.groups) -= removed - grouped;

  std::sort(left.begin(), left.end());
  for (std::size_t at = 0; at < left.size();) {
    const std::uint32_t group = left[at].first;
    Addresses members;
    for (; at < left.size() && left[at].first == group; ++at) members.push_back(left[at].second);
    GroupRecord* record = group_record_mut(state.groups, GroupAddress{group});
    if (record == nullptr) continue;
    GroupMembers& set = Side::members(*record);
    const std::vector<LeafRun> member_runs = leaf_runs(members);
    for (const LeafRun& run : member_runs)
      if (const PresenceBitmap* leaf = set.members.chunk_at(run.chunk))
        set.member_count -= presence_count(both(*leaf, run.slots));
    rebuild_leaves(set.members, std::span<const LeafRun>(member_runs),
                   [](const PresenceBitmap& old, const LeafRun& run) -> std::optional<PresenceBitmap> {
                     if (presence_is_empty(both(old, run.slots))) return std::nullopt;
                     return minus(old, run.slots);
                   });
  }
}

Addresses address_values(const auto& addresses) {
  Addresses out;
  out.reserve(addresses.size());
  for (const auto& a : addresses) out.push_back(a.value);
  return out;
}

// Sorted by address, repeats are neighbours; only when there is one are the
// positions of the repeats looked at.
template <class Address>
std::optional<std::size_t> first_repeat(std::span<const Address> addresses) {
  Addresses sorted = address_values(addresses);
  radix_sort(sorted, [](std::uint32_t a) { return a; });
  if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) return std::nullopt;
  std::vector<std::pair<std::uint32_t, std::size_t>> at;
  at.reserve(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) at.emplace_back(addresses[i].value, i);
  std::sort(at.begin(), at.end());
  std::size_t first = addresses.size();
  for (std::size_t i = 1; i < at.size(); ++i)
    if (at[i].first == at[i - 1].first) first = std::min(first, at[i].second);
  return first;
}

}  // namespace

std::optional<std::size_t> first_repeated(std::span<const NodeAddress> addresses) { return first_repeat(addresses); }
std::optional<std::size_t> first_repeated(std::span<const EdgeAddress> addresses) { return first_repeat(addresses); }

void remove_in_bulk(GraphState& state, std::vector<NodeAddress> node_list, std::vector<EdgeAddress> edge_list) {
  Addresses nodes = address_values(node_list);
  Addresses edges = address_values(edge_list);
  sort_unique(nodes);
  const std::vector<LeafRun> node_runs = leaf_runs(nodes);

  // The keys are hashed now, while their leaves stand; the edges of removed
  // nodes are read from both of their adjacency cells.
  std::vector<std::uint64_t> hashes(nodes.size());
  loops::parallel_for(tbb::blocked_range<std::size_t>(0, node_runs.size(), kLeafGrain), [&](const auto& range) {
    for (std::size_t r = range.begin(); r != range.end(); ++r) {
      const LeafRun& run = node_runs[r];
      const KeyChunk* keys = state.node_keys.chunk_at(run.chunk);
      ensure(keys != nullptr, kNodeMustExist);
      for (std::size_t i = run.begin; i < run.end; ++i) {
        const auto key = key_of(*keys, slot_of(nodes[i]));
        ensure(key.has_value(), kNodeMustExist);
        hashes[i] = dictionary_hash(state.node_dictionary, *key);
      }
    }
  });

  // The edges of removed nodes come from both of their adjacency cells; each
  // also leaves the cell of its other endpoint when that node stays.
  const AddressSet removed_nodes(nodes);
  struct Incident {
    Addresses edges;
    std::vector<CellEdge> outgoing;  // taken out of the outgoing cells of nodes that stay
    std::vector<CellEdge> incoming;
  };
  // Blocks of leaves on worker threads, joined in order.
  const std::size_t block_count = std::min<std::size_t>(node_runs.size(), 64);
  std::vector<Incident> blocks(block_count);
  loops::parallel_for(std::size_t{0}, block_count, [&](std::size_t b) {
    Incident& found = blocks[b];
    for (std::size_t r = b * node_runs.size() / block_count; r < (b + 1) * node_runs.size() / block_count; ++r) {
      const LeafRun& run = node_runs[r];
      const AdjacencyChunk* out = state.adjacency_outgoing.chunk_at(run.chunk);
      const AdjacencyChunk* in = state.adjacency_incoming.chunk_at(run.chunk);
      for (std::size_t i = run.begin; i < run.end; ++i) {
        if (out != nullptr)
          for (const AdjacencyEntry& entry : adjacency_entries(*out, slot_of(nodes[i]))) {
            found.edges.push_back(entry.edge_address);
            if (!removed_nodes.contains(entry.neighbor_address))
              found.incoming.push_back({entry.neighbor_address, {nodes[i], entry.edge_address}});
          }
        if (in != nullptr)
          for (const AdjacencyEntry& entry : adjacency_entries(*in, slot_of(nodes[i]))) {
            found.edges.push_back(entry.edge_address);
            if (!removed_nodes.contains(entry.neighbor_address))
              found.outgoing.push_back({entry.neighbor_address, {nodes[i], entry.edge_address}});
          }
      }
    }
  });
  std::vector<CellEdge> outgoing;
  std::vector<CellEdge> incoming;
  Addresses incident;
  {
    std::size_t e = 0, o = 0, i = 0;
    for (const Incident& found : blocks) {
      e += found.edges.size();
      o += found.outgoing.size();
      i += found.incoming.size();
    }
    incident.reserve(e);
    outgoing.reserve(o);
    incoming.reserve(i);
    for (Incident& found : blocks) {
      incident.insert(incident.end(), found.edges.begin(), found.edges.end());
      outgoing.insert(outgoing.end(), found.outgoing.begin(), found.outgoing.end());
      incoming.insert(incoming.end(), found.incoming.begin(), found.incoming.end());
      found = Incident{};
    }
  }
  // Edges named on their own leave both endpoints' cells, unless a removed
  // endpoint's cells gave them already.
  sort_unique(edges);
  for (const LeafRun& run : leaf_runs(edges)) {
    const EndpointChunk* leaf = state.edge_endpoints.chunk_at(run.chunk);
    ensure(leaf != nullptr, kEdgeMustExist);
    for (std::size_t i = run.begin; i < run.end; ++i) {
      const EdgeEndpoints* ends = endpoints_at(*leaf, slot_of(edges[i]));
      ensure(ends != nullptr, kEdgeMustExist);
      const std::uint32_t source = ends->source_address.value;
      const std::uint32_t target = ends->target_address.value;
      if (removed_nodes.contains(source) || removed_nodes.contains(target)) continue;
      outgoing.push_back({source, {target, edges[i]}});
      incoming.push_back({target, {source, edges[i]}});
    }
  }
  edges.insert(edges.end(), incident.begin(), incident.end());
  sort_unique(edges);
  const std::vector<LeafRun> edge_runs = leaf_runs(edges);
  loops::parallel_invoke([&] { sort_by_cell(outgoing); }, [&] { sort_by_cell(incoming); });

  loops::parallel_invoke(
      [&] { rebuild_leaves(state.node_keys, std::span<const LeafRun>(node_runs), keys_without); },
      [&] { remove_attribute_cells(state.node_attributes, node_runs); },
      [&] { remove_attribute_cells(state.edge_attributes, edge_runs); },
      [&] { rebuild_leaves(state.edge_endpoints, std::span<const LeafRun>(edge_runs), endpoints_without); },
      [&] { remove_adjacency(state.adjacency_outgoing, node_runs, outgoing); },
      [&] { remove_adjacency(state.adjacency_incoming, node_runs, incoming); },
      [&] {
        leave_groups<NodeSide>(state, nodes.size(), node_runs);
        leave_groups<EdgeSide>(state, edges.size(), edge_runs);
      },
      [&] {
        for (const HashedNode& node : in_trie_order(hashes, nodes))
          dictionary_remove(state.node_dictionary, node.hash, node.address);
      });
  state.node_count -= nodes.size();
  state.edge_count -= edges.size();
}


// ---- Keeping a small part: the kept state built from what stays ----

namespace {

// The slot holding the leaf of `chunk`, so that a leaf losing nothing is shared.
template <class Leaf>
const ChunkNode<Leaf>* leaf_node(const ChunkTree<Leaf>& tree, std::uint32_t chunk) {
  if (!tree.root || tree.height < chunk_digits(chunk)) return nullptr;
  const ChunkNode<Leaf>* node = &tree.root;
  for (unsigned level = tree.height; level >= 1; --level) {
    if (node->is_chunk()) return nullptr;
    node = &node->as_branch().children[chunk_digit(chunk, level)];
    if (!*node) return nullptr;
  }
  return node->is_chunk() ? node : nullptr;
}

template <class Leaf>
std::size_t leaf_count(const ChunkTree<Leaf>& tree) {
  std::size_t n = 0;
  for (const auto& entry : chunk_tree_leaves(tree)) n += entry.leaf != nullptr;
  return n;
}

// The runs of the slots that go from each leaf holding kept entities.
std::vector<LeafRun> going_runs(std::span<const LeafRun> kept) {
  std::vector<LeafRun> out(kept.begin(), kept.end());
  for (LeafRun& run : out)
    for (auto& word : run.slots.words) word = ~word;
  return out;
}

// The tree that removing everything but the kept slots leaves: the leaf of
// each run (the slots that go) rebuilt by `without` (none: shared as it is),
// emptied leaves and the leaves of no run left out. Pruning makes the height
// the least that holds the leaves, so a tree that loses no leaf keeps its own.
template <class Leaf, class Run, class Without>
ChunkTree<Leaf> kept_tree(const ChunkTree<Leaf>& old, std::span<const Run> runs, Without without) {
  const std::size_t old_leaves = leaf_count(old);
  if (old_leaves == 0) return old;
  std::vector<const ChunkNode<Leaf>*> olds(runs.size());
  std::vector<std::optional<Leaf>> built(runs.size());
  loops::parallel_for(tbb::blocked_range<std::size_t>(0, runs.size(), kLeafGrain), [&](const auto& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i)
      if ((olds[i] = leaf_node(old, runs[i].chunk))) built[i] = without(olds[i]->as_chunk(), runs[i]);
  });
  ChunkTree<Leaf> out;
  std::size_t leaves = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (olds[i] == nullptr) continue;
    if (!built[i]) out.leaf_slot(runs[i].chunk) = *olds[i];
    else if (!leaf_is_empty(*built[i]))
      out.leaf_slot(runs[i].chunk) = ChunkNode<Leaf>::chunk(Shared<Leaf>::make(std::move(*built[i])));
    else continue;
    ++leaves;
  }
  if (leaves == old_leaves) {
    while (out.height < old.height) {
      Shared<Branch<Leaf>> wrapper = Shared<Branch<Leaf>>::make();
      wrapper.make_mut().children[0] = std::move(out.root);
      out.root = ChunkNode<Leaf>::branch(std::move(wrapper));
      ++out.height;
    }
  }
  return out;
}

void keep_attribute_cells(AttributeDirectory& directory, std::span<const LeafRun> going) {
  loops::parallel_for(std::size_t{0}, directory.attributes.size(), [&](std::size_t p) {
    AttributeColumn& column = directory.attributes[p].second;
    column = kept_tree(column, going, attributes_without);
  });
  prune_empty_columns(directory);
}

// The memberships of the kept entities, the ungrouped count of those in none,
// and each group's members narrowed to the kept ones.
template <class Side>
void keep_groups(GraphState& state, const Addresses& kept, std::span<const LeafRun> kept_runs,
                 std::span<const LeafRun> going) {
  ChunkTree<MembershipChunk>& tree = Side::memberships(state);
  std::size_t grouped = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stay;  // (group, entity)
  if (!tree.empty()) {
    for (const LeafRun& run : kept_runs) {
      const MembershipChunk* leaf = tree.chunk_at(run.chunk);
      if (leaf == nullptr) continue;
      for (std::size_t i = run.begin; i < run.end; ++i) {
        const auto groups = memberships_at(*leaf, slot_of(kept[i]));
        grouped += !groups.empty();
        for (GroupAddress g : groups) stay.emplace_back(g.value, kept[i]);
      }
    }
    tree = kept_tree(tree, going, memberships_without);
  }
  Side::ungrouped_count(state.groups) = kept.size() - grouped;

  std::sort(stay.begin(), stay.end());
  struct Narrowed {
    std::uint32_t group;
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Narrowed> narrowed;
  std::size_t at = 0;
  for (const auto& item : groups_iter(state.groups)) {
    const std::uint64_t members = Side::members(**item.cell.record).member_count;
    while (at < stay.size() && stay[at].first < item.address) ++at;
    const std::size_t from = at;
    while (at < stay.size() && stay[at].first == item.address) ++at;
    if (members != at - from) narrowed.push_back({item.address, from, at});
  }
  for (const Narrowed& group : narrowed) {
    Addresses members;
    members.reserve(group.end - group.begin);
    for (std::size_t i = group.begin; i < group.end; ++i) members.push_back(stay[i].second);
    GroupMembers& set = Side::members(*group_record_mut(state.groups, GroupAddress{group.group}));
    const std::vector<LeafRun> gone = going_runs(leaf_runs(members));
    set.members = kept_tree(set.members, std::span<const LeafRun>(gone),
                            [](const PresenceBitmap& old, const LeafRun& run) -> std::optional<PresenceBitmap> {
                              if (presence_is_empty(both(old, run.slots))) return std::nullopt;
                              return minus(old, run.slots);
                            });
    set.member_count = members.size();
  }
}

// An entry goes when `goes` says so.
template <class Goes>
struct TakenWhere {
  const Goes* goes;
  bool takes(const AdjacencyEntry& entry) const { return (*goes)(entry); }
};

// One direction of the adjacency of the kept leaves: per run, its slots'
// cells dropped whole and the entries `goes` names taken from the others; the
// leaves of no run left out.
template <class Goes>
ChunkTree<AdjacencyChunk> kept_adjacency(const ChunkTree<AdjacencyChunk>& tree, std::span<const LeafRun> runs,
                                         const Goes& goes) {
  return kept_tree(tree, runs, [&](const AdjacencyChunk& old, const LeafRun& run) {
    return adjacency_without_by(old, run.slots,
                                [&](unsigned) { return std::optional<TakenWhere<Goes>>(TakenWhere<Goes>{&goes}); });
  });
}

// The edge columns narrowed to the kept edges, sorted and distinct. When every
// edge stays (nodes kept with all their edges), they stay as they are.
void keep_edge_columns(GraphState& state, const Addresses& edges) {
  std::size_t present = 0;
  for (const auto& entry : chunk_tree_leaves(state.edge_endpoints)) present += presence_count(entry.leaf->present);
  if (present == edges.size()) {
    prune_empty_columns(state.edge_attributes);
    state.edge_count = edges.size();
    return;
  }
  const std::vector<LeafRun> kept = leaf_runs(edges);
  const std::vector<LeafRun> going = going_runs(kept);
  const std::span<const LeafRun> gone(going);
  loops::parallel_invoke([&] { state.edge_endpoints = kept_tree(state.edge_endpoints, gone, endpoints_without); },
                         [&] { keep_attribute_cells(state.edge_attributes, gone); });
  state.edge_count = edges.size();
}

// Both sides write the group directory, so they run one after the other.
void keep_edge_groups(GraphState& state, const Addresses& edges) {
  const std::vector<LeafRun> kept = leaf_runs(edges);
  keep_groups<EdgeSide>(state, edges, kept, going_runs(kept));
}

}  // namespace

void keep_nodes_in_bulk(GraphState& state, std::vector<std::uint32_t> nodes) {
  sort_unique(nodes);
  const std::vector<LeafRun> kept = leaf_runs(nodes);
  const std::vector<LeafRun> going = going_runs(kept);
  const std::span<const LeafRun> gone(going);
  const AddressSet kept_nodes(nodes);

  // The kept edges join two kept nodes: every other entry of a kept node's
  // cells goes, as removing its neighbour would take it.
  Addresses edges;
  std::vector<HashedAddress> keys(nodes.size());
  for (const LeafRun& run : kept) {
    const KeyChunk* leaf = state.node_keys.chunk_at(run.chunk);
    ensure(leaf != nullptr, kNodeMustExist);
    const AdjacencyChunk* out = state.adjacency_outgoing.chunk_at(run.chunk);
    for (std::size_t i = run.begin; i < run.end; ++i) {
      const Slot slot = slot_of(nodes[i]);
      const auto key = key_of(*leaf, slot);
      ensure(key.has_value(), kNodeMustExist);
      keys[i] = HashedAddress{dictionary_hash(state.node_dictionary, *key), nodes[i]};
      if (out != nullptr)
        for (const AdjacencyEntry& entry : adjacency_entries(*out, slot))
          if (kept_nodes.contains(entry.neighbor_address)) edges.push_back(entry.edge_address);
    }
  }
  sort_unique(edges);
  const auto goes = [&](const AdjacencyEntry& entry) { return !kept_nodes.contains(entry.neighbor_address); };

  Dictionary dictionary{state.node_dictionary.keys, {}};
  loops::parallel_invoke(
      [&] { state.node_keys = kept_tree(state.node_keys, gone, keys_without); },
      [&] { keep_attribute_cells(state.node_attributes, gone); },
      [&] { state.adjacency_outgoing = kept_adjacency(state.adjacency_outgoing, gone, goes); },
      [&] { state.adjacency_incoming = kept_adjacency(state.adjacency_incoming, gone, goes); },
      [&] {
        keep_groups<NodeSide>(state, nodes, kept, gone);
        keep_edge_groups(state, edges);
      },
      [&] { keep_edge_columns(state, edges); },
      [&] { dictionary_fill(dictionary, std::move(keys)); });
  state.node_dictionary = std::move(dictionary);
  state.node_count = nodes.size();
}

void keep_edges_in_bulk(GraphState& state, std::vector<std::uint32_t> edges) {
  sort_unique(edges);
  const AddressSet kept_edges(edges);

  // Every node stays; an adjacency leaf keeps only the entries of kept edges,
  // so only the cells of their endpoints hold any.
  Addresses sources;
  Addresses targets;
  for (const LeafRun& run : leaf_runs(edges)) {
    const EndpointChunk* leaf = state.edge_endpoints.chunk_at(run.chunk);
    ensure(leaf != nullptr, kEdgeMustExist);
    for (std::size_t i = run.begin; i < run.end; ++i) {
      const EdgeEndpoints* ends = endpoints_at(*leaf, slot_of(edges[i]));
      ensure(ends != nullptr, kEdgeMustExist);
      sources.push_back(ends->source_address.value);
      targets.push_back(ends->target_address.value);
    }
  }
  const auto goes = [&](const AdjacencyEntry& entry) { return !kept_edges.contains(entry.edge_address); };
  const auto one_direction = [&](ChunkTree<AdjacencyChunk>& tree, Addresses& ends) {
    sort_unique(ends);
    // Cells without a kept edge empty whole.
    const std::vector<LeafRun> runs = going_runs(leaf_runs(ends));
    tree = kept_adjacency(tree, std::span<const LeafRun>(runs), goes);
  };
  loops::parallel_invoke([&] { one_direction(state.adjacency_outgoing, sources); },
                         [&] { one_direction(state.adjacency_incoming, targets); },
                         [&] { keep_edge_columns(state, edges); },
                         [&] { keep_edge_groups(state, edges); });
}

}  // namespace rozodudo
