#pragma once
// Streams over the present slots of a chunk tree, in ascending address order:
// the entity selectors (node keys, edge endpoints, group records) and the
// member sets of a group. A batch is a run of present slots of one leaf, read
// from its presence words; skips count whole words and leaves.
#include <cstdint>
#include <vector>

#include "core/quorvel/state/graph_state.hpp"
#include "query/dynamic/stream.hpp"
#include "query/dynamic/value.hpp"
#include "query/expressions/node.hpp"

namespace rozodudo::query {

using UnitStream = StreamBox<IndexedElement<Unit>>;

// Every node, edge or group of the state, as an address in `kind`'s domain;
// with a span, only those of its leaves (of a narrowed span, its entities in
// their order, which the stream reads and must not outlive).
UnitStream new_selector_stream(const GraphState& graph, EntityKind kind, const ChunkSpan* span = nullptr);

// The leaves of a kind's tree in ascending order, with their present slots.
struct LeafCount {
  std::uint32_t chunk;
  std::uint32_t present;
};
std::vector<LeafCount> selector_leaves(const GraphState& graph, EntityKind kind);
// The same leaves' chunk numbers and presence words, which a plan of the lane
// keeps, appended to `chunks` and `presence`.
void selector_presence(const GraphState& graph, EntityKind kind, std::vector<std::uint32_t>& chunks,
                       std::vector<PresenceBitmap>& presence);
// The members of one group side; `domain` is Node or Edge.
UnitStream new_member_stream(const GroupMembers& members, IndexDomain domain);

// The number of present entities of a kind: set presence bits for nodes and
// edges (never the stored counters, which a loaded state does not vouch for),
// the directory's group count for groups.
std::uint64_t count_entities(const GraphState& graph, EntityKind kind);

}  // namespace rozodudo::query
