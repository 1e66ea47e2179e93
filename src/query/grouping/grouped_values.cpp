#include "query/grouping/grouped_values.hpp"

#include <algorithm>

#include "query/grouping/held_stream.hpp"

namespace rozodudo::query {
namespace {

using Groups = std::optional<SharedColumn<std::uint32_t>>;

// The group of every survivor of a dropping operation: the members' addresses
// hold the survivors' in order, each once, so one forward walk pairs them.
Groups survivors_groups(const GroupingLayer& layer, const HeldLane& survivors) {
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

// The group of every child of an expansion. Children come parent by parent in
// the members' order (a parent without children gives none), so with members
// of distinct indices one forward walk finds each run's parent: a child whose
// parent is the previous child's stays with that member.
template <class ParentOf, class MemberIs>
Groups walk_parents(const GroupingLayer& layer, std::uint32_t n, ParentOf parent_of, MemberIs member_is) {
  std::vector<std::uint32_t> groups(n);
  const std::uint32_t members = layer.members.size();
  std::uint32_t at = 0;
  for (std::uint32_t j = 0; j < n; ++j) {
    if (j != 0 && parent_of(j) == parent_of(j - 1)) {
      groups[j] = groups[j - 1];
      continue;
    }
    while (at < members && !member_is(at, j)) ++at;
    if (at == members) return std::nullopt;
    groups[j] = layer.group_of[at++];
  }
  return groups;
}

Groups children_groups(const GroupingLayer& layer, const HeldLane& children) {
  const HeldLane& members = layer.members;
  if (!layer.distinct_members || !is_indexed(layer.kind) || children.size() == 0) {
    if (children.size() == 0) return std::vector<std::uint32_t>{};
    return std::nullopt;
  }
  const std::uint32_t n = children.size();
  // Entity members under entity-paired children: parents compared as addresses.
  if (members.addressed() && children.paired() && children.address_domain() == members.address_domain()) {
    const std::uint32_t* parents = children.addresses().data();
    const std::uint32_t* from = members.addresses().data();
    return walk_parents(
        layer, n, [&](std::uint32_t j) { return parents[j]; },
        [&](std::uint32_t at, std::uint32_t j) { return from[at] == parents[j]; });
  }
  if (children.addressed() || children.paired()) return std::nullopt;
  const std::vector<DynIndex>& indices = children.indices();
  for (const DynIndex& index : indices)
    if (index.domain() != IndexDomain::Expanded) return std::nullopt;
  return walk_parents(
      layer, n, [&](std::uint32_t j) -> const DynIndex& { return indices[j].pair().parent; },
      [&](std::uint32_t at, std::uint32_t j) { return members.index(at) == indices[j].pair().parent; });
}

// The members of a flat layer as one lane: multiple groups in their own arity,
// groups of at most one element as an ordered lane of them all.
DynLane members_lane(const GroupingLayer& layer) {
  return with_lane_kind(layer.kind, [&]<LaneKind K>() {
    auto stream = std::make_unique<HeldLaneStream<K>>(layer.members);
    if (layer.arity == Arity::Unordered) return DynLane::make<K, Arity::Unordered>(std::move(stream));
    return DynLane::make<K, Arity::Ordered>(std::move(stream));
  });
}

// Drains the apply's output over every member into a layer deriving from
// `layer`, each output element in the group `groups_of` finds for it (none: the
// fold answers).
template <class GroupsOf>
std::optional<LayerRef> drain_over_members(const LayerRef& layer, DynLane output, Arity arity, bool distinct,
                                           bool same_index, GroupsOf groups_of) {
  if (output.arity() != Arity::Ordered && output.arity() != Arity::Unordered) return std::nullopt;
  const LaneKind kind = output.kind();
  return with_lane_kind(kind, [&]<LaneKind K>() -> std::optional<LayerRef> {
    HeldLane members(lane_parts_of<K>());
    LaneBatch batch;
    auto drain = [&]<Arity A>() {
      auto typed = std::move(output).template unwrap<K, A>();
      members.expect(typed->size_hint());
      // An element-wise step keeps its elements' indices: the members' column
      // serves while every batch matches it.
      if (same_index) members.follow_index(layer->members);
      while (typed->next_batch(batch, kBatch)) members.append_visible(batch);
      members.settle_index();
    };
    if (output.arity() == Arity::Ordered) drain.template operator()<Arity::Ordered>();
    else drain.template operator()<Arity::Unordered>();
    Groups group_of = groups_of(members);
    if (!group_of) return std::nullopt;
    GroupingLayer next{kind, arity, layer->keys, std::move(members)};
    next.group_of = std::move(*group_of);
    next.distinct_members = distinct;
    next.key_failures = layer->key_failures;
    next.group_failures = layer->group_failures;
    next.holds.push_back(layer);
    return std::make_shared<const GroupingLayer>(std::move(next));
  });
}

bool multiple_groups(const GroupingLayer& layer) {
  return layer.arity == Arity::Ordered || layer.arity == Arity::Unordered;
}

}  // namespace

std::optional<LayerRef> apply_over_members(const EvalContext& context, const LayerRef& layer, ApplyFn apply,
                                           const OperationPayload& payload, const EvaluatedOperands& operands,
                                           bool dropping) {
  auto applied = apply(context, payload, members_lane(*layer), operands);
  if (!applied.ok()) return std::nullopt;
  DynLane output = std::move(applied).value();
  // Groups of at most one element keep their arity, but for a definite one
  // that may lose its element; multiple groups take the output's.
  const Arity arity = multiple_groups(*layer)                                ? output.arity()
                      : dropping && layer->arity == Arity::Definite ? Arity::Single
                                                                          : layer->arity;
  return drain_over_members(layer, std::move(output), arity, layer->distinct_members, true,
                            [&](const HeldLane& members) -> Groups {
                              if (members.size() == layer->members.size()) return layer->group_of;
                              return survivors_groups(*layer, members);
                            });
}

std::optional<LayerRef> expand_over_members(const EvalContext& context, const LayerRef& layer, ApplyFn apply,
                                            const OperationPayload& payload, const EvaluatedOperands& operands) {
  if (!layer->distinct_members || !is_indexed(layer->kind)) return std::nullopt;
  auto applied = apply(context, payload, members_lane(*layer), operands);
  if (!applied.ok()) return std::nullopt;
  DynLane output = std::move(applied).value();
  // Every group's children form a multiple lane, of the arity the expansion
  // gives a lane of all of them (an ordered one for groups of one element).
  const Arity arity = output.arity();
  // Children never repeat under one parent, so distinct parents give distinct children.
  return drain_over_members(layer, std::move(output), arity, true, false,
                            [&](const HeldLane& children) { return children_groups(*layer, children); });
}

namespace {

// Finds the member each child of an expansion fed the members in `order` came
// from: children come parent by parent, so a child under the previous child's
// parent stays with its member, else the walk moves on to the parent's member.
class ParentWalk {
 public:
  ParentWalk(const GroupingLayer& layer, const std::vector<std::uint32_t>& order) : layer_(layer), order_(order) {
    fast_ = layer.members.addressed();
  }

