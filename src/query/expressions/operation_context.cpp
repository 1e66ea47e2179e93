#include "query/expressions/operation_context.hpp"

#include "query/expressions/estimates.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "core/fault.hpp"
#include "core/out_of_memory.hpp"
#include "query/error/causes.hpp"
#include "query/expressions/rewrite.hpp"
#include "query/graph/named_entities.hpp"
#include "query/graph/reads.hpp"
#include "query/grouping/lifted.hpp"
#include "query/morsels.hpp"
#include "query/operations/traversal/reached.hpp"

namespace rozodudo::query {
namespace {

// The expanding form of a gathering traversal: the same targets, each
// element's apart and in its order.
std::optional<OperationId> expanding_form(OperationId id) {
  switch (id) {
    case OperationId::Neighbors: return OperationId::ViaNeighbors;
    case OperationId::Edges: return OperationId::ViaEdges;
    case OperationId::MemberEdges: return OperationId::ViaMemberEdges;
    case OperationId::Nodes: return OperationId::ViaNodes;
    case OperationId::Groups: return OperationId::ViaGroups;
    default: return std::nullopt;
  }
}


// The operation of an operation node and its input lane kind; none for other nodes.
std::optional<std::pair<OperationId, LaneKind>> operation_of(const ErasedNode& node) {
  const NodeKind kind = node_kind(node);
  if (kind.family != NodeFamily::OperationContext || !node.context_operand()) return std::nullopt;
  return std::pair{kind.operation, kind.lane};
}

// A filter's mask made of `not_()`s over a kind test of the filter's own
// context. The context holds unique entities, so the mask read beside it
// would answer each element from that element alone, and draws nothing at
// random, so both readings are one lane: the kernel may answer the test
// from the filtered batch itself.
std::optional<OwnKindTest> own_kind_test(LaneKind lane, const ErasedNode& context, const OperationPayload& payload) {
  if (lane != LaneKind::IndexedValue || !payload.argument) return std::nullopt;
  const DynExpression* mask = payload.argument->plain_expression();
  if (!mask || mask->grouped || !mask->root) return std::nullopt;
  bool unique = false;
  for (EntityKind kind : {EntityKind::Node, EntityKind::Edge, EntityKind::Group})
    unique = unique || payload.argument->splits_by_address(kind);
  if (!unique) return std::nullopt;
  OwnKindTest test;
  const ErasedNode* node = mask->root.get();
  for (auto op = operation_of(*node); op && op->first == OperationId::Not && op->second == LaneKind::IndexedMask;
       op = operation_of(*node)) {
    test.negated = !test.negated;
    node = node->context_operand()->get();
  }
  const auto op = operation_of(*node);
  const std::optional<ValueKind> kind = op ? tested_kind(op->first) : std::nullopt;
  if (!kind || op->second != LaneKind::IndexedValue) return std::nullopt;
  test.kind = *kind;
  const ErasedNode& tested = **node->context_operand();
  if (!tested.dyn_eq(context) || context.any_child_flag()) return std::nullopt;
  return test;
}

std::uint32_t depth_over(const ErasedNode& context, const OperationPayload& payload) {
  std::uint32_t below = context.depth();
  if (payload.argument) below = std::max(below, payload.argument->depth());
  if (payload.second) below = std::max(below, payload.second->depth());
  return nested_depth(below);
}

class OperationContext final : public ErasedNode {
 public:
  OperationContext(NodeTypeKey key, NodeRef context, OperationPayload payload,
                   std::optional<GroupLaneForm> grouped_output)
      : ErasedNode(depth_over(*context, payload)),
        key_(key),
        row_(&operation_row(static_cast<OperationId>(key.operation))),
        context_(std::move(context)),
        payload_(std::move(payload)),
        grouped_output_(grouped_output) {
    if (row_->id == OperationId::Filter && key_.family == NodeFamily::OperationContext)
      own_kind_test_ = own_kind_test(key_.lane, *context_, payload_);
  }

  TypeId128 type_id() const override { return key_.type_id(); }
  NodeFlags flags() const override { return row_->flags; }
  IdentityParts identity_parts() const override { return operation_parts(*row_, payload_, *context_); }

  RewriteOutcome rewrite(RewriteContext& context) const override {
    NodeRewrite parts(context);
    NodeRef new_context = parts.expression(context_, context_slot(key_));
    NodeRewrite::PayloadParts payload = parts.payload(payload_, row_->payload);
    return parts.finish(*this, [&] {
      return std::make_shared<OperationContext>(key_, std::move(new_context), payload.over(payload_), grouped_output_);
    });
  }

