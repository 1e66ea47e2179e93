#pragma once
// An attribute of the entities of a run of leaves read in place, for folds
// that need neither indices nor the per-batch stages of a lane.
#include <functional>
#include <optional>

#include "core/quorvel/datatypes/identifier.hpp"
#include "query/element/batch.hpp"
#include "query/graph/chunk_span.hpp"

namespace rozodudo {
struct GraphState;
}

namespace rozodudo::query {

struct OperationPayload;

// What the lane a fold reads leaves out of the attribute's values: the
// entities without the attribute (dropped as failures), the Nulls, and the
// values of other kinds than `kind` (a filter of the lane's own kind); and,
// given a `mask` attribute, the entities whose value of it fails a kind test
// (`x.filter(y.is_null().not_())`, y that attribute of the same entities).
struct LeafNarrowing {
  bool drops_missing = false;
  bool drops_nulls = false;
  std::optional<ValueKind> kind;
  const Identifier* mask = nullptr;
  ValueKind mask_kind = ValueKind::Null;
  bool mask_negated = false;
};

// Hands `fold` one batch per leaf of `span` holding entities: the attribute
// named in `payload` of each of them, narrowed as `narrowing` says, without
// index; the leaf's Int or Float cells borrowed, or copied into the batch's own
// cells where it keeps some of them or they are full values
// (`ValueColumn::borrows` tells them apart; a fold that keeps them copies them). The entities of each leaf
// are the presence words the span carries (a span without them is not read
// so). False at the first leaf that is not read so (a Null, a missing value
// or a value of another kind that the lane keeps, an entity without the mask
// attribute), where the caller reads the lane instead; `fold` may stop the
// walk by returning false.
bool read_attribute_leaves(const GraphState& graph, const ChunkSpan& span, const OperationPayload& payload,
                           const LeafNarrowing& narrowing, const std::function<bool(LaneBatch&)>& fold);

}  // namespace rozodudo::query
