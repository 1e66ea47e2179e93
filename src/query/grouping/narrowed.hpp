#pragma once
// A key read alongside a subject few against its kind (a filter that kept a
// few hundred of many edges, say) is evaluated for the subject's entities
// alone: under a span over the leaves holding them, with their presence words
// only, which the kind's selectors then hand out. Elsewhere the key is read
// over every entity and matched to the subject by address, passing over the
// rest.
#include <cstdint>
#include <optional>
#include <vector>

#include "query/expressions/node.hpp"
#include "query/grouping/layer.hpp"

namespace rozodudo::query {

// The entities of a sparse subject as a span; empty until `narrow` finds it sparse.
class NarrowedSpan {
 public:
  // The span over `addresses` (entities of `domain`, in any order), when they
  // are few against their kind and `key` splits by that kind's addresses.
  // Few against `within`'s entities instead, where a run of leaves is given.
  const ChunkSpan* narrow(std::vector<std::uint32_t> addresses, IndexDomain domain, const GraphState& graph,
                          const ErasedNode& key, const ChunkSpan* within = nullptr);
  const ChunkSpan* span() const { return span_ ? &*span_ : nullptr; }
  // `context` with the span, when there is one.
  EvalContext within(const EvalContext& context) const {
    EvalContext narrowed = context;
    if (span_) narrowed.span = &*span_;
    return narrowed;
  }

 private:
  std::vector<std::uint32_t> chunks_;
  std::vector<PresenceBitmap> presence_;
  std::optional<ChunkSpan> span_;
};

// The subject lane read ahead to judge it: while it is few against its kind
// it is read to the end, its entities then narrowing `out`; the lane is given
// back whole (what was read, then the rest) either way. A subject read in a
// run of leaves (`within`, of a morsel) is judged against the run's entities.
DynLane read_ahead_narrowing(DynLane subject, const GraphState& graph, const ErasedNode& key, NarrowedSpan& out,
                             const ChunkSpan* within = nullptr);

// The same over the members of a layer's innermost groups, already held.
void narrow_to_members(const GroupingLayer& layer, const GraphState& graph, const ErasedNode& key, NarrowedSpan& out);

}  // namespace rozodudo::query
