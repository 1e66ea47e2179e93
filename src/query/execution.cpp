#include "query/execution.hpp"

#include <atomic>

#include "query/morsels.hpp"

namespace rozodudo::query {

const OptimizedForm& BoundSeries::optimized() const {
  std::call_once(once_, [&] {
    OptimizedExpression optimized{expression_, {}};
    if (!optimizer_->phases().empty()) {
      // The statistics live for this run only.
      OptimizerContext context(record_.state.get());
      optimized = optimize_expression(expression_, *optimizer_, context);
    }
    form_.emplace(OptimizedForm{std::move(optimized.handle), std::move(optimized.outcomes),
                                std::make_shared<EvaluationCache>(record_.state->version)});
    filled_.store(true, std::memory_order_release);
  });
  return *form_;
}

SeriesRef new_entity_query(const QueryRecord& record, EntityKind kind) {
  return std::make_shared<const BoundSeries>(record, selector_expression(kind), shared_default_optimizer());
}

namespace {
std::atomic<std::uint64_t> lane_evaluations{0};
}  // namespace

std::uint64_t series_lane_evaluations() { return lane_evaluations.load(std::memory_order_relaxed); }

Result<DynLane, FailureRef> evaluate_series_lane(const BoundSeries& series) {
  lane_evaluations.fetch_add(1, std::memory_order_relaxed);
  const OptimizedForm& form = series.optimized();
  ensure(!form.handle.expression().grouped, "registry selected lane evaluation for a grouped expression");
  return form.handle.root()->evaluate(EvalContext{*series.record().state, form.cache.get()});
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

Result<MaterializedLane, FailureRef> evaluate_series(const BoundSeries& series) {
  const OptimizedForm& form = series.optimized();
  if (!form.handle.expression().grouped)
    if (auto result = evaluate_in_morsels(*form.handle.root(), *series.record().state, form.cache.get()))
      return std::move(*result);
  auto lane = evaluate_series_lane(series);
  if (!lane.ok()) return Err{std::move(lane).error()};
  return materialize_result_lane(std::move(lane).value(), *series.record().state);
}

Result<MaterializedGroups, FailureRef> evaluate_grouped_series(const BoundSeries& series) {
  const OptimizedForm& form = series.optimized();
  ensure(form.handle.expression().grouped, "registry selected grouped evaluation for a lane expression");
  const GraphState& graph = *series.record().state;
  auto layer = form.handle.root()->evaluate_grouped(EvalContext{graph, form.cache.get()});
  if (!layer.ok()) return Err{std::move(layer).error()};
  return materialize_grouped_result(std::move(layer).value(), series.record().state, form.cache);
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