  // The group of the member under the child at position p of `batch`; none when
  // no member further on is its parent.
  std::optional<std::uint32_t> group_of(const LaneBatch& batch, std::uint32_t p) {
    const IndexColumn& index = batch.index;
    if (fast_ && index.paired() && index.domain() == layer_.members.address_domain()) {
      const std::uint32_t parent = index.addresses()[p];
      if (open_ && boxed_parent_.domain() == IndexDomain::Positional && parent == parent_) return group_;
      const std::uint32_t* from = layer_.members.addresses().data();
      while (at_ < order_.size() && from[order_[at_]] != parent) ++at_;
      boxed_parent_ = DynIndex();
      parent_ = parent;
    } else {
      const DynIndex child = index.get(p);
      if (child.domain() != IndexDomain::Expanded) return std::nullopt;
      const DynIndex& parent = child.pair().parent;
      if (open_ && same_parent(parent)) return group_;
      while (at_ < order_.size() && !(layer_.members.index(order_[at_]) == parent)) ++at_;
      remember(parent);
    }
    if (at_ == order_.size()) return std::nullopt;
    open_ = true;
    group_ = layer_.group_of[order_[at_++]];
    return group_;
  }

 private:
  bool same_parent(const DynIndex& parent) const {
    if (boxed_parent_.domain() != IndexDomain::Positional) return parent == boxed_parent_;
    return is_entity_domain(parent.domain()) && parent.domain() == layer_.members.address_domain() &&
           parent.address() == parent_;
  }
  void remember(const DynIndex& parent) {
    if (is_entity_domain(parent.domain()) && parent.domain() == layer_.members.address_domain()) {
      boxed_parent_ = DynIndex();
      parent_ = parent.address();
    } else {
      boxed_parent_ = parent;
    }
  }

