/*
 * Turns an edge index into text; the display form appends to the caller's string and the debug
 * form is built separately, with a decimal tag.
 */
#include "core/quorvel/datatypes/edge_index.hpp"

#include <charconv>

namespace rozodudo {

void edge_index_display(const EdgeIndex& index, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Goes from the top nibble down without skipping zeros, which fixes the width.
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(index.tag >> shift) & 0xF]);
  out.push_back(':');
  // A 32-bit offset needs at most ten digits.
  char buffer[12];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, index.offset).ptr);
}

std::string edge_index_to_string(const EdgeIndex& index) {
  std::string out;
  edge_index_display(index, out);
  return out;
}

std::string edge_index_debug(const EdgeIndex& index) {
  return "EdgeIndex { tag: " + std::to_string(index.tag) +
         ", offset: " + std::to_string(index.offset) + " }";
}

}  // namespace rozodudo
