#include "query/execution.hpp"

namespace rozodudo::query {

const OptimizedForm& BoundSeries::optimized() const {
  std::call_once(once_, [&] {
    OptimizedExpression optimized = optimizer_->phases().empty()
                                         ? OptimizedExpression{expression_, {}}
                                         : optimize_expression(expression_, *optimizer_);
    form_.emplace(OptimizedForm{std::move(optimized.handle), std::move(optimized.outcomes),
                                std::make_shared<EvaluationCache>(record_.state->version)});
    filled_.store(true, std::memory_order_release);
  });
  return *form_;
}

namespace {

template <LaneKind K>
auto own_element(ElementOf<K>&& e, const GraphState& graph) {
  if constexpr (K == LaneKind::IndexedValue) {
    DynIndexOwned index = resolve_dyn_index_owned(e.index, graph);
    if (e.part.failed()) return OwnedIndexedValue{std::move(index), Part<DynValueOwned>::failed_with(e.part.failure())};
    return OwnedIndexedValue{std::move(index), Part<DynValueOwned>(dyn_value_to_owned(e.part.value()))};
  } else if constexpr (K == LaneKind::IndexedMask) {
    return OwnedIndexedMask{resolve_dyn_index_owned(e.index, graph), std::move(e.part)};
  } else if constexpr (K == LaneKind::IndexedUnit) {
    return OwnedIndexedUnit{resolve_dyn_index_owned(e.index, graph),
                            e.part.failed() ? e.part.failure() : FailureRef{}};
  } else if constexpr (K == LaneKind::BareValue) {
    if (e.failed()) return Part<DynValueOwned>::failed_with(e.failure());
    return Part<DynValueOwned>(dyn_value_to_owned(e.value()));
  } else {
    return std::move(e);
  }
}

}  // namespace

MaterializedLane materialize_result_lane(DynLane lane, const GraphState& graph) {
  MaterializedLane result;
  result.kind = lane.kind();
  result.arity = lane.arity();
  with_lane_kind(lane.kind(), [&]<LaneKind K>() {
    using Owned = decltype(own_element<K>(std::declval<ElementOf<K>&&>(), graph));
    std::vector<Owned> out;
    with_arity(lane.arity(), [&]<Arity A>() {
      auto typed = std::move(lane).template unwrap<K, A>();
      if constexpr (is_multiple(A)) {
        std::vector<ElementOf<K>> batch(kBatch);
        if (auto hint = typed->size_hint(); hint.upper) out.reserve(*hint.upper);
        for (std::size_t n; (n = typed->next_batch(batch.data(), batch.size())) != 0;)
          for (std::size_t i = 0; i < n; ++i) out.push_back(own_element<K>(std::move(batch[i]), graph));
      } else if constexpr (A == Arity::Single) {
        if (typed) out.push_back(own_element<K>(std::move(*typed), graph));
      } else {
        out.push_back(own_element<K>(std::move(typed), graph));
      }
    });
    result.elements = std::move(out);
  });
  return result;
}

Result<MaterializedLane, FailureRef> evaluate_series(const BoundSeries& series) {
  const OptimizedForm& form = series.optimized();
  const GraphState& graph = *series.record().state;
  ensure(!form.handle.expression().grouped, "registry selected grouped evaluation before grouped lanes exist");
  EvalContext context{graph, form.cache.get()};
  auto lane = form.handle.root()->evaluate(context);
  if (!lane.ok()) return Err{std::move(lane).error()};
  return materialize_result_lane(std::move(lane).value(), graph);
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
