#pragma once
// Which characters a text form shows as an escape instead of as themselves.
#include <cstdint>
#include <string>
#include <string_view>

namespace rozodudo {

// Controls, format and private-use characters, surrogates, unassigned code
// points and every separator except the ASCII blank would not show as themselves.
bool code_point_unprintable(std::int32_t code_point);

// Combining marks and the other characters that attach to the one before them.
bool code_point_grapheme_extend(std::int32_t code_point);

// "a\"b\n" for the text a"b and a line feed; other controls and unprintable
// characters as \u{hex}: the quoted form stays on one line.
void write_quoted(std::string& out, std::string_view text);

}  // namespace rozodudo
