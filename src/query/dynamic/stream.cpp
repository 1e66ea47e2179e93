/*
 * Gives the fixed message for a lane of the wrong arity, picked by the enum's number, so the table
 * must keep the order of Arity.
 */
#include "query/dynamic/stream.hpp"

namespace rozodudo::query {

const char* arity_check_text(Arity a) {
  static constexpr const char* kTexts[] = {
      "registry selected an ordered-multiple lane for a different dynamic arity",
      "registry selected an unordered-multiple lane for a different dynamic arity",
      "registry selected a single lane for a different dynamic arity",
      "registry selected a definite lane for a different dynamic arity"};
  return kTexts[static_cast<int>(a)];
}

}  // namespace rozodudo::query
