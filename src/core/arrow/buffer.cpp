#include "core/arrow/buffer.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace rozodudo::arrow {
namespace {

constexpr int64_t kAlignment = 64;

int64_t padded(int64_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }

// Large buffers are mapped pages on a huge-page boundary, asked for as huge
// pages: filling them then costs a fault per 2 MiB instead of per 4 KiB.
constexpr int64_t kHugePage = int64_t{1} << 21;
constexpr int64_t kMappedFrom = 4 * kHugePage;

constexpr int64_t kPage = 4096;

// Mapped capacities are whole pages (see reserve), so unmapping them is exact.
bool is_mapped(int64_t capacity) { return capacity >= kMappedFrom; }

uint8_t* map_fresh(int64_t capacity) {
  // Mapped a huge page longer, then trimmed to start on a huge-page boundary.
  const auto length = size_t(capacity + kHugePage);
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto* start = static_cast<uint8_t*>(p);
  auto* aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(start) + kHugePage - 1) & ~uintptr_t(kHugePage - 1));
  if (aligned != start) ::munmap(start, size_t(aligned - start));
  const size_t tail = size_t(start + length - (aligned + capacity));
  if (tail > 0) ::munmap(aligned + capacity, tail);
  ::madvise(aligned, size_t(capacity), MADV_HUGEPAGE);
  return aligned;
}

// Released mappings kept for the next buffers of about their size: a fresh
// mapping costs a fault and the kernel's zeroing per page, which every export
// of a large record would pay again. The kernel may take the kept pages back
// under memory pressure (they read as zeros then; nothing relies on contents).
class KeptMappings {
 public:
  static constexpr int64_t kMaxHeld = int64_t{512} << 20;

  // A kept mapping of at least `capacity` bytes and at most a quarter more,
  // the smallest such; its capacity goes to `capacity`. Null when none fits.
  uint8_t* take(int64_t& capacity) {
    std::lock_guard lock(mutex_);
    std::size_t best = kept_.size();
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      const int64_t c = kept_[i].capacity;
      if (c >= capacity && c <= capacity + capacity / 4 && (best == kept_.size() || c < kept_[best].capacity)) best = i;
    }
    if (best == kept_.size()) return nullptr;
    const Mapping found = kept_[best];
    kept_.erase(kept_.begin() + std::ptrdiff_t(best));
    held_ -= found.capacity;
    capacity = found.capacity;
    return found.data;
  }

  // Keeps a released mapping, dropping the oldest ones beyond the bound.
  void keep(uint8_t* data, int64_t capacity) {
    if (capacity > kMaxHeld) {
      ::munmap(data, size_t(capacity));
      return;
    }
    ::madvise(data, size_t(capacity), MADV_FREE);
    std::vector<Mapping> dropped;
    {
      std::lock_guard lock(mutex_);
      while (held_ + capacity > kMaxHeld) {
        dropped.push_back(kept_.front());
        held_ -= kept_.front().capacity;
        kept_.erase(kept_.begin());
      }
      kept_.push_back({data, capacity});
      held_ += capacity;
    }
    for (const Mapping& m : dropped) ::munmap(m.data, size_t(m.capacity));
  }

 private:
  struct Mapping {
    uint8_t* data;
    int64_t capacity;
  };
  std::mutex mutex_;
  std::vector<Mapping> kept_;  // oldest first
  int64_t held_ = 0;
};

// Never destroyed: buffers may be released while the process exits.
KeptMappings& kept_mappings() {
  static auto* kept = new KeptMappings();
  return *kept;
}

// Room for `capacity` bytes; a kept mapping may give more, written back to `capacity`.
uint8_t* allocate(int64_t& capacity) {
  if (is_mapped(capacity)) {
    if (uint8_t* kept = kept_mappings().take(capacity)) return kept;
    return map_fresh(capacity);
  }
  void* p = std::aligned_alloc(kAlignment, size_t(capacity));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

void release(uint8_t* data, int64_t capacity) {
  if (data == nullptr) return;
  if (is_mapped(capacity)) {
    kept_mappings().keep(data, capacity);
  } else {
    std::free(data);
  }
}

}  // namespace

Buffer::~Buffer() { release(data_, capacity_); }

BufferBuilder::~BufferBuilder() { release(data_, capacity_); }

BufferBuilder::BufferBuilder(BufferBuilder&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

BufferBuilder& BufferBuilder::operator=(BufferBuilder&& other) noexcept {
  if (this != &other) {
    release(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void BufferBuilder::reserve(int64_t capacity) {
  if (capacity <= capacity_) return;
  int64_t new_capacity = padded(capacity);
  if (is_mapped(new_capacity)) new_capacity = (new_capacity + kPage - 1) / kPage * kPage;
  uint8_t* fresh = allocate(new_capacity);
  if (size_ > 0) std::memcpy(fresh, data_, size_t(size_));
  release(data_, capacity_);
  data_ = fresh;
  capacity_ = new_capacity;
}

void BufferBuilder::grow(int64_t needed) {
  int64_t doubled = capacity_ * 2;
  reserve(needed > doubled ? needed : doubled);
}

BufferRef BufferBuilder::finish() {
  // Consumers may read whole padded words, so the padding holds zeros.
  const int64_t end = padded(size_ == 0 ? 1 : size_);
  reserve(end);
  // Only the padding: capacity reserved beyond it was never touched.
  std::memset(data_ + size_, 0, size_t(end - size_));
  auto buffer = std::make_shared<const Buffer>(data_, size_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  return buffer;
}

}  // namespace rozodudo::arrow
