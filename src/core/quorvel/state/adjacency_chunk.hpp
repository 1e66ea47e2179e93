#pragma once
// Leaf of the adjacency columns: the neighbour lists of 256 nodes. Short lists
// share one flat entry list cut by 16-bit prefix offsets; a node with more than
// 128 entries moves to its own shared spill chunks of at most 256 entries, so a
// write to a heavy node copies one small spill chunk, not the whole leaf.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/quorvel/state/cursor.hpp"
#include "core/quorvel/state/presence.hpp"
#include "core/quorvel/state/shared.hpp"

namespace rozodudo {

inline constexpr std::size_t kInlineAdjacencyLimit = 128;
inline constexpr std::size_t kSpillChunkLimit = 256;

struct AdjacencyEntry {
  std::uint32_t neighbor_address;
  std::uint32_t edge_address;

  friend bool operator==(const AdjacencyEntry&, const AdjacencyEntry&) = default;
  // By neighbour, then edge, both unsigned.
  friend auto operator<=>(const AdjacencyEntry&, const AdjacencyEntry&) = default;
};

struct SpillChunk {
  std::vector<AdjacencyEntry> entries;
};

struct SpillEntry {
  std::uint8_t cell_index;
  std::vector<Shared<SpillChunk>> chunks;
};

// Copying (clone_adjacency_chunk) copies the entries and the lists of spill
// chunk references; the spill chunks themselves stay shared.
struct AdjacencyChunk {
  std::array<std::uint16_t, 257> offsets{};
  std::vector<AdjacencyEntry> entries;
  std::vector<SpillEntry> spills;
};

// One pair bound for a cell of a leaf, as a batch of edges hands it in.
struct AdjacencyAddition {
  Slot cell;
  AdjacencyEntry entry;
};

// The leaf `from` (null: an empty one) with every addition inserted, equal to
// inserting them one by one in the given order. `additions` are grouped by
// cell in ascending cell order, in insertion order within a cell; the cells
// are reordered in place. One pass over the leaf for the whole batch.
AdjacencyChunk adjacency_with(const AdjacencyChunk* from, std::span<AdjacencyAddition> additions);

// Adds the pair to the cell in sorted place; false when the cell already holds it.
bool adjacency_insert(AdjacencyChunk& chunk, Slot cell, std::uint32_t neighbor_address,
                      std::uint32_t edge_address);
// Removes the cell's entry with this edge; false when there is none.
bool adjacency_remove_edge(AdjacencyChunk& chunk, Slot cell, std::uint32_t edge_address);
// Empties the cell; gives the number of entries removed.
std::size_t adjacency_remove_cell(AdjacencyChunk& chunk, Slot cell);

// A leaf holding no adjacency at all; its owner prunes it from the tree.
inline bool adjacency_is_empty(const AdjacencyChunk& chunk) {
  return chunk.entries.empty() && chunk.spills.empty();
}

// Gives write access to a spill chunk, copying it first when another holder shares it.
inline SpillChunk& make_spill_chunk_unique(Shared<SpillChunk>& chunk) { return chunk.make_mut(); }

// The entries of one cell in order: its inline range, or its spill chunks one
// after the other. Borrows the leaf; copies nothing.
class AdjacencyEntries {
 public:
  AdjacencyEntries(const AdjacencyEntry* begin, const AdjacencyEntry* end) : at_(begin), end_(end) {}
  AdjacencyEntries(const Shared<SpillChunk>* chunk, const Shared<SpillChunk>* chunks_end)
      : next_chunk_(chunk), chunks_end_(chunks_end) {}

  const AdjacencyEntry* next() {
    while (at_ == end_) {
      if (next_chunk_ == chunks_end_) return nullptr;
      const std::vector<AdjacencyEntry>& entries = (*next_chunk_++)->entries;
      at_ = entries.data();
      end_ = entries.data() + entries.size();
    }
    return at_++;
  }

 private:
  const AdjacencyEntry* at_ = nullptr;
  const AdjacencyEntry* end_ = nullptr;
  const Shared<SpillChunk>* next_chunk_ = nullptr;
  const Shared<SpillChunk>* chunks_end_ = nullptr;
};

AdjacencyEntries spill_entries(const AdjacencyChunk& chunk, Slot cell);

inline const AdjacencyEntry* adjacency_entries_next(AdjacencyEntries& cursor) { return cursor.next(); }

inline CursorRange<AdjacencyEntries> adjacency_entries(const AdjacencyChunk& chunk, Slot cell) {
  return CursorRange(spill_entries(chunk, cell));
}

}  // namespace rozodudo
