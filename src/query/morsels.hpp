#pragma once
// Evaluation of a large lane on every core. A root whose lane splits by
// address (a selector and operations that answer each element alone, their
// arguments literals or lanes keyed by the same entities) is evaluated a
// morsel at a time: a run of whole leaves of the selector's tree, each run on
// its own task. Results are put end to end in address order and folds merge
// their morsels' states in the same order, so elements, failures and their
// positions are those of one pass; whatever does not merge exactly is
// evaluated in one pass instead.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "query/evaluation_cache.hpp"
#include "query/expressions/node.hpp"
#include "query/materialize.hpp"

namespace rozodudo::query {

struct MorselLimits {
  // Lanes of fewer entities run in one pass: below this, tasks cost more than
  // they save.
  std::uint64_t serial_below = 1u << 16;
  // The most entities a morsel aims at (whole leaves: it may hold a leaf more).
  std::uint64_t morsel_entities = 1u << 15;
  // A lane of fewer than a morsel per thread of the pool is cut into one
  // morsel per thread, each of at least this many entities, so that a lane of
  // a few morsels still keeps a wide pool busy.
  std::uint64_t least_morsel_entities = 1u << 13;
};

// The entities a morsel of a lane of `total` aims at on `width` threads.
std::uint64_t morsel_aim(std::uint64_t total, int width, const MorselLimits& limits);

// The materialized lane of `root` evaluated in morsels; none when the root
// does not split, the lane is small, or the morsels do not merge exactly (the
// caller then evaluates it in one pass).
std::optional<Result<MaterializedLane, FailureRef>> evaluate_in_morsels(const ErasedNode& root, const GraphState& graph,
                                                                        EvaluationCache* cache,
                                                                        const MorselLimits& limits = {});

// The one element of `node`, a fold (count, sum, extremes, mean, var, median
// ...) over a lane that splits into morsels, each morsel folded on the pool
// and their states merged in lane order: what a fold evaluated without a run
// of leaves takes, at the root or as one value inside another lane. None
// inside a morsel, where `node` is no such fold, the lane is small, or the
// morsels do not merge exactly; the caller then folds the lane in one pass.
std::optional<EvalResult> evaluate_fold_in_morsels(const ErasedNode& node, const EvalContext& context,
                                                   const MorselLimits& limits = {});
// Whether `node` is such a fold over a lane large enough to split on `graph`.
bool folds_in_morsels(const ErasedNode& node, const GraphState& graph, EvaluationCache* cache);

// The lane of `node` evaluated in morsels on the pool, its batches handed out
// in lane order: for stages that read a whole lane at once (a gathering
// traversal, a record's selection). None inside a morsel, when the lane does
// not split or is small, or when a morsel fails as a whole; the caller then
// evaluates it in one pass.
std::optional<EvalResult> evaluate_lane_in_morsels(const ErasedNode& node, const EvalContext& context,
                                                   const MorselLimits& limits = {});

// The same, each morsel's lane held as columns on the pool and the columns
// then joined: for a stage that holds its whole input (a sort), which takes
// the lane from the stream (HeldWholeStream) instead of reading it.
std::optional<EvalResult> evaluate_lane_held_in_morsels(const ErasedNode& node, const EvalContext& context,
                                                        const MorselLimits& limits = {});

// The same, its batches kept as they came, in lane order, for a reader that
// takes them on the pool; `replay` hands them out as the lane.
struct MorselBatches {
  LaneKind kind = LaneKind::IndexedValue;
  Arity arity = Arity::Unordered;
  std::vector<LaneBatch> batches;
};
std::optional<MorselBatches> evaluate_batches_in_morsels(const ErasedNode& node, const EvalContext& context,
                                                         const MorselLimits& limits = {});
DynLane replay(MorselBatches batches);

// Lanes over one kind of selector (`nodes`), each evaluated once per morsel on
// the pool: `start(count)` first, then `body(m, lanes, part)` with morsel m's
// lanes in the order of `nodes` and the context they were evaluated in. False where a lane does not split, the lanes are small,
// this runs inside a morsel, or a morsel's evaluation fails or its body gives
// false (the morsels still to run are then skipped).
bool evaluate_lanes_by_morsel(const std::vector<const ErasedNode*>& nodes, const EvalContext& context,
                              const std::function<void(std::size_t)>& start,
                              const std::function<bool(std::size_t, std::vector<DynLane>&, const EvalContext&)>& body,
                              const MorselLimits& limits = {});

}  // namespace rozodudo::query
