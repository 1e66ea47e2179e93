#pragma once
// An attribute of the entities of a run of leaves read in place, for folds
// that need neither indices nor the per-batch stages of a lane.
#include <functional>

#include "query/element/batch.hpp"
#include "query/graph/chunk_span.hpp"

namespace rozodudo {
struct GraphState;
}

namespace rozodudo::query {

struct OperationPayload;

// Hands `fold` one batch per leaf of `span` holding entities: the attribute
// named in `payload` of each of them, the leaf's Int or Float cells borrowed,
// without index; the entities of each leaf are the presence words the span
// carries (a span without them is not read so). False at the first leaf that
// is not read so (a missing or Null value, another kind, an entity without its
// value), where the caller reads the lane instead; `fold` may stop the walk by
// returning false.
bool read_attribute_leaves(const GraphState& graph, const ChunkSpan& span, const OperationPayload& payload,
                           const std::function<bool(LaneBatch&)>& fold);

}  // namespace rozodudo::query
