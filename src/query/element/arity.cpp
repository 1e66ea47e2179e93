/*
 * Maps arity and emission codes to fixed words by using the enum's number as a table index, so the
 * entries must stay in code order.
 */
#include "query/element/arity.hpp"

#include "query/element/emission.hpp"

namespace rozodudo::query {

std::string_view arity_word(Arity a) {
  static constexpr std::string_view kWords[] = {"an ordered", "an unordered", "a single-element", "a definite"};
  // Nothing checks the range here: a code above 3 would read past the table.
  return kWords[static_cast<int>(a)];
}

std::string_view arity_debug(Arity a) {
  static constexpr std::string_view kDebug[] = {"Multiple { order: Ordered }", "Multiple { order: Unordered }",
                                                "Single", "Definite"};
  return kDebug[static_cast<int>(a)];
}

std::string_view emission_name(Emission e) {
  static constexpr std::string_view kNames[] = {"Preserving", "Dropping", "ExpandingOrdered",
                                                "ExpandingUnordered"};
  return kNames[static_cast<int>(e)];
}

}  // namespace rozodudo::query
