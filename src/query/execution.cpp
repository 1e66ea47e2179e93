#include "query/execution.hpp"

#include <atomic>
#include <optional>
#include <vector>

#include "core/hash_table.hpp"
#include "query/expressions/estimates.hpp"
#include "query/morsels.hpp"
#include "query/operations/operation.hpp"

namespace rozodudo::query {

namespace {

// Whether the plan under `root` goes to the pool whole: a sort (one group's,
// in a grouped one) of a lane of `kWholeSortFrom` estimated rows or more, or
// a gather of the edges or neighbours of `kWholeGatherFrom` or more. Nodes
// shared in the tree are visited once.
bool goes_whole(const ErasedNode& root, const GraphState& graph, StatisticCache& statistics) {
  std::vector<const ErasedNode*> todo{&root};
  HashSet<const ErasedNode*> seen;
  while (!todo.empty()) {
    const ErasedNode* node = todo.back();
    todo.pop_back();
    if (!seen.insert(node).second) continue;
    const std::optional<OperationId> id = table_operation(*node);
    const bool sorts = id == OperationId::Sort || id == OperationId::SortBy;
    const bool gathers = id == OperationId::Neighbors || id == OperationId::Edges;
    if (sorts || gathers) {
      if (const ErasedNode* operand = operand_of(*node)) {
        const std::optional<std::uint64_t> rows = innermost_estimate(operand->estimate(graph, statistics)).rows;
        if (rows && *rows >= (sorts ? kWholeSortFrom : kWholeGatherFrom)) return true;
      }
    }
    for (const ErasedNode* child : node->children()) todo.push_back(child);
  }
  return false;
}

}  // namespace

const OptimizedForm& BoundSeries::optimized() const {
  once_.call([&] {
    OptimizedExpression optimized{expression_, {}};
    // The statistics live for this run only.
    OptimizerContext context(record_.state.get());
    if (!optimizer_->phases().empty()) optimized = optimize_expression(expression_, *optimizer_, context);
    // By rows alone: the distinct values of an attribute, which an estimate
    // reads beside them, are a walk over every value, and took a sort of
    // 1,000,000 values about ten times as long as the sort itself.
    StatisticCache rows_only(*record_.state, StatisticCache::RowsOnly{});
    const bool whole = goes_whole(*optimized.handle.root(), *record_.state, rows_only);
    form_.emplace(OptimizedForm{std::move(optimized.handle), std::move(optimized.outcomes),
                                std::make_shared<EvaluationCache>(record_.state->version),
                                std::make_shared<OptimizedForm::Evaluated>(), whole});
    filled_.store(true, std::memory_order_release);
  });
  return *form_;
}

struct OptimizedForm::Evaluated {
  OnceFlag once;
  std::optional<SharedSubexpressions> shared;
};

const SharedSubexpressions& OptimizedForm::evaluated() const {
  evaluated_->once.call([&] { evaluated_->shared.emplace(share_repeated_subexpressions(handle)); });
  return *evaluated_->shared;
}

SeriesRef new_entity_query(const QueryRecord& record, EntityKind kind) {
  return std::make_shared<const BoundSeries>(record, selector_expression(kind), shared_default_optimizer());
}

namespace {

std::atomic<std::uint64_t> lane_evaluations{0};

// The cache of one evaluation, for a form that shares subexpressions.
std::shared_ptr<EvaluationCache> evaluation_cache(const BoundSeries& series, const OptimizedForm& form) {
  return form.evaluated().any ? std::make_shared<EvaluationCache>(series.record().state->version) : nullptr;
}

// A lane handed on with what its stream reads kept alive beside it.
template <class E>
class KeepingStream final : public LaneStream<E> {
 public:
  KeepingStream(StreamBox<E> inner, std::shared_ptr<const void> kept) : inner_(std::move(inner)), kept_(std::move(kept)) {}
  bool next_batch(LaneBatch& out, std::size_t capacity) override { return inner_->next_batch(out, capacity); }
  SizeHint size_hint() const override { return inner_->size_hint(); }
  bool defer_failures(bool dropping) override { return inner_->defer_failures(dropping); }
  std::uint64_t advance_by(std::uint64_t n) override { return inner_->advance_by(n); }

