#include "query/element/fresh_cells.hpp"

#include <sys/mman.h>

#include <mutex>

#include <tbb/parallel_for.h>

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

// The kept columns of one cell type, oldest first, at most kHeld bytes.
template <class T>
class KeptColumns {
 public:
  static constexpr std::size_t kHeld = std::size_t{128} << 20;

  bool take(std::vector<T>& cells, std::size_t n) {
    std::lock_guard lock(mutex_);
    std::size_t best = kept_.size();
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      const std::size_t c = kept_[i].capacity();
      if (c >= n && c <= n + n / 4 && (best == kept_.size() || c < kept_[best].capacity())) best = i;
    }
    if (best == kept_.size()) return false;
    held_ -= kept_[best].capacity() * sizeof(T);
    cells = std::move(kept_[best]);
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
    return true;
  }

  void keep(std::vector<T>& cells) {
    const std::size_t bytes = cells.capacity() * sizeof(T);
    if (bytes > kHeld) return;
    const Pages pages = pages_in(cells.data(), bytes);
    if (pages.first < pages.last)
      ::madvise(reinterpret_cast<void*>(pages.first), pages.last - pages.first, MADV_FREE);
    std::vector<std::vector<T>> dropped;
    {
      std::lock_guard lock(mutex_);
      while (held_ + bytes > kHeld) {
        held_ -= kept_.front().capacity() * sizeof(T);
        dropped.push_back(std::move(kept_.front()));
        kept_.erase(kept_.begin());
      }
      kept_.push_back(std::move(cells));
      held_ += bytes;
    }
    cells = std::vector<T>();
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<T>> kept_;
  std::size_t held_ = 0;
};

// Never destroyed: columns may be freed while the process exits.
template <class T>
KeptColumns<T>& kept_columns() {
  static auto* kept = new KeptColumns<T>();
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
  tbb::parallel_for(std::size_t{0}, pieces, [&](std::size_t p) {
    const std::uintptr_t from = pages.first + p * kPiece;
    const std::uintptr_t to = from + kPiece < pages.last ? from + kPiece : pages.last;
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  });
}

template <class T>
bool take_kept_column(std::vector<T>& cells, std::size_t n) {
  return kept_columns<T>().take(cells, n);
}

template <class T>
void keep_column(std::vector<T>& cells) {
  if (cells.capacity() * sizeof(T) >= kFaultedFrom) kept_columns<T>().keep(cells);
}

template bool take_kept_column(std::vector<std::uint32_t>&, std::size_t);
template bool take_kept_column(std::vector<std::int64_t>&, std::size_t);
template bool take_kept_column(std::vector<double>&, std::size_t);
template void keep_column(std::vector<std::uint32_t>&);
template void keep_column(std::vector<std::int64_t>&);
template void keep_column(std::vector<double>&);

}  // namespace rozodudo::query
