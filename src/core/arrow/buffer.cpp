#include "core/arrow/buffer.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>

#include "core/kept_blocks.hpp"
#include "core/lasting.hpp"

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

// Released mappings kept for the next buffers of about their size, so that
// repeated exports of a large record skip the page faults and the kernel's
// zeroing. The kernel may take the kept pages back under memory pressure
// (they read as zeros then; nothing relies on contents).
struct Mapping {
  uint8_t* data = nullptr;
  int64_t capacity = 0;
};
std::size_t mapping_bytes(const Mapping& m) { return std::size_t(m.capacity); }
void unmap(Mapping&& m) noexcept {
  if (m.data != nullptr) ::munmap(m.data, size_t(m.capacity));
}
constexpr std::size_t kMostKept = std::size_t{512} << 20;
using KeptMappings = KeptBlocks<Mapping, &mapping_bytes, &unmap, kMostKept / std::size_t(kMappedFrom)>;

// Never destroyed: buffers may be released while the process exits. Nor
// allocated: the first buffer kept may be released when memory is spent.
KeptMappings& kept_mappings() {
  static Lasting<KeptMappings> kept(kMostKept);
  return *kept;
}

// Room for `capacity` bytes; a kept mapping may give more, written back to `capacity`.
uint8_t* allocate(int64_t& capacity) {
  if (is_mapped(capacity)) {
    if (std::optional<Mapping> kept = kept_mappings().take(std::size_t(capacity))) {
      capacity = kept->capacity;
      return kept->data;
    }
    return map_fresh(capacity);
  }
  void* p = std::aligned_alloc(kAlignment, size_t(capacity));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

void release(uint8_t* data, int64_t capacity) {
  if (data == nullptr) return;
  if (is_mapped(capacity)) {
    if (std::size_t(capacity) <= kMostKept) ::madvise(data, size_t(capacity), MADV_FREE);
    kept_mappings().keep({data, capacity});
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
