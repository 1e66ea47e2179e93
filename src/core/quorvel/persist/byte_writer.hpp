#pragma once
// Writing the byte form in two passes over one encoder: with ByteSize it adds
// up the exact length, with ByteWriter it fills a buffer of that length. Both
// sinks offer the same calls, so the two passes cannot disagree.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include "core/fault.hpp"
#include "core/quorvel/persist/byte_cursor.hpp"

namespace rozodudo {

inline constexpr const char* kByteFormOverrun = "byte form writer must stay inside the size it computed";

class ByteSize {
 public:
  void raw(const void*, std::size_t n) { size_ += n; }
  template <class T>
    requires std::is_arithmetic_v<T>
  void scalar(T) {
    size_ += sizeof(T);
  }
  template <class T>
  void plain(const T*, std::size_t n) {
    size_ += n * sizeof(T);
  }
  std::uint64_t size() const { return size_; }

 private:
  std::uint64_t size_ = 0;
};

class ByteWriter {
 public:
  explicit ByteWriter(std::span<std::uint8_t> out) : at_(out.data()), end_(out.data() + out.size()) {}

  void raw(const void* bytes, std::size_t n) {
    ensure(n <= static_cast<std::size_t>(end_ - at_), kByteFormOverrun);
    if (n != 0) std::memcpy(at_, bytes, n);
    at_ += n;
  }
  template <class T>
    requires std::is_arithmetic_v<T>
  void scalar(T value) {
    raw(&value, sizeof(T));
  }
  // Elements whose memory layout is their stored layout.
  template <class T>
    requires std::is_trivially_copyable_v<T>
  void plain(const T* items, std::size_t n) {
    raw(items, n * sizeof(T));
  }
  std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }

 private:
  std::uint8_t* at_;
  std::uint8_t* end_;
};

// The shared steps of every encoder.
template <class Sink>
void put_u8(Sink& s, std::uint8_t v) { s.scalar(v); }
template <class Sink>
void put_u32(Sink& s, std::uint32_t v) { s.scalar(v); }
template <class Sink>
void put_u64(Sink& s, std::uint64_t v) { s.scalar(v); }
template <class Sink>
void put_text(Sink& s, std::string_view text) {
  s.scalar(std::uint64_t{text.size()});
  s.raw(text.data(), text.size());
}
// A counted sequence of elements stored as they lie in memory.
template <class Sink, class T>
void put_plain_sequence(Sink& s, std::span<const T> items) {
  s.scalar(std::uint64_t{items.size()});
  s.plain(items.data(), items.size());
}

}  // namespace rozodudo