 private:
  StreamBox<E> inner_;
  std::shared_ptr<const void> kept_;
};

DynLane keeping(DynLane lane, std::shared_ptr<const void> kept) {
  return with_lane_kind(lane.kind(), [&]<LaneKind K>() {
    return with_arity(lane.arity(), [&]<Arity A>() {
      auto typed = std::move(lane).template unwrap<K, A>();
      if constexpr (is_multiple(A))
        return DynLane::make<K, A>(std::make_unique<KeepingStream<ElementOf<K>>>(std::move(typed), std::move(kept)));
      else
        return DynLane::make<K, A>(std::move(typed));
    });
  });
}

// The root's lane, its shared outputs kept in `shared` (may be null), its
// cache nodes' outputs in `cache`.
Result<DynLane, FailureRef> evaluate_root(const BoundSeries& series, const OptimizedForm& form, EvaluationCache* shared,
                                          EvaluationCache* cache) {
  lane_evaluations.fetch_add(1, std::memory_order_relaxed);
  ensure(!form.handle.expression().grouped, "registry selected lane evaluation for a grouped expression");
  return form.evaluated().handle.root()->evaluate(EvalContext{*series.record().state, cache, nullptr, nullptr, shared});
}

}  // namespace

std::uint64_t series_lane_evaluations() { return lane_evaluations.load(std::memory_order_relaxed); }

Result<DynLane, FailureRef> evaluate_series_lane(const BoundSeries& series) {
  const OptimizedForm& form = series.optimized();
  std::shared_ptr<EvaluationCache> shared = evaluation_cache(series, form);
  auto lane = evaluate_root(series, form, shared.get(), form.cache.get());
  // Later stages may still evaluate parts of the tree (an argument read again).
  if (shared && lane.ok()) return keeping(std::move(lane).value(), std::move(shared));
  return lane;
}

Result<DynLane, FailureRef> evaluate_series_lane_whole(const BoundSeries& series) {
  const OptimizedForm& form = series.optimized();
  if (!form.handle.expression().grouped)
    if (auto lane = evaluate_lane_in_morsels(*form.handle.root(), EvalContext{*series.record().state, form.cache.get()})) {
      lane_evaluations.fetch_add(1, std::memory_order_relaxed);
      return std::move(*lane);
    }
  return evaluate_series_lane(series);
}

Result<MaterializedLane, FailureRef> evaluate_series(const BoundSeries& series,
                                                     const std::shared_ptr<EvaluationCache>& cache) {
  const OptimizedForm& form = series.optimized();
  EvaluationCache* kept = cache ? cache.get() : form.cache.get();
  // A fold over a lane that splits tries its morsels as it is evaluated
  // (below), once.
  if (!form.handle.expression().grouped && !folds_in_morsels(*form.handle.root(), *series.record().state, kept))
    if (auto result = evaluate_in_morsels(*form.handle.root(), *series.record().state, kept))
      return std::move(*result);
  std::shared_ptr<EvaluationCache> shared = evaluation_cache(series, form);
  auto lane = evaluate_root(series, form, shared.get(), kept);
  if (!lane.ok()) return Err{std::move(lane).error()};
  return materialize_result_lane(std::move(lane).value(), *series.record().state);
}

Result<MaterializedGroups, FailureRef> evaluate_grouped_series(const BoundSeries& series,
                                                               const std::shared_ptr<EvaluationCache>& cache) {
  const OptimizedForm& form = series.optimized();
  ensure(form.handle.expression().grouped, "registry selected grouped evaluation for a lane expression");
  const GraphState& graph = *series.record().state;
  const std::shared_ptr<EvaluationCache>& kept = cache ? cache : form.cache;
  std::shared_ptr<EvaluationCache> shared = evaluation_cache(series, form);
  auto layer =
      form.evaluated().handle.root()->evaluate_grouped(EvalContext{graph, kept.get(), nullptr, nullptr, shared.get()});
  if (!layer.ok()) return Err{std::move(layer).error()};
  // The members, made on first use, may borrow from both caches.
  std::shared_ptr<const void> lender = kept;
  if (shared) lender = std::make_shared<const std::pair<std::shared_ptr<EvaluationCache>, std::shared_ptr<EvaluationCache>>>(kept, std::move(shared));
  return materialize_grouped_result(std::move(layer).value(), series.record().state, std::move(lender));
}

std::string expression_line(const DynExpressionHandle& handle) {
  std::string out;
  render_explain_line(*handle.root(), out);
  return out;
}

std::string expression_tree(const DynExpressionHandle& handle) {
  std::string out;
  draw_explain_tree(*handle.root(), out);
  return out;
}

}  // namespace rozodudo::query
