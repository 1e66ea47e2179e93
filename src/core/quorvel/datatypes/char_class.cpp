/*
 * Classifies code points through utf8proc's Unicode tables and builds quoted text from the result.
 * The writer decodes one character at a time, tries the short escapes first, then asks the
 * unprintable test whether to use the hex form. Everything else is copied byte for byte.
 */
#include "core/quorvel/datatypes/char_class.hpp"

#include <utf8proc.h>

#include <cstdio>

namespace rozodudo {

bool code_point_unprintable(std::int32_t code_point) {
  switch (utf8proc_category(code_point)) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    case UTF8PROC_CATEGORY_ZS:
      return code_point != ' ';
    default:
      return false;
  }
}

bool code_point_grapheme_extend(std::int32_t code_point) {
  // The first combining mark is U+0300, so ASCII and Latin letters skip the table lookup.
  if (code_point < 0x300) return false;
  // The emoji skin-tone modifiers break like extenders but are not marks.
  if (code_point >= 0x1F3FB && code_point <= 0x1F3FF) return false;
  return utf8proc_get_property(code_point)->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
}

void write_quoted(std::string& out, std::string_view text) {
  out += '"';
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t c;
    utf8proc_ssize_t width = utf8proc_iterate(bytes, left, &c);
    if (width <= 0) {  // stored texts are valid UTF-8; a stray byte still shows as one
      // On failure the returned width is a negative error code; without the reset to 1 the loop
      // would step backwards.
      c = *bytes;
      width = 1;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (code_point_unprintable(c)) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
          out += buffer;
        } else {
          out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(width));
        }
    }
    bytes += width;
    left -= width;
  }
  out += '"';
}

}  // namespace rozodudo
