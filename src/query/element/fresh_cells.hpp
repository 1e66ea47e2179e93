#pragma once
// A large column made fresh and then written whole on the pool would pay a
// page fault per 4 KiB while one thread zeroes it: its pages are faulted in on
// the pool first, so the zeroing is one pass over memory already mapped.
#include <cstddef>
#include <vector>

namespace rozodudo::query {

// Columns from this many bytes have their pages faulted in ahead.
inline constexpr std::size_t kFaultedFrom = std::size_t{1} << 22;

// Faults in the pages of [data, data + bytes) on the pool.
void fault_in_pages(void* data, std::size_t bytes);

// Sizes `cells` to `n` cells (zero where new), returning them to write.
template <class T>
T* size_fresh(std::vector<T>& cells, std::size_t n) {
  if (cells.empty() && n * sizeof(T) >= kFaultedFrom) {
    cells.reserve(n);
    fault_in_pages(cells.data(), n * sizeof(T));
  }
  cells.resize(n);
  return cells.data();
}

}  // namespace rozodudo::query