  const GroupingLayer& layer_;
  const std::vector<std::uint32_t>& order_;
  bool fast_ = false;
  bool open_ = false;
  std::size_t at_ = 0;
  std::uint32_t parent_ = 0;    // the last parent, an address of the members' domain
  DynIndex boxed_parent_;       // or the last parent of another domain (positional: none)
  std::uint32_t group_ = 0;
};

}  // namespace

std::optional<LayerRef> gather_over_members(const EvalContext& context, const LayerRef& layer, ApplyFn expand,
                                            const OperationPayload& payload) {
  if (!layer->distinct_members || !is_indexed(layer->kind)) return std::nullopt;
  const GroupOrder order = layer->group_order();
  DynLane input = with_lane_kind(layer->kind, [&]<LaneKind K>() {
    return DynLane::make<K, Arity::Ordered>(std::make_unique<HeldLaneStream<K>>(
        layer->members, order.order.data(), static_cast<std::uint32_t>(order.order.size())));
  });
  auto applied = expand(context, payload, std::move(input), EvaluatedOperands{});
  if (!applied.ok()) return std::nullopt;
  DynLane output = std::move(applied).value();
  if (output.kind() != LaneKind::IndexedValue || !is_multiple(output.arity())) return std::nullopt;

  // Groups come one after another: a target's stamp is the last group that
  // kept it, and a failing group gives back what it kept so far.
  std::vector<std::uint32_t> targets, groups, stamps;
  std::vector<GroupFailure> failures;
  std::optional<IndexDomain> reached;
  std::uint32_t current = 0, start = 0;
  bool any = false, failed = false;
  ParentWalk walk(*layer, order.order);
  LaneBatch batch;
  bool fits = true;
  auto take = [&]<Arity A>() {
    auto typed = std::move(output).template unwrap<LaneKind::IndexedValue, A>();
    while (fits && typed->next_batch(batch, kBatch)) {
      FailureCursor failures_at(batch.failures);
      const std::uint32_t n = batch.count();
      for (std::uint32_t k = 0; k < n && fits; ++k) {
        const std::uint32_t p = batch.position(k);
        const std::optional<std::uint32_t> g = walk.group_of(batch, p);
        if (!g) {
          fits = false;
          break;
        }
        if (!any || *g != current) {
          any = true;
          current = *g;
          start = static_cast<std::uint32_t>(targets.size());
          failed = false;
        }
        if (failed) continue;
        if (const FailureRef* failure = failures_at.at(p)) {
          failed = true;
          targets.resize(start);
          groups.resize(start);
          failures.push_back({current, *failure});
          continue;
        }
        std::uint32_t address;
        IndexDomain domain;
        if (batch.values.references()) {
          address = batch.values.reference_addresses()[p];
          domain = batch.values.reference_domain();
        } else {
          const EntityRef entity = batch.values.get(p).as_entity();
          address = entity.index.address();
          domain = entity.index.domain();
        }
        if (reached && *reached != domain) {
          fits = false;
          break;
        }
        reached = domain;
        if (address >= stamps.size()) stamps.resize(std::max<std::size_t>(address + 1, 2 * stamps.size()), 0);
        if (stamps[address] == current + 1) continue;
        stamps[address] = current + 1;
        targets.push_back(address);
        groups.push_back(current);
      }
    }
  };
  if (output.arity() == Arity::Ordered) take.template operator()<Arity::Ordered>();
  else take.template operator()<Arity::Unordered>();
  if (!fits) return std::nullopt;

  HeldLane members(lane_parts_of<LaneKind::IndexedUnit>());
  for (std::size_t at = 0; at < targets.size(); at += kBatch) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kBatch, targets.size() - at));
    batch.clear();
    std::copy_n(targets.data() + at, n, batch.index.start_addresses(*reached, n));
    batch.size = n;
    members.append_visible(batch);
  }
  GroupingLayer next{LaneKind::IndexedUnit, Arity::Unordered, layer->keys, std::move(members)};
  next.group_of = std::move(groups);
  next.key_failures = layer->key_failures;
  // Groups failed before and groups failed here, by group.
  std::merge(layer->group_failures.begin(), layer->group_failures.end(), failures.begin(), failures.end(),
             std::back_inserter(next.group_failures),
             [](const GroupFailure& a, const GroupFailure& b) { return a.group < b.group; });
  next.holds.push_back(layer);
  return std::make_shared<const GroupingLayer>(std::move(next));
}

}  // namespace rozodudo::query