  void explain(ExplainWriter& writer) const override {
    writer.write(row_->label);
    if (row_->payload == PayloadShape::AttributeName || row_->payload == PayloadShape::GroupIndex) {
      writer.write(row_->field);
      identifier_display(payload_.identifier, writer.out());
    }
    if (!row_->target.empty()) writer.write(" target=").write(row_->target);
    switch (row_->payload) {
      case PayloadShape::Count:
        writer.write(" elements=").write(std::to_string(payload_.count));
        break;
      case PayloadShape::Sizes:
        writer.write(row_->field).write(std::to_string(payload_.count));
        writer.write(row_->second_field).write(std::to_string(payload_.size));
        break;
      case PayloadShape::SizedArgument:
        writer.write(row_->field).write(std::to_string(payload_.count));
        break;
      case PayloadShape::Direction: {
        static constexpr const char* kDirections[] = {"incoming", "outgoing", "both"};
        writer.write(" direction=").write(kDirections[payload_.count < 3 ? payload_.count : 2]);
        break;
      }
      default:
        break;
    }
    writer.write(row_->parameter);
    writer.push_child(*context_);
    if (payload_.argument) writer.push_parameter(*payload_.argument, row_->argument_label);
    if (payload_.second) writer.push_parameter(*payload_.second, row_->second_label);
  }

  // The context first; then the argument; then the operation's binder.
  EvalResult evaluate(const EvalContext& context) const override {
    guard_level_stack();
    ensure(key_.family != NodeFamily::GroupedOperationContext, "a grouped expression was evaluated as a lane");
    ApplyFn apply = apply_fn();
    // A fold over a lane that splits folds its morsels on the pool, whether it
    // is the root or one value inside another lane.
    std::optional<EvalResult> split = evaluate_fold_in_morsels(*this, context);
    if (split) return std::move(*split);
    // A gathering walk reads its whole input first, and a sort holds it: a
    // large input is evaluated (and held) in morsels on the pool.
    if (row_->id == OperationId::Neighbors || row_->id == OperationId::Edges) split = evaluate_lane_in_morsels(*context_, context);
    if (row_->id == OperationId::Sort) split = evaluate_lane_held_in_morsels(*context_, context);
    // A filter of a kind by the indices its mask names reads those entities alone.
    std::optional<NamedFilter> named =
        row_->id == OperationId::Filter && payload_.argument ? named_filter(*context_, *payload_.argument, context)
                                                             : std::nullopt;
    auto input = split ? std::move(*split) : named ? std::move(named->input) : context_->evaluate(context);
    if (!input.ok()) return input;
    // A filter over what a traversal reached reads its argument for those
    // entities alone, in address order, rather than for every one of their kind.
    const ChunkSpan* reached = nullptr;
    if (row_->id == OperationId::Filter && !context.span && !named && payload_.argument && !own_kind_test_)
      reached = reached_span(input.value(), *payload_.argument);
    EvaluatedOperands operands;
    operands.own_kind_test = own_kind_test_;
    if (!own_kind_test_)
      if (auto failure = prepare(named     ? named->context
                                 : reached ? EvalContext{context.graph, context.cache, reached}
                                           : context,
                                 operands))
        return Err{std::move(*failure)};
    try {
      return apply(context, payload_, std::move(input).value(), operands);
    } catch (const OutOfMemory&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw_out_of_memory_evaluating(row_->label);
    }
  }

  // Inside groups: the context's layer first, the argument once for every
  // group, then the same apply over each group's lane.
  GroupedEvalResult evaluate_grouped(const EvalContext& context) const override {
    guard_level_stack();
    ensure(key_.family == NodeFamily::GroupedOperationContext, "an expression without groups was evaluated as grouped");
    ensure(grouped_output_.has_value(), "a grouped operation was built without its output form");
    const GroupLaneForm output = *grouped_output_;
    ApplyFn apply = apply_fn();
    // Edges or neighbours counted per node come from the adjacency's sizes.
    if (row_->id == OperationId::Count)
      if (auto counted = count_adjacent_per_node(context, *context_)) return std::move(*counted);
    auto input = context_->evaluate_grouped(context);
    if (!input.ok()) return input;
    EvaluatedOperands operands;
    if (auto failure = prepare(context, operands)) {
      // A failed raise condition is every group's answer.
      if (row_->id == OperationId::OnErrorRaiseWhen) return fail_every_group(input.value(), output, *failure);
      return Err{std::move(*failure)};
    }
    // A group the record lacks fails the evaluation once, whatever the groups.
    if (row_->id == OperationId::InGroup && !resolve_group_address(context.graph, IdentifierRef::borrowed(payload_.identifier)))
      return Err{new_quorvel_error_failure("InGroup", QuorvelError(quorvel_error::GroupNotFound{payload_.identifier}))};
    // An element-wise or expanding operation runs over all groups at once.
    const bool dropping =
        row_->emission != Emission::Preserving || (row_->variant == VariantRule::ArgumentRoad && (key_.variant & 3));
    // A gathering traversal runs once over all groups as its expanding form.
    ApplyFn gather_as = nullptr;
    if (const std::optional<OperationId> via = expanding_form(row_->id)) gather_as = apply_of(operation_row(*via), false);
    return apply_grouped_lane_operation(context, input.value(), output, apply, payload_, operands, row_->id,
                                        answers_element_wise(row_->id), dropping, expands_each_element(row_->id),
                                        gather_as);
  }

