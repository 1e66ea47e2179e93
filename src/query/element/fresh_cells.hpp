#pragma once
// Large columns that are made and then written whole. A fresh one costs a page
// fault per 4 KiB, taken on one thread while it is zeroed, and the heap gives
// a freed one back to the kernel as soon as it lies at its top, so that the
// next call faults it in again; so a column freed is kept for the next one of
// about its size (bounded caches per cell type, the pages of large columns
// advised as free so that the kernel may take them back under memory
// pressure), and a large column that finds none has its pages faulted in on
// the pool before it is zeroed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace rozodudo::query {

// Columns from this many bytes are kept...
inline constexpr std::size_t kKeptFrom = std::size_t{1} << 18;
// ...and from this many faulted in ahead when none is kept.
inline constexpr std::size_t kFaultedFrom = std::size_t{1} << 22;

// Faults in the pages of [data, data + bytes) on the pool.
void fault_in_pages(void* data, std::size_t bytes);

// A kept column of at least `n` cells (and not much more) moved into `cells`;
// false when none fits.
template <class V>
bool take_kept_column(V& cells, std::size_t n);
// Keeps a large column for a later one, leaving `cells` empty; a small one is
// left alone.
template <class V>
void keep_column(V& cells);

// Which columns a caller keeps. Some gain only below `kFaultedFrom`: the heap
// serves their large sizes from memory it holds, and advising such a column
// free would cost more than its reuse saves.
enum class Kept : bool { Any, Middling };

// Whether a column of `bytes` is one of those that `which` keeps.
inline bool kept_size(std::size_t bytes, Kept which) { return which == Kept::Any || bytes < kFaultedFrom; }

// `keep_column` for the columns of `which`; others are left alone.
template <class V>
void keep(V& cells, Kept which) {
  if (kept_size(cells.capacity() * sizeof(typename V::value_type), which)) keep_column(cells);
}

// Sizes an empty `cells` to `n` cells for the caller to write every one: their
// contents are unspecified (a kept column's old cells, or zeros).
template <class V>
auto* size_fresh(V& cells, std::size_t n, Kept which = Kept::Any) {
  const std::size_t bytes = n * sizeof(typename V::value_type);
  if (kept_size(bytes, which) && cells.capacity() == 0 && bytes >= kKeptFrom && !take_kept_column(cells, n) &&
      bytes >= kFaultedFrom) {
    cells.reserve(n);
    fault_in_pages(cells.data(), bytes);
  }
  cells.resize(n);
  return cells.data();
}

// Room for `n` cells in an empty `cells`, to be pushed: a kept column's when
// one fits.
template <class V>
void reserve_fresh(V& cells, std::size_t n) {
  if (cells.empty() && cells.capacity() < n && n * sizeof(typename V::value_type) >= kKeptFrom &&
      take_kept_column(cells, n)) {
    cells.clear();
    return;
  }
  cells.reserve(n);
}

// Room for at least `n` cells in `cells`, its cells kept: when it must grow
// past the kept size, into a kept column if one fits, its old room kept in
// turn (when `which` keeps it), so that a column filled step by step does not
// fault in its last steps anew at every call.
template <class V>
void grow_fresh(V& cells, std::size_t n, Kept which = Kept::Any) {
  if (cells.capacity() >= n) return;
  const std::size_t room = std::max(n, 2 * cells.capacity());
  V bigger;
  if (room * sizeof(typename V::value_type) >= kKeptFrom && take_kept_column(bigger, room)) {
    bigger.assign(cells.begin(), cells.end());
    keep(cells, which);
    cells = std::move(bigger);
    return;
  }
  cells.reserve(room);
}

// Room for `n` plain items that the caller writes before it reads them, not
// zeroed: in a column of words kept again when the room ends, or, for a large
// room of a `Kept::Middling` caller, from the heap.
template <class Item>
class KeptRoom {
  static_assert(std::is_trivially_copyable_v<Item> && alignof(Item) <= alignof(std::int64_t));

 public:
  explicit KeptRoom(std::size_t n, Kept which = Kept::Middling) : which_(which) {
    const std::size_t words = (n * sizeof(Item) + 7) / sizeof(std::int64_t);
    if (which == Kept::Any || words * sizeof(std::int64_t) < kFaultedFrom) {
      items_ = reinterpret_cast<Item*>(size_fresh(cells_, words, which));
    } else {
      large_.reset(new std::int64_t[words]);
      items_ = reinterpret_cast<Item*>(large_.get());
    }
  }
  KeptRoom(const KeptRoom&) = delete;
  KeptRoom& operator=(const KeptRoom&) = delete;
  ~KeptRoom() { keep(cells_, which_); }
  Item* data() const { return items_; }

 private:
  std::vector<std::int64_t> cells_;
  std::unique_ptr<std::int64_t[]> large_;
  Item* items_ = nullptr;
  Kept which_;
};

}  // namespace rozodudo::query
