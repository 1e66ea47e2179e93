#pragma once
// Which adjacency of a node a lookup reads. The numbers are the direction bytes
// the views and the query engine pass around.
#include <cstdint>
#include <string_view>

namespace rozodudo {

enum class EdgeDirection : std::uint8_t { Incoming = 0, Outgoing = 1, Both = 2 };

constexpr std::string_view edge_direction_text(EdgeDirection direction) {
  switch (direction) {
    case EdgeDirection::Incoming:
      return "incoming";
    case EdgeDirection::Outgoing:
      return "outgoing";
    case EdgeDirection::Both:
      break;
  }
  return "both";
}

// A raw direction byte: 0 incoming, 1 outgoing, anything else both.
constexpr EdgeDirection edge_direction_of(std::uint8_t byte) {
  return byte == 0 ? EdgeDirection::Incoming : byte == 1 ? EdgeDirection::Outgoing : EdgeDirection::Both;
}

}  // namespace rozodudo
