#include "query/morsels.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "core/loops.hpp"
#include "core/pool.hpp"
#include "core/stack.hpp"
#include "query/dynamic/erased_argument.hpp"
#include "query/dynamic/shared_sets.hpp"
#include "query/expressions/operation_context.hpp"
#include "query/graph/presence_stream.hpp"
#include "query/operations/lanes/fold_merge.hpp"
#include "query/operations/lanes/ordering.hpp"
#include "query/operations/lanes/stage.hpp"
#include "query/operations/lanes/word_count.hpp"
#include "query/operations/structure/attribute_leaves.hpp"

namespace rozodudo::query {

// The runs of leaves of one kind, each a span over `chunks`, with the presence
// words of each leaf beside its chunk number; planned for `limits`.
struct MorselPlan {
  MorselLimits limits;
  int width = 1;  // the pool's threads it was planned for
  std::vector<std::uint32_t> chunks;
  std::vector<PresenceBitmap> presence;
  std::vector<ChunkSpan> spans;
};

// The entities a morsel of a lane of `total` aims at on `width` threads: as
// many morsels as the threads, or a multiple of them, so that the threads end
// together (eight morsels on seven threads take two morsels' time).
std::uint64_t morsel_aim(std::uint64_t total, int width, const MorselLimits& limits) {
  const std::uint64_t full = std::max<std::uint64_t>(limits.morsel_entities, 1);
  if (width <= 1 || limits.least_morsel_entities >= full) return full;
  const auto threads = static_cast<std::uint64_t>(width);
  const std::uint64_t full_morsels = total / full + (total % full != 0);
  const std::uint64_t slots = threads * std::max<std::uint64_t>((full_morsels + threads - 1) / threads, 1);
  const std::uint64_t share = total / slots + (total % slots != 0);
  return std::clamp(share, std::max<std::uint64_t>(limits.least_morsel_entities, 1), full);
}

namespace {

std::shared_ptr<const MorselPlan> new_plan(const GraphState& graph, EntityKind kind, const MorselLimits& limits,
                                           int width) {
  auto out = std::make_shared<MorselPlan>();
  out->limits = limits;
  out->width = width;
  selector_presence(graph, kind, out->chunks, out->presence);
  std::uint64_t total = 0;
  for (const PresenceBitmap& present : out->presence) total += presence_count(present);
  if (total == 0) {
    out->chunks.clear();
    out->presence.clear();
    return out;
  }
  // A morsel closes at its share of entities, or at four times as many leaves
  // as full leaves would need, so that its tables by address stay small.
  // A lane too small for the pool is one span.
  const std::uint64_t aim = total < limits.serial_below ? UINT64_MAX : morsel_aim(total, width, limits);
  const std::size_t leaf_cap = total < limits.serial_below
                                   ? out->chunks.size()
                                   : static_cast<std::size_t>(std::max<std::uint64_t>(4 * aim / 256, 1));
  std::size_t start = 0;
  std::uint64_t held = 0;
  auto close = [&](std::size_t end) {
    ChunkSpan span;
    span.kind = kind;
    span.chunks = out->chunks.data() + start;
    span.presence = out->presence.data() + start;
    span.count = end - start;
    span.first_address = out->chunks[start] << 8;
    span.end_address = (out->chunks[end - 1] << 8) + 256;
    out->spans.push_back(span);
    start = end;
    held = 0;
  };
  const std::size_t leaves = out->chunks.size();
  for (std::size_t i = 0; i < leaves; ++i) {
    held += presence_count(out->presence[i]);
    if (held >= aim || i + 1 - start >= leaf_cap) close(i + 1);
  }
  if (start < leaves) close(leaves);
  return out;
}

// The plan of a kind's lanes on this state: the one the cache keeps for it,
// else worked out now (and kept, when the cache is stamped with this state).
std::shared_ptr<const MorselPlan> plan_morsels(const GraphState& graph, EvaluationCache* cache, EntityKind kind,
                                               const MorselLimits& limits) {
  const auto slot = static_cast<std::size_t>(kind);
  const int width = pool_concurrency();
  bool keep = cache && cache->stamp() == graph.version;
  if (keep) {
    if (auto plan = cache->morsel_plan(slot)) {
      if (plan->limits.serial_below == limits.serial_below && plan->limits.morsel_entities == limits.morsel_entities &&
          plan->limits.least_morsel_entities == limits.least_morsel_entities && plan->width == width)
        return plan;
      keep = false;  // the cache keeps the plan of other limits
    }
  }
  auto plan = new_plan(graph, kind, limits, width);
  return keep ? cache->keep_morsel_plan(slot, std::move(plan)) : plan;
}

// The kind of selector the root's lane splits over, if any.
std::optional<EntityKind> split_kind(const ErasedNode& node) {
  for (EntityKind kind : {EntityKind::Node, EntityKind::Edge, EntityKind::Group})
    if (node.splits_by_address(kind)) return kind;
  return std::nullopt;
}

// The kind a root that discards the index of a splitting lane splits over:
// its morsels' bare lanes put end to end are the one pass's. Only at the
// root, where no other lane is matched to it by position.
std::optional<EntityKind> discarded_split_kind(const ErasedNode& root) {
  if (table_operation(root) != OperationId::DiscardIndex) return std::nullopt;
  const std::vector<const ErasedNode*> children = root.children();
  if (children.size() != 1) return std::nullopt;
  return split_kind(*children[0]);
}

// A fold node over a splitting lane: its operation and input lane kind, read
// from its node-type key.
struct FoldTop {
  OperationId operation;
  LaneKind input;
  const ErasedNode* context;
};
std::optional<FoldTop> fold_top(const ErasedNode& root) {
  const NodeKind top = node_kind(root);
  if (top.family != NodeFamily::OperationContext || !is_multiple(top.arity)) return std::nullopt;
  const OperationId operation = top.operation;
  const LaneKind lane = top.lane;
  // The operation first: listing the children walks the arguments' chains.
  switch (operation) {
    case OperationId::Count:
    case OperationId::Sum:
    case OperationId::Product:
    case OperationId::Maximum:
    case OperationId::Minimum:
    case OperationId::Mean:
    case OperationId::Variance:
    case OperationId::StandardDeviation:
    case OperationId::All:
    case OperationId::Any:
    case OperationId::Median:
    case OperationId::UniqueCount: {
      const std::vector<const ErasedNode*> children = root.children();
      if (children.empty()) return std::nullopt;
      return FoldTop{operation, lane, children[0]};
    }
    default:
      return std::nullopt;
  }
}

// The payload of an attribute read straight over its selector.
const OperationPayload* attribute_over_selector(const ErasedNode& node, EntityKind kind) {
  const NodeKind read = node_kind(node);
  if (read.family != NodeFamily::OperationContext || read.operation != OperationId::Attribute ||
      read.lane != LaneKind::IndexedUnit)
    return nullptr;
  const std::vector<const ErasedNode*> children = node.children();
  if (children.size() != 1 || !children[0]->splits_by_address(kind) || !is_entity_selector(*children[0]))
    return nullptr;
  return node.operation_payload();
}

// A filter's mask that tests the kind of an attribute read over the
// selector the filtered lane splits over (`y.is_null().not_()`): the
// attribute and the test (its `not_()`s counted).
struct OtherKindTest {
  const OperationPayload* attribute;
  OwnKindTest test;
};
std::optional<OtherKindTest> other_kind_test(const OperationPayload& filter, EntityKind kind) {
  const DynExpression* mask = filter.argument ? filter.argument->plain_expression() : nullptr;
  if (!mask || mask->grouped || !mask->root || !filter.argument->splits_by_address(kind)) return std::nullopt;
  OtherKindTest out{nullptr, {}};
  const ErasedNode* node = mask->root.get();
  for (;;) {
    const NodeKind step = node_kind(*node);
    if (step.family != NodeFamily::OperationContext || !node->context_operand()) return std::nullopt;
    const OperationId operation = step.operation;
    const LaneKind lane = step.lane;
    if (operation == OperationId::Not && lane == LaneKind::IndexedMask) {
      out.test.negated = !out.test.negated;
      node = node->context_operand()->get();
      continue;
    }
    const std::optional<ValueKind> tested = tested_kind(operation);
    if (!tested || lane != LaneKind::IndexedValue) return std::nullopt;
    out.test.kind = *tested;
    out.attribute = attribute_over_selector(**node->context_operand(), kind);
    if (!out.attribute) return std::nullopt;
    return out;
  }
}

// What a fold reads leaf by leaf in place: an attribute read straight over
// its selector, and what the stages between leave out of it: failures dropped
// (the entities without it), a filter of the lane's own kind (the Nulls, the
// values of another kind), a filter by a kind test of another attribute (the
// entities it fails). None for any other lane.
struct LeafRead {
  const OperationPayload* attribute = nullptr;
  LeafNarrowing narrowing;
};
std::optional<LeafRead> leaf_read(const ErasedNode& node, EntityKind kind) {
  LeafRead read;
  const ErasedNode* at = &node;
  for (;;) {
    const NodeKind step = node_kind(*at);
    if (step.family != NodeFamily::OperationContext || !at->context_operand() || step.lane != LaneKind::IndexedValue)
      break;
    const OperationId operation = step.operation;
    if (operation == OperationId::OnErrorDrop) {
      read.narrowing.drops_missing = true;
    } else if (operation == OperationId::Filter && !own_kind_filter(*at)) {
      // A kind test of another attribute of the same entities, once.
      const OperationPayload* mask = at->operation_payload();
      const std::optional<OtherKindTest> test = mask ? other_kind_test(*mask, kind) : std::nullopt;
      if (!test || read.narrowing.mask) return std::nullopt;
      read.narrowing.mask = &test->attribute->identifier;
      read.narrowing.mask_kind = test->test.kind;
      read.narrowing.mask_negated = test->test.negated;
    } else if (operation == OperationId::Filter) {
      const std::optional<OwnKindTest> test = own_kind_filter(*at);
      // Kept: every value (not Null), or the values of one number kind.
      const bool valid = test->kind == ValueKind::Null && test->negated;
      const bool numbers = (test->kind == ValueKind::Int || test->kind == ValueKind::Float) && !test->negated;
      if (!valid && !numbers) return std::nullopt;
      if (numbers) {
        if (read.narrowing.kind && *read.narrowing.kind != test->kind) return std::nullopt;
        read.narrowing.kind = test->kind;
      }
      read.narrowing.drops_nulls = true;
    } else {
      break;
    }
    at = at->context_operand()->get();
  }
  read.attribute = attribute_over_selector(*at, kind);
  if (!read.attribute) return std::nullopt;
  return read;
}

// Every leaf of a plan as one span.
ChunkSpan whole_lane(const MorselPlan& plan) {
  ChunkSpan span = plan.spans.front();
  span.count = plan.chunks.size();
  span.end_address = plan.spans.back().end_address;
  return span;
}

// A lane as one run on this thread (too small for the pool, or folded into a
// state that does not merge): a fold of an attribute read in place still
// skips the lane; any other fold, or a leaf not read so, is left to the one
// pass.
std::optional<DynLane> fold_in_place(const FoldTop& fold, EntityKind kind, const GraphState& graph,
                                     const ChunkSpan& span) {
  const std::optional<LeafRead> read = leaf_read(*fold.context, kind);
  if (!read) return std::nullopt;
  std::unique_ptr<PieceFold> piece = new_piece_fold(fold.operation, fold.input, 1);
  if (!piece || !piece->fold_piece_cells(
                    0,
                    [&](const std::function<bool(LaneBatch&)>& into) {
                      return read_attribute_leaves(graph, span, *read->attribute, read->narrowing, into);
                    },
                    true))
    return std::nullopt;
  return piece->finish();
}

template <class Body>
void for_each_morsel(const MorselPlan& morsels, Body body) {
  loops::parallel_pieces(morsels.spans.size(), [&](std::size_t m) { body(m); });
}

// Before the runs of `node`: a caller of the user's takes part in them, and
// its loops nested in a run stay on it, so what the runs share (an aggregate
// compared with every element) is made first, its own loops shared as usual.
// In the library, the first run to ask makes it, and the others help.
void make_shared_ahead(const ErasedNode& node, const EvalContext& run) {
  if (loops::place() == loops::Place::Hand) make_shared_values_ahead(node, run);
}

// The answer of a fold over a lane that splits over `kind`, each of the
// plan's morsels folded on the pool and the states merged in lane order; none
// where they do not merge (the caller folds the lane in one pass).
std::optional<EvalResult> fold_in_morsels(const FoldTop& fold, EntityKind kind, const MorselPlan& morsels,
                                          const EvalContext& context) {
  const GraphState& graph = context.graph;
  if (fold.operation == OperationId::Count) {
    if (const auto n = count_from_words(*fold.context, kind, graph, morsels.chunks, morsels.presence)) {
      Part<DynValue> counted(DynValue::scalar_int(static_cast<std::int64_t>(*n)));
      return EvalResult(DynLane::make<LaneKind::BareValue, Arity::Definite>(std::move(counted)));
    }
  }
  std::optional<DynLane> answer;
  if (morsels.spans.size() == 1) {
    answer = fold_in_place(fold, kind, graph, morsels.spans[0]);
  } else if (morsels.spans.size() >= 2) {
    const std::size_t count = morsels.spans.size();
    std::unique_ptr<PieceFold> pieces = new_piece_fold(fold.operation, fold.input, count);
    if (!pieces) return std::nullopt;
    // A failure that stops a morsel's evaluation before any element (an
    // argument that cannot be prepared) is one the whole lane meets too; the
    // one pass reports it.
    std::vector<std::uint8_t> stopped(count, 0);
    SharedSets sets;
    const std::optional<LeafRead> read = leaf_read(*fold.context, kind);
    if (!read) make_shared_ahead(*fold.context, EvalContext{graph, context.cache, &morsels.spans[0], &sets, context.shared});
    for_each_morsel(morsels, [&](std::size_t m) {
      if (read && pieces->fold_piece_cells(
                      m,
                      [&](const std::function<bool(LaneBatch&)>& into) {
                        return read_attribute_leaves(graph, morsels.spans[m], *read->attribute, read->narrowing, into);
                      },
                      false))
        return;
      auto lane = fold.context->evaluate(EvalContext{graph, context.cache, &morsels.spans[m], &sets, context.shared});
      if (!lane.ok()) {
        stopped[m] = 1;
        return;
      }
      pieces->fold_piece(m, graph, std::move(lane).value());
    });
    for (std::uint8_t s : stopped)
      if (s) return std::nullopt;
    answer = pieces->finish();
    // Runs that do not merge (a Float accumulator) may still be one run read
    // in place, in lane order.
    if (!answer && read) answer = fold_in_place(fold, kind, graph, whole_lane(morsels));
  }
  if (!answer) return std::nullopt;
  return EvalResult(std::move(*answer));
}

// The stack a walk of `splits_by_address` down the deepest tree may take.
constexpr std::size_t kSplitWalkStack = 64 * 1024;

// The plan of a fold's lane when it splits into morsels at `limits`.
std::shared_ptr<const MorselPlan> fold_plan(const FoldTop& fold, const GraphState& graph, EvaluationCache* cache,
                                            const MorselLimits& limits, EntityKind& kind) {
  const std::optional<EntityKind> split = split_kind(*fold.context);
  if (!split) return nullptr;
  kind = *split;
  auto plan = plan_morsels(graph, cache, kind, limits);
  return plan->spans.size() >= 2 ? plan : nullptr;
}

}  // namespace

std::optional<MorselBatches> evaluate_batches_in_morsels(const ErasedNode& node, const EvalContext& context,
                                                         const MorselLimits& limits) {
  if (context.span) return std::nullopt;
  const std::optional<EntityKind> kind = split_kind(node);
  if (!kind) return std::nullopt;
  const auto plan = plan_morsels(context.graph, context.cache, *kind, limits);
  const MorselPlan& morsels = *plan;
  if (morsels.spans.size() < 2) return std::nullopt;
  const std::size_t count = morsels.spans.size();
  std::vector<std::vector<LaneBatch>> parts(count);
  std::vector<std::uint8_t> stopped(count, 0);
  std::vector<LaneKind> kinds(count);
  std::vector<Arity> arities(count);
  SharedSets sets;
  make_shared_ahead(node, EvalContext{context.graph, context.cache, &morsels.spans[0], &sets, context.shared});
  for_each_morsel(morsels, [&](std::size_t m) {
    auto lane = node.evaluate(EvalContext{context.graph, context.cache, &morsels.spans[m], &sets, context.shared});
    if (!lane.ok() || !is_multiple(lane.value().arity())) {
      stopped[m] = 1;
      return;
    }
    DynLane evaluated = std::move(lane).value();
    kinds[m] = evaluated.kind();
    arities[m] = evaluated.arity();
    with_lane_kind(kinds[m], [&]<LaneKind K>() {
      with_multiple_arity(arities[m], [&]<Arity A>() {
        auto stream = std::move(evaluated).template unwrap<K, A>();
        LaneBatch batch;
        while (stream->next_batch(batch, kBatch)) {
          if (batch.count() != 0) parts[m].push_back(std::move(batch));
          batch = LaneBatch();
        }
      });
    });
  });
  for (std::size_t m = 0; m < count; ++m)
    if (stopped[m] || kinds[m] != kinds[0] || arities[m] != arities[0]) return std::nullopt;
  MorselBatches out{kinds[0], arities[0], {}};
  for (auto& part : parts)
    for (LaneBatch& batch : part) out.batches.push_back(std::move(batch));
  return out;
}

DynLane replay(MorselBatches batches) {
  return with_lane_kind(batches.kind, [&]<LaneKind K>() -> DynLane {
    return with_multiple_arity(batches.arity, [&]<Arity A>() -> DynLane {
      return DynLane::make<K, A>(
          StreamBox<ElementOf<K>>(std::make_unique<ReplayStream<ElementOf<K>>>(std::move(batches.batches))));
    });
  });
}

std::optional<EvalResult> evaluate_lane_in_morsels(const ErasedNode& node, const EvalContext& context,
                                                   const MorselLimits& limits) {
  auto batches = evaluate_batches_in_morsels(node, context, limits);
  if (!batches) return std::nullopt;
  return EvalResult(replay(std::move(*batches)));
}

std::optional<EvalResult> evaluate_lane_held_in_morsels(const ErasedNode& node, const EvalContext& context,
                                                        const MorselLimits& limits) {
  std::vector<std::optional<HeldLane>> pieces;
  std::vector<LaneKind> kinds;
  std::vector<Arity> arities;
  const bool split = evaluate_lanes_by_morsel(
      {&node}, context,
      [&](std::size_t count) {
        pieces.resize(count);
        kinds.resize(count);
        arities.resize(count);
      },
      [&](std::size_t m, std::vector<DynLane>& lanes, const EvalContext&) {
        DynLane& lane = lanes[0];
        if (!is_multiple(lane.arity())) return false;
        kinds[m] = lane.kind();
        arities[m] = lane.arity();
        with_lane_kind(kinds[m], [&]<LaneKind K>() {
          with_multiple_arity(arities[m], [&]<Arity A>() {
            auto stream = std::move(lane).template unwrap<K, A>();
            HeldLane& held = pieces[m].emplace(lane_parts_of<K>());
            // The sort orders index values held as addresses by their keys.
            held.keep_index_addresses();
            held.expect(stream->size_hint());
            LaneBatch batch;
            while (stream->next_batch(batch, kBatch)) held.append_visible(batch);
          });
        });
        return true;
      },
      limits);
  if (!split) return std::nullopt;
  for (std::size_t m = 0; m < pieces.size(); ++m)
    if (kinds[m] != kinds[0] || arities[m] != arities[0]) return std::nullopt;
  return with_lane_kind(kinds[0], [&]<LaneKind K>() -> std::optional<EvalResult> {
    std::vector<HeldLane> held;
    held.reserve(pieces.size());
    for (auto& piece : pieces) held.push_back(std::move(*piece));
    HeldLane lane = HeldLane::join(lane_parts_of<K>(), std::move(held));
    return with_multiple_arity(arities[0], [&]<Arity A>() -> std::optional<EvalResult> {
      return EvalResult(DynLane::make<K, A>(StreamBox<ElementOf<K>>(std::make_unique<HeldWholeStream<K>>(std::move(lane)))));
    });
  });
}

bool evaluate_lanes_by_morsel(const std::vector<const ErasedNode*>& nodes, const EvalContext& context,
                              const std::function<void(std::size_t)>& start,
                              const std::function<bool(std::size_t, std::vector<DynLane>&, const EvalContext&)>& body,
                              const MorselLimits& limits) {
  if (context.span || nodes.empty()) return false;
  const std::optional<EntityKind> kind = split_kind(*nodes[0]);
  if (!kind) return false;
  for (const ErasedNode* node : nodes)
    if (!node->splits_by_address(*kind)) return false;
  const auto plan = plan_morsels(context.graph, context.cache, *kind, limits);
  const MorselPlan& morsels = *plan;
  if (morsels.spans.size() < 2) return false;
  start(morsels.spans.size());
  std::atomic<bool> stopped = false;
  SharedSets sets;
  for (const ErasedNode* node : nodes)
    make_shared_ahead(*node, EvalContext{context.graph, context.cache, &morsels.spans[0], &sets, context.shared});
  for_each_morsel(morsels, [&](std::size_t m) {
    if (stopped.load(std::memory_order_relaxed)) return;
    const EvalContext part{context.graph, context.cache, &morsels.spans[m], &sets, context.shared};
    std::vector<DynLane> lanes;
    lanes.reserve(nodes.size());
    for (const ErasedNode* node : nodes) {
      auto lane = node->evaluate(part);
      if (!lane.ok()) {
        stopped = true;
        return;
      }
      lanes.push_back(std::move(lane).value());
    }
    if (!body(m, lanes, part)) stopped = true;
  });
  return !stopped;
}

bool folds_in_morsels(const ErasedNode& node, const GraphState& graph, EvaluationCache* cache) {
  const std::optional<FoldTop> fold = fold_top(node);
  EntityKind kind;
  return fold && fold_plan(*fold, graph, cache, MorselLimits{}, kind);
}

std::optional<EvalResult> evaluate_fold_in_morsels(const ErasedNode& node, const EvalContext& context,
                                                   const MorselLimits& limits) {
  if (context.span) return std::nullopt;
  const std::optional<FoldTop> fold = fold_top(node);
  if (!fold) return std::nullopt;
  // Asking whether the lane splits walks the tree below, without the guard of
  // an evaluation's levels: only for a record large enough to split, and
  // with room for the deepest tree left on this thread's stack.
  // The state's own counters, not a walk of its leaves, which every fold
  // would pay: they only pick the path, and the plan reads the leaves.
  const GraphState& graph = context.graph;
  const bool large = std::max({graph.node_count, graph.edge_count, graph.groups.group_count}) >= limits.serial_below;
  if (!large || !stack_has_room(kSplitWalkStack)) return std::nullopt;
  EntityKind kind;
  const auto plan = fold_plan(*fold, context.graph, context.cache, limits, kind);
  if (!plan) return std::nullopt;
  return fold_in_morsels(*fold, kind, *plan, context);
}

std::optional<Result<MaterializedLane, FailureRef>> evaluate_in_morsels(const ErasedNode& root, const GraphState& graph,
                                                                        EvaluationCache* cache,
                                                                        const MorselLimits& limits) {
  std::optional<FoldTop> fold;
  std::optional<EntityKind> kind = split_kind(root);
  if (!kind) kind = discarded_split_kind(root);
  if (!kind) {
    fold = fold_top(root);
    if (!fold) return std::nullopt;
    kind = split_kind(*fold->context);
    if (!kind) return std::nullopt;
  }
  const auto plan = plan_morsels(graph, cache, *kind, limits);
  const MorselPlan& morsels = *plan;
  if (fold) {
    std::optional<EvalResult> answer = fold_in_morsels(*fold, *kind, morsels, EvalContext{graph, cache});
    if (!answer) return std::nullopt;
    if (!answer->ok()) return Err{std::move(*answer).error()};
    return Result<MaterializedLane, FailureRef>(materialize_result_lane(std::move(*answer).value(), graph));
  }
  if (morsels.spans.size() < 2) return std::nullopt;
  const std::size_t count = morsels.spans.size();
  // A failure that stops a morsel's evaluation before any element (an
  // argument that cannot be prepared) is one the whole lane meets too; the
  // one pass reports it.
  std::vector<std::uint8_t> stopped(count, 0);
  SharedSets sets;

  // Each morsel's lane, materialized in the same loop unless it is many masks
  // of a known most: when all are, they are written straight into one result,
  // run after run.
  std::vector<std::optional<DynLane>> lanes(count);
  std::vector<MaterializedLane> parts(count);
  std::vector<std::size_t> rooms(count, 0);
  std::vector<std::uint8_t> bounded(count, 0);
  make_shared_ahead(root, EvalContext{graph, cache, &morsels.spans[0], &sets});
  for_each_morsel(morsels, [&](std::size_t m) {
    auto lane = root.evaluate(EvalContext{graph, cache, &morsels.spans[m], &sets});
    if (!lane.ok()) {
      stopped[m] = 1;
      return;
    }
    DynLane held = std::move(lane).value();
    if (held.kind() == LaneKind::IndexedMask && is_multiple(held.arity())) {
      with_multiple_arity(held.arity(), [&]<Arity A>() {
        auto stream = std::move(held).template unwrap<LaneKind::IndexedMask, A>();
        if (const SizeHint hint = stream->size_hint(); hint.upper) {
          rooms[m] = *hint.upper;
          bounded[m] = 1;
        }
        held = DynLane::make<LaneKind::IndexedMask, A>(std::move(stream));
      });
      if (bounded[m]) {
        lanes[m].emplace(std::move(held));
        return;
      }
    }
    parts[m] = materialize_result_lane(std::move(held), graph);
  });
  for (std::uint8_t s : stopped)
    if (s) return std::nullopt;
  bool runs = true;
  for (std::size_t m = 0; m < count; ++m) runs = runs && bounded[m] && lanes[m]->arity() == lanes[0]->arity();
  if (runs) {
    ResultRuns result(LaneKind::IndexedMask, lanes[0]->arity(), rooms);
    for_each_morsel(morsels, [&](std::size_t m) { result.write(m, std::move(*lanes[m]), graph); });
    return Result<MaterializedLane, FailureRef>(std::move(result).finish());
  }
  bool kept = false;
  for (const auto& lane : lanes) kept = kept || lane.has_value();
  if (kept)
    for_each_morsel(morsels, [&](std::size_t m) {
      if (lanes[m]) parts[m] = materialize_result_lane(std::move(*lanes[m]), graph);
    });
  return Result<MaterializedLane, FailureRef>(join_materialized(std::move(parts)));
}

}  // namespace rozodudo::query
