#pragma once
// Walks of a chunk tree in ascending address order: the chunk walk gives every
// leaf by ascending chunk number; a column scan flattens it with the leaf kind's
// own cursor over present slots. Walks borrow the tree and take no references.
#include <bit>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "core/quorvel/state/chunk_tree.hpp"
#include "core/quorvel/state/cursor.hpp"
#include "core/quorvel/state/presence.hpp"

namespace rozodudo {

template <class T>
struct ChunkEntry {
  std::uint32_t chunk_number;
  const T* leaf;
};

template <class T>
class ChunkTreeIter {
  struct Frame {
    const std::array<ChunkNode<T>, 64>* children;
    std::uint64_t next_child;
    std::uint32_t base;
    std::uint32_t shift;
  };

 public:
  explicit ChunkTreeIter(const ChunkTree<T>& tree) {
    if (tree.root.is_branch()) {
      frames_.reserve(tree.height);
      frames_.push_back(Frame{&tree.root.as_branch().children, 0, 0,
                              static_cast<std::uint32_t>((tree.height - 1) * 6)});
    } else if (tree.root.is_chunk()) {
      pending_ = ChunkEntry<T>{0, &tree.root.as_chunk()};
    }
  }

  std::optional<ChunkEntry<T>> next() {
    if (pending_) return std::exchange(pending_, std::nullopt);
    while (!frames_.empty()) {
      Frame& top = frames_.back();
      if (top.next_child == 64) {
        frames_.pop_back();
        continue;
      }
      const std::uint64_t i = top.next_child++;
      const ChunkNode<T>& child = (*top.children)[i];
      if (!child) continue;
      // Shifts past 31 only come from damaged stored trees; keep them defined.
      const std::uint32_t number =
          (top.shift < 32 ? static_cast<std::uint32_t>(i) << top.shift : 0) | top.base;
      if (child.is_chunk()) return ChunkEntry<T>{number, &child.as_chunk()};
      const std::uint32_t shift = top.shift - 6;
      frames_.push_back(Frame{&child.as_branch().children, 0, number, shift});
    }
    return std::nullopt;
  }

 private:
  absl::InlinedVector<Frame, 4> frames_;
  std::optional<ChunkEntry<T>> pending_;
};

template <class T>
ChunkTreeIter<T> chunk_tree_iter(const ChunkTree<T>& tree) {
  return ChunkTreeIter<T>(tree);
}

template <class T>
std::optional<ChunkEntry<T>> chunk_tree_iter_next(ChunkTreeIter<T>& walk) {
  return walk.next();
}

template <class T>
CursorRange<ChunkTreeIter<T>> chunk_tree_leaves(const ChunkTree<T>& tree) {
  return CursorRange<ChunkTreeIter<T>>(std::in_place, tree);
}

// A leaf cursor item is either a bare slot or a cell record with a `slot` field.
constexpr Slot cell_slot(Slot slot) { return slot; }
template <class Cell>
constexpr Slot cell_slot(const Cell& cell) {
  return cell.slot;
}

// Every present cell of a column in ascending address order. `Cursor` is the
// leaf kind's cursor, built from a leaf.
template <class T, class Cursor>
class ColumnScan {
 public:
  using Cell = std::remove_cvref_t<decltype(*std::declval<Cursor&>().next())>;
  struct Item {
    std::uint32_t address;
    Cell cell;
  };

  explicit ColumnScan(const ChunkTree<T>& tree) : walk_(tree) {}

  std::optional<Item> next() {
    for (;;) {
      if (cursor_) {
        if (auto cell = cursor_->next()) return Item{address_of(chunk_number_, cell_slot(*cell)), *cell};
      }
      auto leaf = walk_.next();
      if (!leaf) return std::nullopt;
      chunk_number_ = leaf->chunk_number;
      cursor_.emplace(*leaf->leaf);
    }
  }

 private:
  ChunkTreeIter<T> walk_;
  std::optional<Cursor> cursor_;
  std::uint32_t chunk_number_ = 0;
};

template <class Cursor, class T>
CursorRange<ColumnScan<T, Cursor>> column_scan(const ChunkTree<T>& tree) {
  return CursorRange<ColumnScan<T, Cursor>>(std::in_place, tree);
}

// The member addresses of a set stored as a tree of bare bitmaps.
inline CursorRange<ColumnScan<PresenceBitmap, PresenceSlots>> entries_iter(
    const ChunkTree<PresenceBitmap>& members) {
  return column_scan<PresenceSlots>(members);
}

// What a tree of entities holds by its presence bits: how many slots are set
// and one past the highest. A loaded state's counters and next free address
// are not checked against its leaves, so tables by address are sized from this.
struct PresentExtent {
  std::uint64_t count = 0;
  std::uint64_t end = 0;

  // A table by address pays off while the addresses are not spread far beyond
  // the entities they hold.
  bool dense_enough() const { return end <= 8 * count + 65536; }
};

template <class Leaf>
PresentExtent present_extent(const ChunkTree<Leaf>& tree) {
  PresentExtent extent;
  for (const auto& entry : chunk_tree_leaves(tree)) {
    const PresenceBitmap* present;
    if constexpr (std::is_same_v<Leaf, PresenceBitmap>) present = entry.leaf;
    else present = &entry.leaf->present;
    const std::uint32_t count = presence_count(*present);
    if (count == 0) continue;
    extent.count += count;
    for (unsigned w = 4; w-- > 0;) {
      if (present->words[w] == 0) continue;
      extent.end = std::uint64_t{entry.chunk_number} * 256 + 64 * w + 64 - std::countl_zero(present->words[w]);
      break;
    }
  }
  return extent;
}

}  // namespace rozodudo
