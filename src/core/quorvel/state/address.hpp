#pragma once
// Addresses of nodes, edges and groups inside one state: 32-bit numbers handed
// out in increasing order. Distinct types, so a node address never passes for an
// edge address; each is stored as a record around its number.
#include <compare>
#include <cstdint>
#include <utility>

namespace rozodudo {

template <class Tag>
struct Address {
  std::uint32_t value = 0;

  friend bool operator==(Address, Address) = default;
  friend auto operator<=>(Address, Address) = default;
  template <class H>
  friend H AbslHashValue(H h, Address a) {
    return H::combine(std::move(h), a.value);
  }
};

struct NodeAddressTag {
  static constexpr const char* kName = "NodeAddress";
};
struct EdgeAddressTag {
  static constexpr const char* kName = "EdgeAddress";
};
struct GroupAddressTag {
  static constexpr const char* kName = "GroupAddress";
};

using NodeAddress = Address<NodeAddressTag>;
using EdgeAddress = Address<EdgeAddressTag>;
using GroupAddress = Address<GroupAddressTag>;

}  // namespace rozodudo
