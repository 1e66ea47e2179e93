#pragma once
// Display widths of texts as a terminal shows them: wide (East Asian, emoji)
// characters take two columns, combining and other zero-width characters none.
#include <cstdint>
#include <string>
#include <string_view>

namespace rozodudo::overview {

// Columns of one line (a line break counts as nothing).
std::size_t display_width(std::string_view line);

// Columns of the widest line of a text whose lines are separated by "\n".
std::size_t widest_line_width(std::string_view text);

// The text cut at the first point where a line reaches `limit` columns; the
// rest, following lines included, is dropped. A character that would cross the
// limit is dropped and each column it leaves free holds U+FFFD. No marker.
std::string cut_to_display_width(std::string_view text, uint64_t limit);

}  // namespace rozodudo::overview
