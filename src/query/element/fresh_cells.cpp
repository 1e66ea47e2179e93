#include "query/element/fresh_cells.hpp"

#include <sys/mman.h>

#include <cstdint>

#include <tbb/parallel_for.h>

namespace rozodudo::query {

void fault_in_pages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kPage = 4096;
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t end = begin + bytes;
  const std::uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t last = end & ~(kPage - 1);
  if (first >= last) return;
  // Pieces of whole huge pages, each faulted in by one task; a kernel without
  // the populate advice leaves the faults to the first writes.
  const std::size_t pieces = (last - first + kHuge - 1) / kHuge;
  tbb::parallel_for(std::size_t{0}, pieces, [&](std::size_t p) {
    const std::uintptr_t from = first + p * kHuge;
    const std::uintptr_t to = from + kHuge < last ? from + kHuge : last;
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  });
}

}  // namespace rozodudo::query
