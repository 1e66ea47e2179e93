/*
 * Runs an operation, a count or a further grouping inside the groups of a layer and returns a new
 * layer beside the old one, which stays unchanged. The fold first tries the routes that treat the
 * members as a whole; failing those, it cuts the layer into one lane per group, applies the
 * operation to each and gathers the outputs in a sink. Nested layers are handled by recursion on
 * the inner layer and a new outer layer around its result. The walks over group failures use one
 * forward cursor, so those lists must ascend by group.
 */
#include "query/grouping/lifted.hpp"

#include <algorithm>

#include "core/fault.hpp"
#include "query/grouping/group_by.hpp"
#include "query/grouping/grouped_values.hpp"
#include "query/grouping/held_stream.hpp"

namespace rozodudo::query {
namespace {

// Groups of fewer members than this on average gather in one pass.
constexpr std::uint64_t kGatherGroupSize = 64;

// Goes straight to the first layer of a chain: where B is derived from A and C from B, `formed` of
// C is A, because B already names A.
LayerRef forming_of(const LayerRef& layer) { return layer->formed ? layer->formed : layer; }

// A new layer derived from `from` and not yet shared learns the members that
// formed its groups.
LayerRef learn_forming(LayerRef done, const LayerRef& from) {
  // A `formed` set earlier is kept. The test against `from` matters when a route hands its input
  // back: the layer would otherwise hold a shared pointer to itself and stay alive for good.
  if (!done->formed && done != from) std::const_pointer_cast<GroupingLayer>(done)->formed = forming_of(from);
  return done;
}

// The output of every group, gathered into one held lane with group ids, in
// the operation's form whether or not any group reached it.
class LayerSink {
 public:
  explicit LayerSink(GroupLaneForm form)
      : form_(form), members_(with_lane_kind(form.kind, [&]<LaneKind K>() { return HeldLane(lane_parts_of<K>()); })) {
    // Index values held as addresses stay so, as in a layer grouped afresh.
    members_.keep_index_addresses();
  }

  // Appends one group's output lane.
  void take(DynLane lane, std::uint32_t g) {
    // The columns of `members_` were laid out for `form_.kind` at construction, so a lane of
    // another kind has no place in them.
    ensure(lane.kind() == form_.kind && lane.arity() == form_.arity,
           "a group's output lane differs from the operation's form");
    with_lane_kind(lane.kind(), [&]<LaneKind K>() {
      with_arity(lane.arity(), [&]<Arity A>() {
        auto typed = std::move(lane).template unwrap<K, A>();
        if constexpr (A == Arity::Ordered || A == Arity::Unordered) {
          while (typed->next_batch(batch_, kBatch)) push(g);
        } else if constexpr (A == Arity::Single) {
          // An empty single lane adds no member, yet its group stays in the layer, since the keys
          // come from the source. `group_lane` later finds n == 0 for it and returns an empty lane
          // again.
          if (!typed) return;
          batch_.clear();
          batch_.push(std::move(*typed));
          push(g);
        } else {
          batch_.clear();
          batch_.push(std::move(typed));
          push(g);
        }
      });
    });
  }

  // The layer of the outputs, its keys and failures taken from `from`.
  GroupingLayer finish(const LayerRef& from, std::vector<GroupFailure> failures) {
    // Moves the gathered columns out, so a sink can be finished once.
    GroupingLayer out{form_.kind, form_.arity, from->keys, std::move(members_)};
    out.group_of = std::move(group_of_);
    out.key_failures = from->key_failures;
    out.group_failures = std::move(failures);
    // Keeps the source layer alive as long as the result, whose members may still refer to what it
    // holds.
    out.holds.push_back(from);
    out.formed = forming_of(from);
    return out;
  }

 private:
  // Repeats the group id once per visible element, which keeps `group_of_` as long as `members_`:
  // a batch of three visible elements from group 5 appends 5, 5, 5.
  void push(std::uint32_t g) {
    members_.append_visible(batch_);
    group_of_.insert(group_of_.end(), batch_.count(), g);
  }

