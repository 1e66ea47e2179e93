/*
 * Walks the bytes once, eight at a time over ASCII and otherwise by character, whose lead byte
 * sets its length and the second byte's range.
 */
#include "core/arrow/utf8.hpp"

#include <cstring>

namespace rozodudo::arrow {
namespace {

bool continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

bool is_valid_utf8(const uint8_t* bytes, int64_t length) {
  int64_t i = 0;
  while (i < length) {
    if (i + 8 <= length) {
      uint64_t word;
      std::memcpy(&word, bytes + i, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    int64_t extra;
    uint8_t low = 0x80, high = 0xBF;  // bounds of the second byte
    // C0 and C1 could start only overlong forms, so they are rejected like a stray continuation
    // byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
      return false;
    }
    // Stops a read past the end: with two bytes left, a lead of E2 has extra = 2, and 2 <= 2
    // rejects it.
    if (length - i <= extra) return false;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (int64_t k = 2; k <= extra; ++k) {
      if (!continuation(bytes[i + k])) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace rozodudo::arrow
