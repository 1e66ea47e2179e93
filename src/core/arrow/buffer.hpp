#pragma once
// Owned, immutable byte buffers of exported arrays, and the growable buffer
// that builders fill. Memory is 64-byte aligned and padded to 64 bytes, as the
// columnar format recommends, with the padding zeroed.
#include <cstdint>
#include <cstring>
#include <memory>

namespace rozodudo::arrow {

class Buffer {
 public:
  // `capacity`: the bytes allocated, which releasing needs.
  Buffer(uint8_t* data, int64_t size, int64_t capacity) : data_(data), size_(size), capacity_(capacity) {}
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  const uint8_t* data() const { return data_; }
  int64_t size() const { return size_; }
  template <class T>
  const T* as() const {
    return reinterpret_cast<const T*>(data_);
  }

 private:
  uint8_t* data_;
  int64_t size_;
  int64_t capacity_;
};

using BufferRef = std::shared_ptr<const Buffer>;

class BufferBuilder {
 public:
  BufferBuilder() = default;
  explicit BufferBuilder(int64_t capacity) { reserve(capacity); }
  ~BufferBuilder();
  BufferBuilder(BufferBuilder&& other) noexcept;
  BufferBuilder& operator=(BufferBuilder&& other) noexcept;

  uint8_t* data() { return data_; }
  int64_t size() const { return size_; }
  int64_t capacity() const { return capacity_; }

  // Room for at least `capacity` bytes.
  void reserve(int64_t capacity);
  // Sets the size, growing geometrically; bytes past the old size are zeroed when `zero` is set.
  void resize(int64_t size, bool zero = false) {
    if (size > capacity_) grow(size);
    if (zero && size > size_) std::memset(data_ + size_, 0, size_t(size - size_));
    size_ = size;
  }
  [[gnu::always_inline]] void append(const void* bytes, int64_t n) {
    if (size_ + n > capacity_) grow(size_ + n);
    if (n > 0) std::memcpy(data_ + size_, bytes, size_t(n));
    size_ += n;
  }
  template <class T>
  T* as() {
    return reinterpret_cast<T*>(data_);
  }

  // Hands the bytes over; the builder is empty afterwards.
  BufferRef finish();

 private:
  void grow(int64_t needed);

  uint8_t* data_ = nullptr;
  int64_t size_ = 0;
  int64_t capacity_ = 0;
};

}  // namespace rozodudo::arrow
