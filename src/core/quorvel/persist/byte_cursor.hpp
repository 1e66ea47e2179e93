#pragma once
// Reading the byte form: a cursor over borrowed bytes that takes values from the
// front. The input may come from anywhere (a pickle), so every read checks what
// is left first, and a count is refused before anything is sized by it.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.hpp"

namespace rozodudo {

static_assert(std::endian::native == std::endian::little, "the byte form is read and written as memory is laid out");

struct ByteFormError {
  enum class Kind : std::uint8_t {
    UnexpectedEnd,
    InvalidUtf8,
    InvalidBool,     // found: the byte
    InvalidOption,   // found: the byte
    InvalidVariant,  // found: the index; variants: how many there are
    InvalidLength,   // found: the count; text: what was expected
    Message,         // text: the message
  };
  Kind kind = Kind::UnexpectedEnd;
  std::uint64_t found = 0;
  std::uint32_t variants = 0;
  const char* text = nullptr;

  std::string message() const;
};

template <class T>
using ByteRead = Result<T, ByteFormError>;

// Elements read one by one may take more room in memory than in the input, so
// their lists reserve at most this many bytes ahead and grow as elements arrive.
inline constexpr std::size_t kReserveAhead = std::size_t{1} << 20;

template <class T>
std::size_t reservation_for(std::uint64_t count) {
  return static_cast<std::size_t>(count < kReserveAhead / sizeof(T) ? count : kReserveAhead / sizeof(T));
}

inline Err<ByteFormError> unexpected_end() { return Err{ByteFormError{ByteFormError::Kind::UnexpectedEnd}}; }
inline Err<ByteFormError> byte_form_message(const char* text) {
  return Err{ByteFormError{ByteFormError::Kind::Message, 0, 0, text}};
}
inline Err<ByteFormError> invalid_length(std::uint64_t found, const char* expected) {
  return Err{ByteFormError{ByteFormError::Kind::InvalidLength, found, 0, expected}};
}

class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  explicit ByteCursor(std::string_view bytes)
      : at_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(at_ + bytes.size()) {}
  // The cursor borrows: a temporary string would be gone before the first read.
  explicit ByteCursor(std::string&&) = delete;

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - at_); }

  template <class T>
    requires std::is_arithmetic_v<T>
  ByteRead<T> scalar() {
    if (remaining() < sizeof(T)) return unexpected_end();
    T value;
    std::memcpy(&value, at_, sizeof(T));
    at_ += sizeof(T);
    return value;
  }
  ByteRead<std::uint8_t> u8() { return scalar<std::uint8_t>(); }
  ByteRead<std::uint32_t> u32() { return scalar<std::uint32_t>(); }
  ByteRead<std::uint64_t> u64() { return scalar<std::uint64_t>(); }
  ByteRead<std::int64_t> i64() { return scalar<std::int64_t>(); }

  // One byte, 0 or 1.
  ByteRead<bool> boolean();
  // The presence byte of an optional value, 0 or 1.
  ByteRead<bool> option();
  // A 32-bit variant index below `count`.
  ByteRead<std::uint32_t> variant(std::uint32_t count);

  // `length` bytes in place.
  ByteRead<std::string_view> take(std::uint64_t length);
  // A 64-bit byte count, then that many bytes of UTF-8.
  ByteRead<std::string_view> text();

  // The 64-bit element count of a sequence whose elements take at least
  // `least_size` bytes each: a count the bytes left cannot hold is refused as
  // an early end before anything is reserved for it.
  ByteRead<std::uint64_t> count(std::size_t least_size);

  // `n` elements stored exactly as they lie in memory, copied out.
  template <class T>
    requires std::is_trivially_copyable_v<T>
  ByteRead<void> copy_into(T* out, std::size_t n) {
    if (remaining() / sizeof(T) < n) return unexpected_end();
    // An empty vector's storage may be null, and memcpy takes no null pointer even for no bytes.
    if (n != 0) std::memcpy(out, at_, n * sizeof(T));
    at_ += n * sizeof(T);
    return {};
  }

  // A counted sequence of such elements.
  template <class T>
    requires std::is_trivially_copyable_v<T>
  ByteRead<std::vector<T>> plain_sequence() {
    const std::uint64_t n = RZ_TRY(count(sizeof(T)));
    std::vector<T> out(static_cast<std::size_t>(n));
    RZ_CHECK(copy_into(out.data(), out.size()));
    return out;
  }

 private:
  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

}  // namespace rozodudo
