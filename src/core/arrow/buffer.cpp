#include "core/arrow/buffer.hpp"

#include <cstdlib>
#include <new>
#include <utility>

namespace rozodudo::arrow {
namespace {

constexpr int64_t kAlignment = 64;

int64_t padded(int64_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }

uint8_t* allocate(int64_t capacity) {
  void* p = std::aligned_alloc(kAlignment, size_t(capacity));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

}  // namespace

Buffer::~Buffer() { std::free(data_); }

BufferBuilder::~BufferBuilder() { std::free(data_); }

BufferBuilder::BufferBuilder(BufferBuilder&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

BufferBuilder& BufferBuilder::operator=(BufferBuilder&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void BufferBuilder::reserve(int64_t capacity) {
  if (capacity <= capacity_) return;
  int64_t new_capacity = padded(capacity);
  uint8_t* fresh = allocate(new_capacity);
  if (size_ > 0) std::memcpy(fresh, data_, size_t(size_));
  std::free(data_);
  data_ = fresh;
  capacity_ = new_capacity;
}

void BufferBuilder::grow(int64_t needed) {
  int64_t doubled = capacity_ * 2;
  reserve(needed > doubled ? needed : doubled);
}

BufferRef BufferBuilder::finish() {
  // Consumers may read whole padded words, so the padding holds zeros.
  reserve(padded(size_ == 0 ? 1 : size_));
  std::memset(data_ + size_, 0, size_t(capacity_ - size_));
  auto buffer = std::make_shared<const Buffer>(data_, size_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  return buffer;
}

}  // namespace rozodudo::arrow
