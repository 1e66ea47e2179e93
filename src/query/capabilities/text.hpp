#pragma once
// The text functions of the string operations, on valid UTF-8. A character is
// one Unicode scalar value (not a byte, not a grapheme cluster). Results that
// are part of the subject come back as views into it; new texts are written
// into a `TextStore`. Comparisons are bytewise: no case folding, no
// normalisation.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/hash_table.hpp"

#include "query/element/text_store.hpp"

namespace re2 {
class RE2;
}  // namespace re2

namespace rozodudo::query {

// Characters counted by their first bytes, without decoding them: every byte
// that is not a continuation byte (10xxxxxx) starts one.
inline std::uint64_t text_char_count(std::string_view text) {
  const char* at = text.data();
  std::size_t left = text.size();
  std::uint64_t count = 0;
  for (; left >= 8; at += 8, left -= 8) {
    std::uint64_t w;
    std::memcpy(&w, at, 8);
    // Bit 7 of each byte set where the byte is a continuation byte.
    const std::uint64_t continuation = w & ~(w << 1) & 0x8080808080808080ull;
    count += 8 - static_cast<std::uint64_t>(__builtin_popcountll(continuation));
  }
  for (; left > 0; ++at, --left) count += (static_cast<unsigned char>(*at) & 0xC0) != 0x80;
  return count;
}
// Whether every byte is below 0x80.
inline bool text_is_ascii(std::string_view text) {
  const char* at = text.data();
  std::size_t left = text.size();
  std::uint64_t any = 0;
  for (; left >= 8; at += 8, left -= 8) {
    std::uint64_t w;
    std::memcpy(&w, at, 8);
    any |= w;
  }
  for (; left > 0; ++at, --left) any |= static_cast<unsigned char>(*at);
  return (any & 0x8080808080808080ull) == 0;
}

// Copies a text into `to`: a few bytes (the common key or code) without a
// call, by overlapping loads that read only the text's own bytes.
inline void text_copy(char* to, std::string_view from) {
  const char* s = from.data();
  const std::size_t n = from.size();
  if (n > 16) {
    std::memcpy(to, s, n);
  } else if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n != 0) {
    const char first = s[0], middle = s[n / 2], last = s[n - 1];
    to[0] = first;
    to[n / 2] = middle;
    to[n - 1] = last;
  }
}

// The characters start..end (end exclusive); nullopt when end < start or end
// is past the last character (`count` then holds the character count).
std::optional<std::string_view> text_slice(std::string_view text, std::uint64_t start, std::uint64_t end,
                                           std::uint64_t& count);

// White space is the Unicode White_Space property.
std::string_view text_trim_start(std::string_view text);
std::string_view text_trim_end(std::string_view text);
inline std::string_view text_trim(std::string_view text) { return text_trim_end(text_trim_start(text)); }

// The full Unicode case mappings (a character may become several; lower case
// applies the final-sigma rule).
std::string_view text_uppercase(std::string_view text, TextStore& store);
std::string_view text_lowercase(std::string_view text, TextStore& store);
std::string_view text_reverse(std::string_view text, TextStore& store);

inline bool text_starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
inline bool text_ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }
inline bool text_contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}
inline std::string_view text_strip_prefix(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}
inline std::string_view text_strip_suffix(std::string_view text, std::string_view suffix) {
  return text.ends_with(suffix) ? text.substr(0, text.size() - suffix.size()) : text;
}
// Occurrences found left to right without overlap; an empty `old` occurs at
// every character boundary (all: before each character and at the end).
void text_replace_first(std::string_view text, std::string_view old, std::string_view replacement, std::string& out);
void text_replace_all(std::string_view text, std::string_view old, std::string_view replacement, std::string& out);

// The padding character: exactly one UTF-8 sequence, as long as its first byte
// announces; nullopt otherwise.
std::optional<std::string_view> text_padding_character(std::string_view fill);

// A text the engine produces holds at most 4 GiB; past it, the element fails
// with this text (as an ExternalCause), decided from sizes before allocating.
inline constexpr std::uint64_t kMaxProducedText = 0xFFFFFFFFu;
inline constexpr std::string_view kCapacityOverflow = "capacity overflow";

// Padding `text` to `width` characters with `fill` (one character).
enum class PadOutcome : std::uint8_t { Padded, Unchanged, Overflow, Capacity, Allocation };
PadOutcome text_pad(std::string_view text, std::uint64_t width, std::string_view fill, bool at_start, TextStore& store,
                    std::string_view& out);

// Compiled patterns of one evaluation, by pattern text: a pattern is compiled
// once however many elements ask for it. The engine's program is held to
// 10 MiB and nesting to 250 levels.
class PatternCache {
 public:
  PatternCache();
  ~PatternCache();
  PatternCache(PatternCache&&) noexcept;
  PatternCache& operator=(PatternCache&&) noexcept;
  // The compiled pattern, or null with the engine's error in `error`.
  const re2::RE2* compile(std::string_view pattern, std::string& error);
  // Unanchored search for the first match of the pattern last compiled (one
  // that compiled). A refusal inside it throws std::bad_alloc and abandons
  // that engine: its tables grown while matching (the engine's own hash
  // tables) may be left half grown, so it is never used nor destroyed again.
  bool matches(std::string_view text);

 private:
  struct Compiled;
  HashMap<std::string, std::unique_ptr<Compiled>> patterns_;
  Compiled* last_ = nullptr;
};

}  // namespace rozodudo::query
