#pragma once
// The five lane kinds and the four arities of every lane and expression handle.
// Their codes order every per-kind and per-arity table of the engine.
#include <cstdint>
#include <string_view>

namespace rozodudo::query {

enum class LaneKind : std::uint8_t {
  IndexedValue = 0,
  IndexedMask = 1,
  IndexedUnit = 2,
  BareValue = 3,
  BareMask = 4,
};
inline constexpr int kLaneKindCount = 5;

enum class Arity : std::uint8_t {
  Ordered = 0,    // Multiple<Ordered>
  Unordered = 1,  // Multiple<Unordered>
  Single = 2,
  Definite = 3,
};
inline constexpr int kArityCount = 4;

constexpr bool is_multiple(Arity a) { return a == Arity::Ordered || a == Arity::Unordered; }
constexpr bool is_indexed(LaneKind k) { return static_cast<std::uint8_t>(k) <= 2; }

// "an ordered", "an unordered", "a single-element", "a definite".
std::string_view arity_word(Arity a);
// "Multiple { order: Ordered }", ..., "Single", "Definite".
std::string_view arity_debug(Arity a);

}  // namespace rozodudo::query
