#include "query/morsels.hpp"

#include <memory>
#include <vector>

#include <tbb/parallel_for.h>

#include "query/graph/presence_stream.hpp"
#include "query/operations/lanes/fold_pieces.hpp"

namespace rozodudo::query {
namespace {

// The runs of leaves: morsel m holds chunks[starts[m]] .. chunks[starts[m + 1]].
struct Morsels {
  std::vector<std::uint32_t> chunks;
  std::vector<ChunkSpan> spans;
};

Morsels plan_morsels(const GraphState& graph, EntityKind kind, const MorselLimits& limits, std::uint64_t& total) {
  const std::vector<LeafCount> leaves = selector_leaves(graph, kind);
  Morsels out;
  total = 0;
  for (const LeafCount& leaf : leaves) total += leaf.present;
  if (total < limits.serial_below) return out;
  out.chunks.reserve(leaves.size());
  for (const LeafCount& leaf : leaves) out.chunks.push_back(leaf.chunk);
  // A morsel closes at its share of entities, or at four times as many leaves
  // as full leaves would need, so that its tables by address stay small.
  const std::uint64_t aim = std::max<std::uint64_t>(limits.morsel_entities, 1);
  const std::size_t leaf_cap = static_cast<std::size_t>(std::max<std::uint64_t>(4 * aim / 256, 1));
  std::size_t start = 0;
  std::uint64_t held = 0;
  auto close = [&](std::size_t end) {
    ChunkSpan span;
    span.kind = kind;
    span.chunks = out.chunks.data() + start;
    span.count = end - start;
    span.first_address = out.chunks[start] << 8;
    span.end_address = (out.chunks[end - 1] << 8) + 256;
    out.spans.push_back(span);
    start = end;
    held = 0;
  };
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    held += leaves[i].present;
    if (held >= aim || i + 1 - start >= leaf_cap) close(i + 1);
  }
  if (start < leaves.size()) close(leaves.size());
  return out;
}

// The kind of selector the root's lane splits over, if any.
std::optional<EntityKind> split_kind(const ErasedNode& node) {
  for (EntityKind kind : {EntityKind::Node, EntityKind::Edge, EntityKind::Group})
    if (node.splits_by_address(kind)) return kind;
  return std::nullopt;
}

// A fold node over a splitting lane: its operation and input lane kind, read
// from its node-type key.
struct FoldTop {
  OperationId operation;
  LaneKind input;
  const ErasedNode* context;
};
std::optional<FoldTop> fold_top(const ErasedNode& root) {
  const std::uint64_t key = root.type_id().lo;
  if (static_cast<NodeFamily>((key >> 48) & 0xFF) != NodeFamily::OperationContext) return std::nullopt;
  const auto operation = static_cast<OperationId>((key >> 24) & 0xFFFF);
  const auto lane = static_cast<LaneKind>((key >> 8) & 0xFF);
  const auto arity = static_cast<Arity>(key & 0xFF);
  if (!is_multiple(arity) || root.children().empty()) return std::nullopt;
  switch (operation) {
    case OperationId::Count:
    case OperationId::Sum:
    case OperationId::Product:
    case OperationId::Maximum:
    case OperationId::Minimum:
    case OperationId::Mean:
    case OperationId::All:
    case OperationId::Any:
      return FoldTop{operation, lane, root.children()[0]};
    default:
      return std::nullopt;
  }
}

template <class Body>
void for_each_morsel(const Morsels& morsels, Body body) {
  tbb::parallel_for(std::size_t{0}, morsels.spans.size(), [&](std::size_t m) { body(m); }, tbb::simple_partitioner());
}

}  // namespace

std::optional<Result<MaterializedLane, FailureRef>> evaluate_in_morsels(const ErasedNode& root, const GraphState& graph,
                                                                        EvaluationCache* cache,
                                                                        const MorselLimits& limits) {
  std::optional<FoldTop> fold;
  std::optional<EntityKind> kind = split_kind(root);
  if (!kind) {
    fold = fold_top(root);
    if (!fold) return std::nullopt;
    kind = split_kind(*fold->context);
    if (!kind) return std::nullopt;
  }
  std::uint64_t total = 0;
  const Morsels morsels = plan_morsels(graph, *kind, limits, total);
  if (morsels.spans.size() < 2) return std::nullopt;
  const std::size_t count = morsels.spans.size();
  // A failure that stops a morsel's evaluation before any element (an
  // argument that cannot be prepared) is one the whole lane meets too; the
  // one pass reports it.
  std::vector<std::uint8_t> stopped(count, 0);

  if (fold) {
    std::unique_ptr<PieceFold> pieces = new_piece_fold(fold->operation, fold->input, count);
    if (!pieces) return std::nullopt;
    for_each_morsel(morsels, [&](std::size_t m) {
      auto lane = fold->context->evaluate(EvalContext{graph, cache, &morsels.spans[m]});
      if (!lane.ok()) {
        stopped[m] = 1;
        return;
      }
      pieces->fold_piece(m, graph, std::move(lane).value());
    });
    for (std::uint8_t s : stopped)
      if (s) return std::nullopt;
    std::optional<DynLane> answer = pieces->finish();
    if (!answer) return std::nullopt;
    return Result<MaterializedLane, FailureRef>(materialize_result_lane(std::move(*answer), graph));
  }

  std::vector<MaterializedLane> parts(count);
  for_each_morsel(morsels, [&](std::size_t m) {
    auto lane = root.evaluate(EvalContext{graph, cache, &morsels.spans[m]});
    if (!lane.ok()) {
      stopped[m] = 1;
      return;
    }
    parts[m] = materialize_result_lane(std::move(lane).value(), graph);
  });
  for (std::uint8_t s : stopped)
    if (s) return std::nullopt;
  MaterializedLane whole = std::move(parts[0]);
  for (std::size_t m = 1; m < count; ++m)
    if (!append_materialized(whole, std::move(parts[m]))) return std::nullopt;
  return Result<MaterializedLane, FailureRef>(std::move(whole));
}

}  // namespace rozodudo::query
