#include "query/element/fresh_cells.hpp"

#include <sys/mman.h>

#include <new>
#include <optional>
#include <utility>

#include "core/kept_blocks.hpp"
#include "core/lasting.hpp"
#include "core/loops.hpp"
#include "core/quorvel/datatypes/datetime.hpp"

namespace rozodudo::query {
namespace {

constexpr std::uintptr_t kPage = 4096;

// The whole pages inside [data, data + bytes).
struct Pages {
  std::uintptr_t first, last;
};
Pages pages_in(const void* data, std::size_t bytes) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  return {(begin + kPage - 1) & ~(kPage - 1), (begin + bytes) & ~(kPage - 1)};
}

template <class T>
std::size_t column_bytes(const std::vector<T>& cells) {
  return cells.capacity() * sizeof(T);
}

template <class T>
void free_column(std::vector<T>&& cells) noexcept {
  std::vector<T>().swap(cells);
}

// The kept columns of one cell type: at most 128 MiB, so at most 32 of them.
constexpr std::size_t kMostKept = std::size_t{128} << 20;
template <class T>
using KeptColumns = KeptBlocks<std::vector<T>, &column_bytes<T>, &free_column<T>, kMostKept / kFaultedFrom>;

// Never destroyed: columns may be freed while the process exits. Nor
// allocated: the first column kept may be freed when memory is spent.
template <class T>
KeptColumns<T>& kept_columns() {
  static Lasting<KeptColumns<T>> kept(kMostKept);
  return *kept;
}

}  // namespace

void fault_in_pages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kPiece = std::uintptr_t{1} << 21;
  const Pages pages = pages_in(data, bytes);
  if (pages.first >= pages.last) return;
  // Pieces of 2 MiB, each faulted in by one task; a kernel without the
  // populate advice leaves the faults to the first writes.
  const std::size_t pieces = (pages.last - pages.first + kPiece - 1) / kPiece;
  loops::parallel_for(std::size_t{0}, pieces, [&](std::size_t p) {
    const std::uintptr_t from = pages.first + p * kPiece;
    const std::uintptr_t to = from + kPiece < pages.last ? from + kPiece : pages.last;
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  });
}

template <class T>
bool take_kept_column(std::vector<T>& cells, std::size_t n) {
  std::optional<std::vector<T>> kept = kept_columns<T>().take(n * sizeof(T));
  if (!kept) return false;
  cells = std::move(*kept);
  return true;
}

template <class T>
void keep_column(std::vector<T>& cells) {
  const std::size_t bytes = column_bytes(cells);
  if (bytes < kFaultedFrom) return;
  const Pages pages = pages_in(cells.data(), bytes);
  if (pages.first < pages.last)
    ::madvise(reinterpret_cast<void*>(pages.first), pages.last - pages.first, MADV_FREE);
  kept_columns<T>().keep(std::move(cells));
  cells = std::vector<T>();
}

template bool take_kept_column(std::vector<std::uint32_t>&, std::size_t);
template bool take_kept_column(std::vector<std::int64_t>&, std::size_t);
template bool take_kept_column(std::vector<double>&, std::size_t);
template void keep_column(std::vector<std::uint32_t>&);
template void keep_column(std::vector<std::int64_t>&);
template void keep_column(std::vector<double>&);
template bool take_kept_column(std::vector<DateTime>&, std::size_t);
template bool take_kept_column(std::vector<Duration>&, std::size_t);
template void keep_column(std::vector<DateTime>&);
template void keep_column(std::vector<Duration>&);

}  // namespace rozodudo::query
