#pragma once
// How an element operation changes the number of elements, and with it the arity.
#include <cstdint>
#include <string_view>

#include "query/element/arity.hpp"

namespace rozodudo::query {

enum class Emission : std::uint8_t {
  Preserving = 0,
  Dropping = 1,
  ExpandingOrdered = 2,
  ExpandingUnordered = 3,
};

std::string_view emission_name(Emission e);

// The out-arity of an emission applied to an in-arity: the sixteen cells of the
// emission table.
constexpr Arity emitted_arity(Emission e, Arity in) {
  switch (e) {
    case Emission::Preserving:
      return in;
    case Emission::Dropping:
      return in == Arity::Definite ? Arity::Single : in;
    case Emission::ExpandingOrdered:
      return in == Arity::Unordered ? Arity::Unordered : Arity::Ordered;
    case Emission::ExpandingUnordered:
      return Arity::Unordered;
  }
  return in;
}

}  // namespace rozodudo::query
