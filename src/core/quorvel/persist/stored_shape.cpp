/*
 * Decides whether a state holds to the structural rules of its chunks, trees, directories and
 * epochs, answering only yes or no. The check walks each tree from its root down to the leaves,
 * where an overload for the chunk type compares presence bits, cell counts, offsets and string
 * spans. Group leaves hold trees of their own, so the walk re-enters itself there. Sizes and
 * bounds are tested before the data they guard is indexed, and that order has to stay.
 */
#include "core/quorvel/persist/stored_shape.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/loops.hpp"
#include "core/quorvel/state/utf8.hpp"

namespace rozodudo {
namespace {

constexpr unsigned kChunkNumberBits = 24;

// Counts the slots set in `bitmap` but not in `other`, over four words of 64 bits, so at most 256.
std::uint32_t count_without(const PresenceBitmap& bitmap, const PresenceBitmap& other) {
  std::uint32_t n = 0;
  for (unsigned i = 0; i < 4; ++i) n += popcount64(bitmap.words[i] & ~other.words[i]);
  return n;
}

bool utf8_at(const std::vector<std::uint8_t>& bytes, StringSpan span) {
  const char* start = reinterpret_cast<const char*>(bytes.data()) + span.start;
  return is_valid_utf8(std::string_view(start, span.end - span.start));
}

// At most one span per slot. Each lies inside the buffer and holds UTF-8; no two
// overlap, and no empty span sits strictly inside another, since a removal
// shifts every span that starts after the removed one down by its length.
class SpanSet {
 public:
  bool add(StringSpan span, const std::vector<std::uint8_t>& bytes) {
    // The bounds come first because the UTF-8 check below reads the bytes the span points at.
    if (size_ == spans_.size() || span.start > span.end || span.end > bytes.size()) return false;
    if (!utf8_at(bytes, span)) return false;
    spans_[size_++] = span;
    return true;
  }
  // Sorts the collected spans in place, then requires each to start at or after the end of the one
  // before. [0,4) [4,4) [4,7) passes; [0,4) [2,2) fails because 2 < 4. Ordering equal starts by
  // end matters: with [4,7) ahead of [4,4), the empty span would be refused.
  bool disjoint() {
    auto spans = std::span(spans_.data(), size_);
    std::sort(spans.begin(), spans.end(), [](StringSpan a, StringSpan b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    std::uint32_t covered = 0;
    for (StringSpan s : spans) {
      if (s.start < covered) return false;
      covered = s.end;
    }
    return true;
  }

 private:
  std::array<StringSpan, 256> spans_;
  std::size_t size_ = 0;
};

bool leaf_sound(const KeyChunk& chunk) {
  // This count keeps the index into packed_keys below within range.
  if (chunk.packed_keys.size() != presence_count(chunk.present)) return false;
  if (!presence_subset(chunk.holds_string, chunk.present)) return false;
  SpanSet spans;
  std::size_t i = 0;
  for (Slot slot : presence_slots(chunk.present)) {
    // The index advances for every present slot, strings or not, so that keys and slots stay in
    // step.
    const std::uint64_t packed = chunk.packed_keys[i++];
    if (!presence_contains(chunk.holds_string, slot)) continue;
    // A string key packs its span with the start in the high 32 bits and the end in the low 32:
    // 0x0000000500000009 is bytes 5 to 9.
    const StringSpan span{static_cast<std::uint32_t>(packed >> 32), static_cast<std::uint32_t>(packed)};
    if (!spans.add(span, chunk.bytes)) return false;
  }
  return spans.disjoint();
}

template <class Cell>
bool cells_sound(const ScalarCells<Cell>& cells) {
  // Null slots are present but store no cell: 10 present slots with 3 of them null need exactly 7
  // cells.
  if (cells.cells.size() != count_without(cells.present, cells.null)) return false;
  if constexpr (std::is_same_v<Cell, Value>) {
    for (const Value& value : cells.cells)
      if (value.kind() == ValueKind::String && !is_valid_utf8(value.text())) return false;
  }
  return true;
}
bool cells_sound(const BoolCells&) { return true; }
bool cells_sound(const StringCells& cells) {
  if (cells.spans.size() != count_without(cells.present, cells.null)) return false;
  SpanSet spans;
  for (StringSpan span : cells.spans)
    if (!spans.add(span, cells.bytes)) return false;
  return spans.disjoint();
}

bool leaf_sound(const AttributeChunk& chunk) {
  return std::visit(
      [](const auto& cells) { return presence_subset(cells.null, cells.present) && cells_sound(cells); }, chunk);
}

bool leaf_sound(const EndpointChunk& chunk) { return chunk.cells.size() == presence_count(chunk.present); }

bool leaf_sound(const MembershipChunk& chunk) {
  if (chunk.cells.size() != presence_count(chunk.present)) return false;
  for (const Memberships& cell : chunk.cells) {
    if (cell.is_one()) continue;
    // A cell that is not a single membership has to point at a list.
    if (!cell.several()) return false;
    const GroupList& list = *cell.several();
    // Finds the first neighbours not strictly ascending, so a repeated group fails as well as one
    // out of order.
    if (std::adjacent_find(list.begin(), list.end(), [](GroupAddress a, GroupAddress b) { return !(a < b); }) !=
        list.end())
      return false;
  }
  return true;
}

// Entries of one cell strictly ascending, continuing from `last` across chunks.
bool ascending_from(const AdjacencyEntry*& last, std::span<const AdjacencyEntry> entries) {
  for (const AdjacencyEntry& entry : entries) {
    // Equal entries fail too, so a cell cannot list the same entry twice.
    if (last != nullptr && !(*last < entry)) return false;
    last = &entry;
  }
  return true;
}

bool leaf_sound(const AdjacencyChunk& chunk) {
  const auto& offsets = chunk.offsets;
  // The whole array first: with it never decreasing and ending at the entry
  // count, every cell's range lies inside the entries before one is taken.
  if (offsets[0] != 0 || offsets[256] != chunk.entries.size()) return false;
  for (unsigned cell = 0; cell < 256; ++cell)
    if (offsets[cell + 1] < offsets[cell] || std::size_t(offsets[cell + 1] - offsets[cell]) > kInlineAdjacencyLimit) return false;
  for (unsigned cell = 0; cell < 256; ++cell) {
    // Order is required only within a cell, hence a fresh start for each one.
    const AdjacencyEntry* last = nullptr;
    const std::size_t length = offsets[cell + 1] - offsets[cell];
    if (!ascending_from(last, std::span(chunk.entries).subspan(offsets[cell], length))) return false;
  }
  const SpillEntry* previous = nullptr;
  for (const SpillEntry& spill : chunk.spills) {
    // Strictly rising cell indexes also mean that no cell has two spill records.
    if (previous != nullptr && previous->cell_index >= spill.cell_index) return false;
    previous = &spill;
    // A spilled cell keeps nothing inline.
    if (offsets[spill.cell_index] != offsets[spill.cell_index + 1] || spill.chunks.empty()) return false;
    // Declared outside the loop over the parts, so the first entry of a part must be greater than
    // the last entry of the part before it.
    const AdjacencyEntry* last = nullptr;
    for (const Shared<SpillChunk>& part : spill.chunks) {
      if (!part || part->entries.empty() || part->entries.size() > kSpillChunkLimit) return false;
      if (!ascending_from(last, part->entries)) return false;
    }
  }
  return true;
}

bool leaf_sound(const PresenceBitmap&) { return true; }

// Declared ahead because the group leaf check below needs it, while its definition leads back to
// the leaf checks.
template <class T>
bool tree_sound(const ChunkTree<T>& tree);

bool leaf_sound(const GroupChunk& chunk) {
  if (chunk.cells.size() != presence_count(chunk.present)) return false;
  for (const Shared<GroupRecord>& record : chunk.cells) {
    if (!record) return false;
    if (!tree_sound(record->node_members.members) || !tree_sound(record->edge_members.members)) return false;
  }
  return true;
}

// Branches down to the tree's height, leaves exactly there. A tall stored tree
// is taken as it is, but above the fourth level only child 0 keeps chunk
// numbers within 24 bits.
template <class T>
bool node_sound(const ChunkNode<T>& node, unsigned level) {
  if (level == 0) return node.is_chunk() && leaf_sound(node.as_chunk());
  if (!node.is_branch()) return false;
  const auto& children = node.as_branch().children;
  // Each level adds 6 bits to the chunk number. At level 5 the shift is 6 * 4 = 24, so child 1
  // would already set bit 24; at level 4 the shift is 18 and other children are allowed.
  const bool only_first = 6 * (level - 1) >= kChunkNumberBits;
  if (level >= 2) {
    // Branches above branches check their children on worker threads.
    std::atomic<bool> sound = true;
    loops::parallel_for(std::size_t{0}, children.size(), [&](std::size_t i) {
      // An absent child is fine. The relaxed load only saves work after a failure; seeing the flag
      // late costs time, not correctness.
      if (!children[i] || !sound.load(std::memory_order_relaxed)) return;
      if ((only_first && i != 0) || !node_sound(children[i], level - 1)) sound = false;
    });
    return sound;
  }
  for (unsigned i = 0; i < children.size(); ++i) {
    if (!children[i]) continue;
    if (only_first && i != 0) return false;
    if (!node_sound(children[i], level - 1)) return false;
  }
  return true;
}

template <class T>
bool tree_sound(const ChunkTree<T>& tree) {
  return !tree.root || node_sound(tree.root, tree.height);
}

bool directory_sound(const AttributeDirectory& directory) {
  const auto& columns = directory.attributes;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Strictly ascending keys rule out a repeated attribute as well as a misplaced one.
    if (i > 0 && !(columns[i - 1].first < columns[i].first)) return false;
    if (!tree_sound(columns[i].second)) return false;
  }
  return true;
}

bool epochs_sound(const EdgeEpochs& epochs) {
  std::uint64_t previous_end = 0;
  for (std::size_t i = 0; i < epochs.size(); ++i) {
    const EdgeEpoch& epoch = epochs[i];
    const std::uint64_t first = epoch.first_address.value;
    const std::uint64_t end = first + epoch.edge_count;
    // Epochs may leave gaps but not overlap: after one covering 0 to 9, the next may start at 10
    // or 12, not at 9.
    if (first < previous_end || end > kExhaustedAddress) return false;
    // The tag lookup gives the earliest epoch with the tag: any other is a repeat.
    if (epochs.find_tag(epoch.tag) != &epoch) return false;
    previous_end = end;
  }
  return true;
}

}  // namespace

// The chain stops at the first part that fails. Each tree is judged by itself; whether keys,
// endpoints and memberships agree with one another is not compared here.
bool stored_shape_sound(const GraphState& state) {
  return static_cast<bool>(state.schema) && tree_sound(state.node_keys) && directory_sound(state.node_attributes) &&
         tree_sound(state.node_memberships) && tree_sound(state.adjacency_outgoing) &&
         tree_sound(state.adjacency_incoming) && tree_sound(state.edge_endpoints) &&
         directory_sound(state.edge_attributes) && tree_sound(state.edge_memberships) &&
         tree_sound(state.groups.records) && epochs_sound(state.edge_epochs);
}

}  // namespace rozodudo
