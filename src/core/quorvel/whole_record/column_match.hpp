#pragma once
// Matching the attribute columns of two states by name, once per whole-record
// operation, so that per-entity reads need no name search.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/quorvel/state/attribute_directory.hpp"

namespace rozodudo {

// Where each column of `from` sits in `to`; none when `to` has no column of its name.
inline std::vector<std::optional<std::uint32_t>> column_positions(const AttributeDirectory& from,
                                                                  const AttributeDirectory& to) {
  std::vector<std::optional<std::uint32_t>> out;
  out.reserve(from.attributes.size());
  for (const auto& [name, column] : from.attributes) {
    const AttributePosition at = attribute_position(to, name);
    out.push_back(at.found ? std::optional(at.position) : std::nullopt);
  }
  return out;
}

}  // namespace rozodudo
