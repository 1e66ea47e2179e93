#include "query/element/fresh_cells.hpp"

#include <sys/mman.h>

#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/kept_blocks.hpp"
#include "core/lasting.hpp"
#include "core/loops.hpp"
#include "core/quorvel/datatypes/datetime.hpp"
#include "query/materialize.hpp"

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

template <class V>
std::size_t column_bytes(const V& cells) {
  return cells.capacity() * sizeof(typename V::value_type);
}

template <class V>
void free_column(V&& cells) noexcept {
  std::remove_reference_t<V>().swap(cells);
}

// The kept columns of one cell type, in two caches. Large ones (from
// `kFaultedFrom`) have their pages advised as free: at most 128 MiB of them.
// Middling ones stay resident, at most 16 MiB of them: the advice would cost
// about a tenth of the faults it spares, at every call that frees one.
constexpr std::size_t kMostKept = std::size_t{128} << 20;
constexpr std::size_t kMostResident = std::size_t{16} << 20;
template <class V>
using KeptColumns = KeptBlocks<V, &column_bytes<V>, &free_column<V>, 64>;

// Never destroyed: columns may be freed while the process exits. Nor
// allocated: the first column kept may be freed when memory is spent.
template <class V>
KeptColumns<V>& kept_columns(std::size_t bytes) {
  static Lasting<KeptColumns<V>> large(kMostKept);
  static Lasting<KeptColumns<V>> resident(kMostResident);
  return bytes >= kFaultedFrom ? *large : *resident;
}

}  // namespace

void fault_in_pages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kPiece = std::uintptr_t{1} << 21;
  const Pages pages = pages_in(data, bytes);
  if (pages.first >= pages.last) return;
  // Pieces of 2 MiB, each faulted in by one task; a kernel without the
  // populate advice leaves the faults to the first writes.
  const std::size_t pieces = (pages.last - pages.first + kPiece - 1) / kPiece;
  loops::parallel_pieces(pieces, [&](std::size_t p) {
    const std::uintptr_t from = pages.first + p * kPiece;
    const std::uintptr_t to = from + kPiece < pages.last ? from + kPiece : pages.last;
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  });
}

template <class V>
bool take_kept_column(V& cells, std::size_t n) {
  const std::size_t bytes = n * sizeof(typename V::value_type);
  std::optional<V> kept = kept_columns<V>(bytes).take(bytes);
  if (!kept) return false;
  cells = std::move(*kept);
  return true;
}

template <class V>
void keep_column(V& cells) {
  const std::size_t bytes = column_bytes(cells);
  if (bytes < kKeptFrom) return;
  const Pages pages = pages_in(cells.data(), bytes);
  if (bytes >= kFaultedFrom && pages.first < pages.last)
    ::madvise(reinterpret_cast<void*>(pages.first), pages.last - pages.first, MADV_FREE);
  kept_columns<V>(bytes).keep(std::move(cells));
  cells = V();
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
template bool take_kept_column(TypedColumn<std::int64_t>&, std::size_t);
template bool take_kept_column(TypedColumn<std::uint64_t>&, std::size_t);
template void keep_column(TypedColumn<std::int64_t>&);
template void keep_column(TypedColumn<std::uint64_t>&);

}  // namespace rozodudo::query
