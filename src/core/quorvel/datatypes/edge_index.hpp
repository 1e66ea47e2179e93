#pragma once
#include <compare>
#include <cstdint>
#include <string>

namespace rozodudo {

// The user-visible index of an edge: the tag of its edge epoch and its offset in it.
struct EdgeIndex {
  uint64_t tag = 0;
  uint32_t offset = 0;

  friend bool operator==(const EdgeIndex&, const EdgeIndex&) = default;
  friend auto operator<=>(const EdgeIndex&, const EdgeIndex&) = default;
};

// "00000000000000ff:7": the tag as 16 lower-case hex digits, ":", the offset.
void edge_index_display(const EdgeIndex& index, std::string& out);
std::string edge_index_to_string(const EdgeIndex& index);
// "EdgeIndex { tag: 255, offset: 7 }"
std::string edge_index_debug(const EdgeIndex& index);

}  // namespace rozodudo
