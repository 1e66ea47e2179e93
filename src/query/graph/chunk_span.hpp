#pragma once
#include <cstddef>
#include <cstdint>

#include "core/quorvel/state/presence.hpp"
#include "query/dynamic/value.hpp"

namespace rozodudo::query {

// A run of whole leaves of one entity kind's tree: a lane evaluated in pieces
// evaluates each piece with the selectors of that kind restricted to its run.
// Tables by address of the piece cover [first_address, end_address).
struct ChunkSpan {
  EntityKind kind = EntityKind::Node;
  const std::uint32_t* chunks = nullptr;  // ascending chunk numbers
  std::size_t count = 0;
  std::uint32_t first_address = 0;
  std::uint32_t end_address = 0;
  // The entities of each leaf in `chunks` as they were when the run was
  // planned on this state, when the plan kept them (else null).
  const PresenceBitmap* presence = nullptr;
  // Of a span narrowed to the entities a traversal reached (`presence` then
  // holds only theirs): those entities in the order reached, which the
  // selectors of `kind` hand out instead, several leaves' to a batch.
  const std::uint32_t* entities = nullptr;
  std::size_t entity_count = 0;
};

}  // namespace rozodudo::query
