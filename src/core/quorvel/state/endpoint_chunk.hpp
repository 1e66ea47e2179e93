#pragma once
// Leaf of the edge endpoint column: the source and target node of every edge of
// 256 edge addresses. An edge exists exactly when its slot here is present.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/quorvel/state/address.hpp"
#include "core/quorvel/state/cursor.hpp"
#include "core/quorvel/state/presence.hpp"

namespace rozodudo {

struct EdgeEndpoints {
  NodeAddress source_address;
  NodeAddress target_address;

  friend bool operator==(const EdgeEndpoints&, const EdgeEndpoints&) = default;
};

struct EndpointChunk {
  PresenceBitmap present;
  std::vector<EdgeEndpoints> cells;
};

// Overwrites a present slot in place; inserts at the slot's rank otherwise.
inline void set_endpoints(EndpointChunk& chunk, Slot slot, NodeAddress source, NodeAddress target) {
  const std::uint32_t rank = presence_rank(chunk.present, slot);
  if (presence_contains(chunk.present, slot)) {
    chunk.cells[rank] = EdgeEndpoints{source, target};
    return;
  }
  presence_insert(chunk.present, slot);
  chunk.cells.insert(chunk.cells.begin() + rank, EdgeEndpoints{source, target});
}

inline const EdgeEndpoints* endpoints_at(const EndpointChunk& chunk, Slot slot) {
  if (!presence_contains(chunk.present, slot)) return nullptr;
  return &chunk.cells[presence_rank(chunk.present, slot)];
}

// Gives whether the slot held an edge; the caller prunes the leaf once `present` is empty.
inline bool remove_endpoints(EndpointChunk& chunk, Slot slot) {
  if (!presence_contains(chunk.present, slot)) return false;
  chunk.cells.erase(chunk.cells.begin() + presence_remove(chunk.present, slot));
  return true;
}

struct EndpointCell {
  Slot slot;
  const EdgeEndpoints* endpoints;
};

// Present slots in ascending order with their cells, walked side by side.
class EndpointChunkCells {
 public:
  explicit EndpointChunkCells(const EndpointChunk& chunk)
      : slots_(chunk.present), cell_(chunk.cells.data()) {}

  std::optional<EndpointCell> next() {
    auto slot = slots_.next();
    if (!slot) return std::nullopt;
    return EndpointCell{*slot, cell_++};
  }

 private:
  PresenceSlots slots_;
  const EdgeEndpoints* cell_;
};

inline CursorRange<EndpointChunkCells> endpoint_chunk_cells(const EndpointChunk& chunk) {
  return CursorRange(EndpointChunkCells(chunk));
}

}  // namespace rozodudo
