#include "core/quorvel/datatypes/char_class.hpp"

#include <utf8proc.h>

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
  if (code_point < 0x300) return false;
  // The emoji skin-tone modifiers break like extenders but are not marks.
  if (code_point >= 0x1F3FB && code_point <= 0x1F3FF) return false;
  return utf8proc_get_property(code_point)->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
}

}  // namespace rozodudo
