#include "query/grouping/grouped_values.hpp"

#include <algorithm>

#include "query/grouping/held_stream.hpp"

namespace rozodudo::query {

// The group of every survivor of a dropping operation: the members' addresses
// hold the survivors' in order, each once, so one forward walk pairs them.
std::optional<std::vector<std::uint32_t>> survivors_groups(const GroupingLayer& layer, const HeldLane& survivors) {
  const HeldLane& members = layer.members;
  if (!layer.distinct_members || !is_indexed(layer.kind) || !members.addressed() || !survivors.addressed() ||
      (survivors.size() != 0 && survivors.address_domain() != members.address_domain()))
    return std::nullopt;
  const std::vector<std::uint32_t>& from = members.addresses();
  const std::vector<std::uint32_t>& kept = survivors.addresses();
  std::vector<std::uint32_t> groups(kept.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    while (at < from.size() && from[at] != kept[i]) ++at;
    if (at == from.size()) return std::nullopt;
    groups[i] = layer.group_of[at++];
  }
  return groups;
}

std::optional<LayerRef> apply_over_members(const EvalContext& context, const LayerRef& layer, ApplyFn apply,
                                           const OperationPayload& payload, const EvaluatedOperands& operands,
                                           bool dropping) {
  DynLane input = with_lane_kind(layer->kind, [&]<LaneKind K>() {
    return DynLane::make<K, Arity::Ordered>(std::make_unique<HeldLaneStream<K>>(layer->members));
  });
  auto applied = apply(context, payload, std::move(input), operands);
  if (!applied.ok()) return std::nullopt;
  DynLane output = std::move(applied).value();
  // Groups of at most one element keep their arity, but for a definite one
  // that may lose its element; multiple groups take the output's (unorder
  // makes them unordered).
  const bool multiple = layer->arity == Arity::Ordered || layer->arity == Arity::Unordered;
  const Arity arity = multiple                                            ? output.arity()
                      : dropping && layer->arity == Arity::Definite ? Arity::Single
                                                                          : layer->arity;
  if (output.arity() != Arity::Ordered && output.arity() != Arity::Unordered) return std::nullopt;
  const LaneKind kind = output.kind();
  std::optional<LayerRef> out = with_lane_kind(kind, [&]<LaneKind K>() -> std::optional<LayerRef> {
    HeldLane members(lane_parts_of<K>());
    members.expect({layer->members.size(), layer->members.size()});
    LaneBatch batch;
    auto drain = [&]<Arity A>() {
      auto typed = std::move(output).template unwrap<K, A>();
      while (typed->next_batch(batch, kBatch)) members.append_visible(batch);
    };
    if (output.arity() == Arity::Ordered) drain.template operator()<Arity::Ordered>();
    else drain.template operator()<Arity::Unordered>();
    std::vector<std::uint32_t> group_of;
    if (members.size() == layer->members.size()) {
      group_of = layer->group_of;
    } else if (auto groups = survivors_groups(*layer, members)) {
      group_of = std::move(*groups);
    } else {
      return std::nullopt;
    }
    GroupingLayer next{kind, arity, layer->keys, std::move(members)};
    next.group_of = std::move(group_of);
    next.distinct_members = layer->distinct_members;
    next.key_failures = layer->key_failures;
    next.group_failures = layer->group_failures;
    next.holds.push_back(layer);
    return std::make_shared<const GroupingLayer>(std::move(next));
  });
  return out;
}

}  // namespace rozodudo::query