  bool splits_by_address(EntityKind kind) const override {
    if (!(answers_element_wise(row_->id) || expands_by_parent(row_->id)) || !context_->splits_by_address(kind)) return false;
    // Such a filter reads only the entities it names, in one pass.
    if (row_->id == OperationId::Filter && payload_.argument && filter_names_entities(*context_, *payload_.argument, kind))
      return false;
    return (!payload_.argument || payload_.argument->splits_by_address(kind)) &&
           (!payload_.second || payload_.second->splits_by_address(kind));
  }

  const OperationPayload* operation_payload() const override { return &payload_; }
  const NodeRef* context_operand() const override { return &context_; }

  // Inside groups the rule adjusts the estimate of one group of the innermost
  // layer; the layers above keep theirs.
  Estimate estimate(const GraphState& graph, StatisticCache& statistics) const override {
    guard_level_stack();
    const Estimate c = context_->estimate(graph, statistics);
    const EstimateRule rule = estimate_rule(row_->id, key_.lane, key_.variant);
    auto adjust = [&](const Estimate& inner) {
      return estimate_operation(rule, key_, payload_, inner, graph, statistics);
    };
    if (key_.family == NodeFamily::GroupedOperationContext) return lift_estimate(c, adjust);
    return adjust(c);
  }

 private:
  ApplyFn apply_fn() const { return apply_of(*row_, true); }

  // The apply function of `row` for this node's lane kind and variant; none
  // when the row has none and it is not `required`.
  ApplyFn apply_of(const OperationRow& row, bool required) const {
    const LaneRow& lane = row.lanes[static_cast<int>(key_.lane)];
    // The second apply function: edges, or the dropping road when any argument
    // drops (clip has one road bit per bound).
    const bool second = (key_.variant & 3) != 0;
    const bool over_groups = (row.variant == VariantRule::EntityDomain || row.variant == VariantRule::ReferencedDomain) &&
                             (key_.variant & 3) == 2 && lane.groups_apply != nullptr;
    if (lane.apply[second] == nullptr && !over_groups) {
      if (!required) return nullptr;
      fault("node type `" + std::string(row.label) + "` has no evaluation yet");
    }
    ApplyFn apply = over_groups ? lane.groups_apply : lane.apply[second];
    ensure(apply != nullptr, "registry selected an operation for a lane kind it does not serve");
    return apply;
  }

  // Evaluates the node's arguments into `operands`; the first failure, if any.
  std::optional<FailureRef> prepare(const EvalContext& context, EvaluatedOperands& operands) const {
    const LaneRow& lane = row_->lanes[static_cast<int>(key_.lane)];
    if (row_->payload == PayloadShape::Argument || row_->payload == PayloadShape::SizedArgument) {
      // A mask argument of a row whose corner follows it marks the node type.
      if (lane.argument_element == ArgumentElement::Mask ||
          ((row_->output_of_argument || row_->corner_of_argument) && (key_.variant & 4))) {
        auto evaluated = payload_.argument->evaluate_mask(context);
        if (!evaluated.ok()) return std::move(evaluated).error();
        operands.mask = std::move(evaluated).value();
      } else {
        auto evaluated = payload_.argument->evaluate_value(context);
        if (!evaluated.ok()) return std::move(evaluated).error();
        operands.value = std::move(evaluated).value();
      }
    } else if (row_->payload == PayloadShape::Set) {
      auto set = membership_set_for(*payload_.argument, context);
      if (!set.ok()) return std::move(set).error();
      operands.set = std::move(set).value();
    } else if (row_->payload == PayloadShape::TwoArguments) {
      for (auto [argument, into] : {std::pair{&payload_.argument, &operands.value}, {&payload_.second, &operands.second}}) {
        auto evaluated = (*argument)->evaluate_value(context);
        if (!evaluated.ok()) return std::move(evaluated).error();
        *into = std::move(evaluated).value();
      }
    }
    return std::nullopt;
  }

  NodeTypeKey key_;
  const OperationRow* row_;
  NodeRef context_;
  OperationPayload payload_;
  std::optional<GroupLaneForm> grouped_output_;  // what the groups' lanes become, for evaluation inside groups
  std::optional<OwnKindTest> own_kind_test_;      // a filter's mask answered from its own lane
};

}  // namespace

std::optional<OwnKindTest> own_kind_filter(const ErasedNode& node) {
  const auto op = operation_of(node);
  const OperationPayload* payload = node.operation_payload();
  if (!op || op->first != OperationId::Filter || !payload) return std::nullopt;
  return own_kind_test(op->second, **node.context_operand(), *payload);
}

NodeRef new_operation_context(NodeTypeKey key, NodeRef context, OperationPayload payload) {
  return std::make_shared<OperationContext>(key, std::move(context), std::move(payload), std::nullopt);
}

NodeRef new_grouped_operation_context(NodeTypeKey key, NodeRef context, OperationPayload payload, LaneKind kind,
                                      Arity arity) {
  return std::make_shared<OperationContext>(key, std::move(context), std::move(payload), GroupLaneForm{kind, arity});
}

}  // namespace rozodudo::query
