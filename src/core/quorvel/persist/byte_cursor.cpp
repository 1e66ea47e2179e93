/*
 * Decodes basic values from a run of bytes and words the errors for malformed input. Readers
 * consume bytes in order and return either a value or a ByteFormError; stored lengths and counts
 * are compared with the bytes remaining before they are used.
 */
#include "core/quorvel/persist/byte_cursor.hpp"

#include "core/quorvel/state/utf8.hpp"

namespace rozodudo {

std::string ByteFormError::message() const {
  switch (kind) {
    case Kind::UnexpectedEnd:
      return "unexpected end of input";
    case Kind::InvalidUtf8:
      return "invalid UTF-8";
    case Kind::InvalidBool:
      return "invalid boolean byte " + std::to_string(found);
    case Kind::InvalidOption:
      return "invalid option tag " + std::to_string(found);
    case Kind::InvalidVariant:
      return "invalid value: integer `" + std::to_string(found) + "`, expected variant index 0 <= i < " +
             std::to_string(variants);
    case Kind::InvalidLength:
      return "invalid length " + std::to_string(found) + ", expected " + text;
    case Kind::Message:
      return text;
  }
  // Reached when no case matches; the message is then empty.
  return {};
}

ByteRead<bool> ByteCursor::boolean() {
  const std::uint8_t byte = RZ_TRY(u8());
  if (byte > 1) return Err{ByteFormError{ByteFormError::Kind::InvalidBool, byte}};
  return byte == 1;
}

ByteRead<bool> ByteCursor::option() {
  const std::uint8_t byte = RZ_TRY(u8());
  if (byte > 1) return Err{ByteFormError{ByteFormError::Kind::InvalidOption, byte}};
  return byte == 1;
}

ByteRead<std::uint32_t> ByteCursor::variant(std::uint32_t count) {
  const std::uint32_t index = RZ_TRY(u32());
  if (index >= count) return Err{ByteFormError{ByteFormError::Kind::InvalidVariant, index, count}};
  return index;
}

ByteRead<std::string_view> ByteCursor::take(std::uint64_t length) {
  // Compared at full 64-bit width before the cast and the advance, so a huge length is refused
  // with the position unchanged. The result is a view into the input, not a copy.
  if (remaining() < length) return unexpected_end();
  std::string_view bytes(reinterpret_cast<const char*>(at_), static_cast<std::size_t>(length));
  at_ += length;
  return bytes;
}

ByteRead<std::string_view> ByteCursor::text() {
  const std::uint64_t length = RZ_TRY(u64());
  const std::string_view bytes = RZ_TRY(take(length));
  if (!is_valid_utf8(bytes)) return Err{ByteFormError{ByteFormError::Kind::InvalidUtf8}};
  return bytes;
}

ByteRead<std::uint64_t> ByteCursor::count(std::size_t least_size) {
  const std::uint64_t n = RZ_TRY(u64());
  // `least_size` must not be zero. Dividing avoids overflow in n * least_size: with 20 bytes left
  // and a least size of 8, 2 passes and 3 is refused.
  if (n > remaining() / least_size) return unexpected_end();
  return n;
}

}  // namespace rozodudo
