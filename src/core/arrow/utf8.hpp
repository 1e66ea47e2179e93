#pragma once
// UTF-8 checks for imported text: foreign producers are not trusted to send
// well-formed text, and the rest of the system assumes it.
#include <cstdint>

namespace rozodudo::arrow {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(const uint8_t* bytes, int64_t length);

// Whether a text may start at `bytes` (not in the middle of a character).
inline bool is_char_boundary(const uint8_t* bytes) { return (*bytes & 0xC0) != 0x80; }

}  // namespace rozodudo::arrow