  GroupLaneForm form_;
  HeldLane members_;
  std::vector<std::uint32_t> group_of_;
  LaneBatch batch_;
};

// A nested layer around a new inner layer: the outer form kept.
GroupingLayer wrap_nested(const LayerRef& outer, LayerRef inner) {
  // The outer layer has no members of its own; its lane is created empty and just carries the
  // inner kind and arity. These are read here, before `inner` is moved away below.
  GroupingLayer out{inner->kind, inner->arity, outer->keys, with_lane_kind(inner->kind, [&]<LaneKind K>() {
                      return HeldLane(lane_parts_of<K>());
                    })};
  out.key_failures = outer->key_failures;
  out.group_failures = outer->group_failures;
  out.inner = std::move(inner);
  // Copied unchanged, so the new inner layer must keep the inner groups and their key failures in
  // the same number and order as the old one.
  out.outer_of = outer->outer_of;
  out.inner_failure_offsets = outer->inner_failure_offsets;
  out.holds.push_back(outer);
  out.formed = forming_of(outer);
  return out;
}

}  // namespace

// `order` points at the n member positions of one group. A multiple lane streams from the layer's
// columns, so the layer must outlive it; a lane of at most one element is gathered at once and
// owns its element.
DynLane group_lane(const GroupingLayer& layer, const std::uint32_t* order, std::uint32_t n) {
  return with_lane_kind(layer.kind, [&]<LaneKind K>() {
    return with_arity(layer.arity, [&]<Arity A>() -> DynLane {
      using E = ElementOf<K>;
      if constexpr (A == Arity::Ordered || A == Arity::Unordered) {
        return DynLane::make<K, A>(std::make_unique<HeldLaneStream<K>>(layer.members, order, n));
      } else {
        // More than one member here means that the layer's arity and its group ids disagree.
        ensure(n <= 1, "a group of a single lane holds more than one element");
        std::optional<E> element;
        if (n == 1) {
          LaneBatch batch;
          layer.members.gather(batch, order, 1);
          FailureCursor failures(batch.failures);
          element.emplace(batch.template take<E>(0, failures));
        }
        if constexpr (A == Arity::Single) {
          return DynLane::make<K, A>(std::move(element));
        } else {
          ensure(element.has_value(), "a group of a definite lane holds no element");
          return DynLane::make<K, A>(std::move(*element));
        }
      }
    });
  });
}

// The routes are tried from the most specific to the general fold, and one that returns none
// leaves the layer to the next. The gathering pass is tried when groups times kGatherGroupSize
// exceeds the members: with 100 groups, for fewer than 6400 members.
Result<LayerRef, FailureRef> apply_grouped_lane_operation(const EvalContext& context, const LayerRef& layer,
                                                          GroupLaneForm output, ApplyFn apply,
                                                          const OperationPayload& payload,
                                                          const EvaluatedOperands& operands,
                                                          std::optional<OperationId> kernel, bool element_wise,
                                                          bool dropping, bool expanding, ApplyFn gather_as) {
  if (layer->inner) {
    auto inner = apply_grouped_lane_operation(context, layer->inner, output, apply, payload, operands, kernel,
                                              element_wise, dropping, expanding, gather_as);
    // An error here concerns the whole evaluation, unlike a group's own failure, which is stored
    // in the layer.
    if (!inner.ok()) return inner;
    return std::make_shared<const GroupingLayer>(wrap_nested(layer, std::move(inner).value()));
  }
  if (kernel)
    if (auto done = apply_grouped_kernel(context, *layer, *kernel)) return learn_forming(std::move(*done), layer);
  if (element_wise)
    if (auto done = apply_over_members(context, layer, apply, payload, operands, dropping))
      return learn_forming(std::move(*done), layer);
  if (expanding)
    if (auto done = expand_over_members(context, layer, apply, payload, operands))
      return learn_forming(std::move(*done), layer);
  // Over a few large groups the fold's own gather per group is the quicker
  // (no pairs made); the single pass pays off for many small groups.
  if (gather_as && std::uint64_t{layer->group_count()} * kGatherGroupSize > layer->members.size())
    if (auto done = gather_over_members(context, layer, gather_as, payload)) return learn_forming(std::move(*done), layer);
  // Sorts member positions by group: groups of 2, 0 and 3 members give the offsets 0, 2, 2, 5.
  // Group 1 then gets an empty lane, and the operation still runs on it.
  const GroupOrder order = layer->group_order();
  LayerSink sink(output);
  std::vector<GroupFailure> failures;
  auto failed = layer->group_failures.begin();
  for (std::uint32_t g = 0; g < layer->group_count(); ++g) {
    // A group that has already failed passes its failure on and skips the operation. The cursor
    // moves forward with g, so an entry out of order would be missed.
    if (failed != layer->group_failures.end() && failed->group == g) {
      failures.push_back(*failed++);
      continue;
    }
    const std::uint32_t begin = order.offsets[g];
    // This `output` is the group's result and hides the parameter of that name, which the sink has
    // already copied.
    auto output = apply(context, payload, group_lane(*layer, order.order.data() + begin, order.offsets[g + 1] - begin),
                        operands);
    if (!output.ok()) {
      // The failure becomes this group's value and the remaining groups go on. Pushing in the
      // order of g keeps the list ascending for the next operation.
      failures.push_back({g, std::move(output).error()});
      continue;
    }
    sink.take(std::move(output).value(), g);
  }
  return std::make_shared<const GroupingLayer>(sink.finish(layer, std::move(failures)));
}

LayerRef fail_every_group(const LayerRef& layer, GroupLaneForm output, const FailureRef& failure) {
  if (layer->inner)
    return std::make_shared<const GroupingLayer>(wrap_nested(layer, fail_every_group(layer->inner, output, failure)));
  // Nothing is put into this sink; it supplies an empty lane of the right form. Failures that the
  // groups had before are replaced by `failure`.
  LayerSink sink(output);
  std::vector<GroupFailure> failures;
  for (std::uint32_t g = 0; g < layer->group_count(); ++g) failures.push_back({g, failure});
  return std::make_shared<const GroupingLayer>(sink.finish(layer, std::move(failures)));
}

std::optional<GroupedEvalResult> count_adjacent_per_node(const EvalContext& context, const ErasedNode& traversal) {
  const NodeKind kind = node_kind(traversal);
  const OperationId id = kind.operation;
  if (kind.family != NodeFamily::GroupedOperationContext || (id != OperationId::Edges && id != OperationId::Neighbors) ||
      kind.lane != LaneKind::IndexedUnit)
    return std::nullopt;
  const NodeRef* below = traversal.context_operand();
  const OperationPayload* payload = traversal.operation_payload();
  // The form is checked before anything is evaluated, so a none costs the caller no work. From
  // here on the function answers itself, even when the grouping fails.
  if (!below || !payload || !groups_each_node_alone(**below)) return std::nullopt;
  auto grouped = (*below)->evaluate_grouped(context);
  if (!grouped.ok()) return grouped;
  const LayerRef layer = std::move(grouped).value();
  const HeldLane& members = layer->members;
  const std::uint32_t n = members.size();
  // Checks that member i is the one member of group i, because the counts below are written by
  // member and read by group. An empty layer is excused from holding node addresses.
  bool alone = !layer->inner && layer->kind == LaneKind::IndexedUnit && layer->group_failures.empty() &&
               n == layer->group_count() && (n == 0 || (members.addressed() && members.address_domain() == IndexDomain::Node));
  for (std::uint32_t i = 0; alone && i < n; ++i) alone = layer->group_of[i] == i;
  ensure(alone, "a grouping by each node's own index made a group of other than one node");
  // A failed node fails its group, as the traversal of its lane fails.
  std::vector<GroupFailure> failures;
  // A member's position serves as its group id here, as was just checked.
  for (const auto& [member, failure] : members.failures()) failures.push_back({member, failure});
  // `counted_layer` expects the failures ascending by group.
  std::sort(failures.begin(), failures.end(), [](const GroupFailure& a, const GroupFailure& b) { return a.group < b.group; });
  std::vector<std::int64_t> counts(n, 0);
  count_adjacent(context.graph, payload->count, id == OperationId::Edges, members.addresses().data(), n, counts.data());
  LayerRef done = counted_layer(*layer, counts.data(), std::move(failures));
  // `counted_layer` gets the layer by plain reference and has no shared pointer to record, so the
  // forming layer is set here, before `done` is handed out.
  std::const_pointer_cast<GroupingLayer>(done)->formed = forming_of(layer);
  return done;
}

// Builds two layers: `inner`, flat, with the new groups of every outer group one after another,
// and `out`, which keeps the outer keys and maps each inner group to its outer one. Nested input
// is split at its innermost groups, adding one level there.
Result<LayerRef, FailureRef> group_within_groups(const EvalContext& context, const LayerRef& layer,
                                                 const EvaluatedValueArgument& values,
                                                 const EvaluatedMaskArgument& masks) {
  if (layer->inner) {
    auto inner = group_within_groups(context, layer->inner, values, masks);
    if (!inner.ok()) return inner;
    return std::make_shared<const GroupingLayer>(wrap_nested(layer, std::move(inner).value()));
  }
  // Every group's own layer, then one flat inner layer of all their groups in
  // group order, each inner group knowing its outer group.
  auto keys = std::make_shared<GroupKeys>(masks != nullptr);
  // Shares `keys`, still empty at this point; the groups pushed into it below appear in this layer
  // too.
  GroupingLayer inner{layer->kind, layer->arity, keys, with_lane_kind(layer->kind, [&]<LaneKind K>() {
                        return HeldLane(lane_parts_of<K>());
                      })};
  GroupingLayer out{layer->kind, layer->arity, layer->keys, with_lane_kind(layer->kind, [&]<LaneKind K>() {
                      return HeldLane(lane_parts_of<K>());
                    })};
  out.key_failures = layer->key_failures;
  out.holds.push_back(layer);
  out.formed = forming_of(layer);
  // One more offset follows for each outer group, so the key failures of group g lie from entry g
  // up to entry g + 1. Three groups with 2 failures, a failed group and 1 failure give 0, 2, 2, 3.
  out.inner_failure_offsets.push_back(0);
  const GroupOrder order = layer->group_order();
  // A key read alongside is read once beside all members, in arrival order,
  // rather than asked by index group by group.
  const std::optional<MemberKeys> member_keys = read_member_keys(*layer, values, masks);
  if (member_keys)
    if (std::optional<InnerLayer> all = build_inner_layer_of_members(*layer, order, *member_keys, context.graph)) {
      // No group fails: its members hold distinct indices.
      out.group_failures = layer->group_failures;
      // Replaces the offsets begun above as a whole, the leading zero included. When the build
      // returns none, the loop below still uses the keys already read.
      out.outer_of = std::move(all->outer_of);
      out.inner_failure_offsets = std::move(all->failure_offsets);
      GroupingLayer& inner_layer = all->layer;
      inner_layer.holds.push_back(layer);
      inner_layer.distinct_members = layer->distinct_members;
      out.inner = std::make_shared<const GroupingLayer>(std::move(inner_layer));
      return std::make_shared<const GroupingLayer>(std::move(out));
    }
  auto failed = layer->group_failures.begin();
  LaneBatch batch;
  std::vector<std::uint32_t> positions;
  for (std::uint32_t g = 0; g < layer->group_count(); ++g) {
    if (failed != layer->group_failures.end() && failed->group == g) {
      out.group_failures.push_back(*failed++);
      // A failed group has no inner groups but still needs its offset, or the entries of later
      // groups would shift by one.
      out.inner_failure_offsets.push_back(static_cast<std::uint32_t>(inner.key_failures.size()));
      continue;
    }
    const std::uint32_t begin = order.offsets[g];
    const std::uint32_t size = order.offsets[g + 1] - begin;
    auto sub = member_keys ? build_grouping_layer_of_members(*layer, order.order.data() + begin, size, *member_keys,
                                                             context.graph)
                           : build_grouping_layer(group_lane(*layer, order.order.data() + begin, size), context.graph,
                                                  values, masks);
    if (!sub.ok()) {
      out.group_failures.push_back({g, std::move(sub).error()});
      out.inner_failure_offsets.push_back(static_cast<std::uint32_t>(inner.key_failures.size()));
      continue;
    }
    auto part = std::make_shared<const GroupingLayer>(std::move(sub).value());
    // Taken before this part's keys are pushed, so it counts the inner groups of earlier outer
    // groups.
    const std::uint32_t base = keys->size();
    for (std::uint32_t k = 0; k < part->keys->size(); ++k) {
      if (keys->truth()) keys->push_truth(part->keys->truths()[k] != 0);
      else keys->push_value_from(*part->keys, k);
      out.outer_of.push_back(g);
    }
    const std::uint32_t n = part->members.size();
    // Copies the members in pieces of at most kBatch, the last one shorter: kBatch + 10 members
    // take two rounds, the second of 10.
    for (std::uint32_t at = 0; at < n; at += static_cast<std::uint32_t>(kBatch)) {
      const std::uint32_t m = std::min<std::uint32_t>(static_cast<std::uint32_t>(kBatch), n - at);
      positions.resize(m);
      for (std::uint32_t k = 0; k < m; ++k) positions[k] = at + k;
      part->members.gather(batch, positions.data(), m);
      inner.members.append_visible(batch);
    }
    // The part numbers its groups from zero: with a base of 3, the ids 0, 1, 0 become 3, 4, 3.
    for (std::uint32_t id : part->group_of) inner.group_of.push_back(base + id);
    std::vector<KeyFailure>& failures = inner.key_failures.edit();
    failures.insert(failures.end(), part->key_failures.begin(), part->key_failures.end());
    out.inner_failure_offsets.push_back(static_cast<std::uint32_t>(inner.key_failures.size()));
    // Moves `part` away, so this has to stay its last use. Holding it keeps alive whatever the
    // copied members still refer to.
    inner.holds.push_back(std::move(part));
  }
  inner.holds.push_back(layer);
  // Every group's members are some of the layer's, each group's apart.
  inner.distinct_members = layer->distinct_members;
  out.inner = std::make_shared<const GroupingLayer>(std::move(inner));
  return std::make_shared<const GroupingLayer>(std::move(out));
}

}  // namespace rozodudo::query
