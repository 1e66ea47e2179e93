/*
 * Measures and cuts UTF-8 text by terminal columns instead of bytes. The three public functions
 * walk the text one code point at a time through a shared decoder, which reports how many bytes to
 * advance and how many columns to add. Line breaks are handled before decoding, so they never
 * count as columns.
 */
#include "overview/display_width.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace rozodudo::overview {
namespace {

struct Character {
  std::size_t bytes;
  std::size_t width;
};

// Texts reach here as valid UTF-8; a stray byte still counts as one column so
// that nothing is lost or misaligned by more than that.
Character next_character(std::string_view text, std::size_t pos) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos);
  utf8proc_int32_t code_point = 0;
  utf8proc_ssize_t size = utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - pos), &code_point);
  // Advancing by one byte on a decoding error keeps the callers' loops moving.
  if (size <= 0) return {1, 1};
  int width = utf8proc_charwidth(code_point);
  return {static_cast<std::size_t>(size), static_cast<std::size_t>(std::max(width, 0))};
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD, one column

}  // namespace

std::size_t display_width(std::string_view line) {
  std::size_t width = 0;
  for (std::size_t pos = 0; pos < line.size();) {
    if (line[pos] == '\n') {
      ++pos;
      continue;
    }
    Character c = next_character(line, pos);
    width += c.width;
    pos += c.bytes;
  }
  return width;
}

std::size_t widest_line_width(std::string_view text) {
  std::size_t widest = 0;
  std::size_t width = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (text[pos] == '\n') {
      widest = std::max(widest, width);
      width = 0;
      ++pos;
      continue;
    }
    Character c = next_character(text, pos);
    width += c.width;
    pos += c.bytes;
  }
  // The last line has no break after it to record its width, so it is compared here.
  return std::max(widest, width);
}

std::string cut_to_display_width(std::string_view text, uint64_t limit) {
  std::string out;
  uint64_t column = 0;
  // Stops as soon as a line is full, so a limit of 0 gives an empty text, and a zero-width mark
  // following the last fitting character is dropped too.
  for (std::size_t pos = 0; pos < text.size() && column < limit;) {
    if (text[pos] == '\n') {
      out.push_back('\n');
      column = 0;
      ++pos;
      continue;
    }
    Character c = next_character(text, pos);
    // With limit 3, "ab" followed by a two-column character would reach column 4, so the character
    // is left out and one U+FFFD fills column 3.
    if (column + c.width > limit) {
      for (; column < limit; ++column) out += kReplacement;
      break;
    }
    out.append(text, pos, c.bytes);
    column += c.width;
    pos += c.bytes;
  }
  return out;
}

}  // namespace rozodudo::overview
