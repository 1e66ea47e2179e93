#pragma once
// An attribute of the entities of a run of leaves read in place, for folds
// that need neither indices nor the per-batch stages of a lane.
#include <functional>
#include <optional>

#include "query/element/batch.hpp"
#include "query/graph/chunk_span.hpp"

namespace rozodudo {
struct GraphState;
}

namespace rozodudo::query {

struct OperationPayload;

// What the lane a fold reads leaves out of the attribute's values: the
// entities without the attribute (dropped as failures), the Nulls, and the
// values of other kinds than `kind` (a filter of the lane's own kind).
struct LeafNarrowing {
  bool drops_missing = false;
  bool drops_nulls = false;
  std::optional<ValueKind> kind;
};

// Hands `fold` one batch per leaf of `span` holding entities: the attribute
// named in `payload` of each of them, narrowed as `narrowing` says, without
// index; the leaf's Int or Float cells borrowed, or copied into the batch's own
// cells (values of a leaf of mixed kinds: `ValueColumn::borrows` tells them
// apart, and a fold that keeps them copies them). The entities of each leaf
// are the presence words the span carries (a span without them is not read
// so). False at the first leaf that is not read so (a Null, a missing value
// or a value of another kind that the lane keeps), where the caller reads the
// lane instead; `fold` may stop the walk by returning false.
bool read_attribute_leaves(const GraphState& graph, const ChunkSpan& span, const OperationPayload& payload,
                           const LeafNarrowing& narrowing, const std::function<bool(LaneBatch&)>& fold);

}  // namespace rozodudo::query
