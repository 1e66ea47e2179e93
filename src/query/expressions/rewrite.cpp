/*
 * Rewrites a node's parts one by one and gathers in `changed_` whether some part came back
 * different, which `finish` reads to keep or rebuild the node. Every part must therefore pass
 * through the same `NodeRewrite` before `finish` runs. When the context carries a substitution, as
 * in the sharing walks, unchanged sets, pairs and series keep the caller's own pointers instead of
 * taking copies.
 */
#include "query/expressions/rewrite.hpp"

#include "query/execution.hpp"
#include "query/optimizer/builtins.hpp"

namespace rozodudo::query {

TypeId128 context_slot(const NodeTypeKey& key) {
  // Tested before the family, so a grouped key with `kTypedBit` still gets the typed slot.
  if (key.variant & kTypedBit) return typed_slot(key.variant, key.lane, key.arity);
  return key.family == NodeFamily::GroupedOperationContext ? grouped_slot() : lane_slot(key.lane, key.arity);
}

std::shared_ptr<const BoundSeries> clone_series(const BoundSeries& series) {
  return std::make_shared<const BoundSeries>(series.record(), series.expression(), series.optimizer());
}

NodeRef NodeRewrite::expression(const NodeRef& node, TypeId128 slot) {
  RewriteOutcome outcome = rewrite_with_rules(context_, slot, node);
  if (!outcome.changed) return node;
  changed_ = true;
  return std::move(outcome.node);
}

ArgumentRef NodeRewrite::argument(const ArgumentRef& argument) {
  auto [rewritten, changed] = argument->rewrite(context_);
  if (!changed) return argument;
  changed_ = true;
  return std::move(rewritten);
}

std::pair<ArgumentRef, ArgumentRef> NodeRewrite::pair(const ArgumentRef& first, const ArgumentRef& second) {
  auto [new_first, first_changed] = first->rewrite(context_);
  auto [new_second, second_changed] = second->rewrite(context_);
  if (!first_changed && !second_changed) return {first, second};
  changed_ = true;
  // Under a substitution each side stands alone: if only `first` changed, `second` remains the
  // caller's pointer. Otherwise both come from their rewrites, even the unchanged one.
  if (context_.substitution)
    return {first_changed ? std::move(new_first) : first, second_changed ? std::move(new_second) : second};
  return {std::move(new_first), std::move(new_second)};
}

ArgumentRef NodeRewrite::set(const ArgumentRef& set) {
  auto [rewritten, changed] = set->rewrite(context_);
  // Accumulates, so an unchanged set can't erase a change reported by an earlier part.
  changed_ = changed_ || changed;
  if (context_.substitution && !changed) return set;
  return std::move(rewritten);
}

std::shared_ptr<const BoundSeries> NodeRewrite::series(const std::shared_ptr<const BoundSeries>& series) {
  if (context_.substitution) return series;
  return clone_series(*series);
}

NodeRewrite::PayloadParts NodeRewrite::payload(const OperationPayload& payload, PayloadShape shape) {
  switch (shape) {
    case PayloadShape::None:
    case PayloadShape::AttributeName:
    case PayloadShape::GroupIndex:
    case PayloadShape::Count:
    case PayloadShape::Direction:
    case PayloadShape::Sizes:
      return {};
    case PayloadShape::Argument:
    case PayloadShape::SizedArgument:
      return {argument(payload.argument), nullptr};
    case PayloadShape::TwoArguments: {
      auto [first, second] = pair(payload.argument, payload.second);
      return {std::move(first), std::move(second)};
    }
    case PayloadShape::Set:
      return {set(payload.argument), nullptr};
  }
  // Reached only by a value outside the cases above, since each of them returns.
  fault("an operation payload of an unknown shape");
}

OperationPayload NodeRewrite::PayloadParts::over(const OperationPayload& payload) const {
  OperationPayload out = payload;
  // A null part means the shape carries no such argument, so the field copied from `payload`
  // stays.
  if (argument) out.argument = argument;
  if (second) out.second = second;
  return out;
}

}  // namespace rozodudo::query
