#pragma once
// Large columns that are made and then written whole. A fresh one costs a page
// fault per 4 KiB, taken on one thread while it is zeroed; so a column freed
// is kept for the next one of about its size (a bounded cache per cell type,
// its pages advised as free so that the kernel may take them back under
// memory pressure), and a column that finds none has its pages faulted in on
// the pool before it is zeroed.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace rozodudo::query {

// Columns from this many bytes are kept and faulted in ahead.
inline constexpr std::size_t kFaultedFrom = std::size_t{1} << 22;

// Faults in the pages of [data, data + bytes) on the pool.
void fault_in_pages(void* data, std::size_t bytes);

// A kept column of at least `n` cells (and not much more) moved into `cells`;
// false when none fits.
template <class T>
bool take_kept_column(std::vector<T>& cells, std::size_t n);
// Keeps a large column for a later one, leaving `cells` empty; a small one is
// left alone.
template <class T>
void keep_column(std::vector<T>& cells);

// Sizes an empty `cells` to `n` cells for the caller to write every one: their
// contents are unspecified (a kept column's old cells, or zeros).
template <class T>
T* size_fresh(std::vector<T>& cells, std::size_t n) {
  if (cells.capacity() == 0 && n * sizeof(T) >= kFaultedFrom && !take_kept_column(cells, n)) {
    cells.reserve(n);
    fault_in_pages(cells.data(), n * sizeof(T));
  }
  cells.resize(n);
  return cells.data();
}

}  // namespace rozodudo::query
