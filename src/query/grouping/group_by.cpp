// group_by: the catalogue entry, its capture and the GroupBy node. Capture
// pairs the node as a grouped handle whose descriptor carries the new group
// layer; evaluating the node evaluates its context and its key, then builds
// the grouping layer of the context's lane.
#include "query/grouping/group_by.hpp"

#include <algorithm>

#include "core/fault.hpp"
#include "core/quorvel/state/edge_direction.hpp"
#include "query/dynamic/erased_argument.hpp"
#include "query/expressions/estimates.hpp"
#include "query/expressions/rewrite.hpp"
#include "query/grouping/layer.hpp"
#include "query/grouping/lifted.hpp"
#include "query/grouping/narrowed.hpp"
#include "query/morsels.hpp"
#include "query/operations/operation.hpp"
#include "query/registry/registry.hpp"

namespace rozodudo::query {
namespace {

// The lane of `node`, evaluated in morsels where it splits.
EvalResult evaluate_split(const ErasedNode& node, const EvalContext& context) {
  if (auto split = evaluate_lane_in_morsels(node, context)) return std::move(*split);
  return node.evaluate(context);
}

// GroupBy sits outside the operation table; its node types still follow the
// table's key form (variant bit 0 the key's road, bit 2 a mask key).
constexpr std::uint16_t kGroupByOperation = 0x4742;  // "GB"
constexpr NodeFlags kGroupByFlags{0, 0, 0, 2};

bool is_whole_selector(const ErasedNode& node) {
  return is_entity_selector(node) || node_kind(node).family == NodeFamily::AllGroups;
}

// Whether each element's key is the parent entity of its own index, however
// the key is written over a neighbour or edge traversal: `index().parent_index()`
// (after `discard_value()` or not), the inherited index of a whole node
// selector, or the endpoint of each edge that is the node it was reached from
// (`via_source_node` of outgoing edges, `via_target_node` of incoming ones)
// of a traversal from a lane of nodes.
// The lane must be that traversal, or attributes and endpoints read from it,
// their failures replaced or dropped. Such a traversal fails only at elements
// without a child, and those steps keep each element they keep at its index,
// so an element whose index holds a child has the
// key lane's element at its index, which is its parent (as an index, or as a
// reference, whose grouping key is the same). The pairs cannot repeat when
// the traversal starts at a whole selector (`distinct`).
struct ParentKey {
  bool distinct = false;
};
// Whether a traversal walks from each element's own index: its input is a
// lane of nodes (over node references the parent is the element's index, not
// the node walked from).
bool walks_from_parents(const ErasedNode& traversal) {
  return node_kind(traversal).lane == LaneKind::IndexedUnit;
}
// The traversal whose parents a key names, or none.
const ErasedNode* parent_traversal(const ErasedNode& key) {
  auto traversal = [](const ErasedNode* node) {
    const auto id = node ? table_operation(*node) : std::nullopt;
    return id == OperationId::ViaNeighbors || id == OperationId::ViaEdges ? node : nullptr;
  };
  const ErasedNode* k = operand_of(key);
  switch (table_operation(key).value_or(OperationId::Attribute)) {
    case OperationId::ParentIndex:
      if (!k || table_operation(*k) != OperationId::Index || !(k = operand_of(*k))) return nullptr;
      if (table_operation(*k) == OperationId::DiscardValue) k = operand_of(*k);
      return traversal(k);
    case OperationId::Inherit: {
      const DynExpression* values = key.operation_payload()->argument->plain_expression();
      if (!values || values->kind != LaneKind::IndexedValue || table_operation(*values->root) != OperationId::Index)
        return nullptr;
      const ErasedNode* selector = operand_of(*values->root);
      if (!selector || !is_whole_selector(*selector) || !selector->splits_by_address(EntityKind::Node)) return nullptr;
      k = traversal(k);
      return k && walks_from_parents(*k) ? k : nullptr;
    }
    case OperationId::SourceEndpoint:
    case OperationId::TargetEndpoint: {
      if (!k || table_operation(*k) != OperationId::ViaEdges || !walks_from_parents(*k)) return nullptr;
      const auto direction = static_cast<EdgeDirection>(k->operation_payload()->count);
      const bool source = table_operation(key) == OperationId::SourceEndpoint;
      return direction == (source ? EdgeDirection::Outgoing : EdgeDirection::Incoming) ? k : nullptr;
    }
    default:
      return nullptr;
  }
}
std::optional<ParentKey> parent_key(const ErasedNode& lane, const ErasedNode& key) {
  const ErasedNode* k = parent_traversal(key);
  if (!k) return std::nullopt;
  const ErasedNode* l = &lane;
  while (l) {
    const auto id = table_operation(*l);
    if (id != OperationId::Attribute && id != OperationId::DiscardValue && id != OperationId::SourceEndpoint &&
        id != OperationId::TargetEndpoint && id != OperationId::OnErrorReplace && id != OperationId::OnErrorDrop)
      break;
    l = operand_of(*l);
  }
  if (!l || !l->dyn_eq(*k)) return std::nullopt;
  const ErasedNode* source = operand_of(*k);
  return ParentKey{source && is_whole_selector(*source)};
}

class GroupByNode final : public ErasedNode {
 public:
  GroupByNode(NodeTypeKey key, NodeRef context, ArgumentRef argument)
      : ErasedNode(nested_depth(std::max(context->depth(), argument->depth()))),
        key_(key),
        context_(std::move(context)),
        argument_(std::move(argument)) {}

  TypeId128 type_id() const override { return key_.type_id(); }
  NodeFlags flags() const override { return kGroupByFlags; }
  IdentityParts identity_parts() const override {
    IdentityParts parts;
    parts.argument(argument_.get()).context = context_.get();
    return parts;
  }
  RewriteOutcome rewrite(RewriteContext& context) const override {
    NodeRewrite parts(context);
    NodeRef new_context = parts.expression(context_, context_slot(key_));
    ArgumentRef argument = parts.argument(argument_);
    return parts.finish(*this, [&] {
      return std::make_shared<GroupByNode>(key_, std::move(new_context), std::move(argument));
    });
  }
  void explain(ExplainWriter& writer) const override {
    writer.write("GroupBy");
    writer.push_child(*context_);
    writer.push_parameter(*argument_, "key");
  }

  EvalResult evaluate(const EvalContext&) const override {
    fault("a grouped expression was evaluated as a lane");
  }

  // The context first, then the key once; a failure of either is the answer.
  // Inside groups, every innermost group is split apart.
  GroupedEvalResult evaluate_grouped(const EvalContext& context) const override {
    const bool nested = key_.family == NodeFamily::GroupedOperationContext;
    std::optional<DynLane> lane;
    std::shared_ptr<const GroupingLayer> outer;
    if (nested) {
      auto input = context_->evaluate_grouped(context);
      if (!input.ok()) return input;
      outer = std::move(input).value();
    } else {
      // A plain value key of many elements is read alongside the lane while the
      // two agree element for element (a key drawn at random is not read twice).
      const DynExpression* plain = (key_.variant & 4) ? nullptr : argument_->plain_expression();
      const bool alongside = plain && plain->kind == LaneKind::IndexedValue && is_multiple(plain->arity) &&
                             !plain->root->any_child_flag();
      auto prepare = [&] { return argument_->evaluate_value(context); };
      if (alongside)
        if (auto parent = parent_key(*context_, *plain->root)) {
          // The traversal is walked once, on every core where it splits; pairs
          // that cannot repeat are copied into the layer on the pool too.
          std::optional<EvalResult> split;
          if (auto pieces = evaluate_batches_in_morsels(*context_, context)) {
            if (parent->distinct)
              if (auto layer = build_grouping_layer_of_pieces(pieces->batches, pieces->kind, pieces->arity, context.graph)) {
                return std::make_shared<const GroupingLayer>(std::move(*layer));
              }
            split = EvalResult(replay(std::move(*pieces)));
          }
          EvalResult input = split && split->ok() ? std::move(*split) : context_->evaluate(context);
          if (!input.ok()) return Err{std::move(input).error()};
          auto layer = build_grouping_layer_by_parent(std::move(input).value(), context.graph, parent->distinct, prepare);
          if (!layer.ok()) return Err{std::move(layer).error()};
          return std::make_shared<const GroupingLayer>(std::move(layer).value());
        }
      if (alongside)
        if (auto layer = build_grouping_layer_in_morsels(*context_, *plain->root, context))
          return std::make_shared<const GroupingLayer>(std::move(*layer));
      // Lanes that read scattered entities (an endpoint's attribute, say)
      // cost a cache miss an element: both are read in morsels on the pool
      // when they split. A bare selector is cheaper read in one pass; its
      // batches are a leaf each, as a morsel's are, so the two still line up.
      auto input = alongside && !is_entity_selector(*context_) ? evaluate_split(*context_, context) : context_->evaluate(context);
      if (!input.ok()) return Err{std::move(input).error()};
      if (alongside) {
        // A subject few against its kind is read first, and the key for its entities alone.
        NarrowedSpan narrowed;
        DynLane subject = is_entity_selector(*context_)
                              ? std::move(input).value()
                              : read_ahead_narrowing(std::move(input).value(), context.graph, *plain->root, narrowed);
        auto keys = narrowed.span() ? plain->root->evaluate(narrowed.within(context)) : evaluate_split(*plain->root, context);
        if (!keys.ok()) return Err{std::move(keys).error()};
        bool unique = false;
        for (EntityKind kind : {EntityKind::Node, EntityKind::Edge, EntityKind::Group})
          unique = unique || plain->root->splits_by_address(kind);
        auto layer = build_grouping_layer_aligned(std::move(subject), std::move(keys).value(), context.graph, prepare,
                                                  unique);
        if (!layer.ok()) return Err{std::move(layer).error()};
        return std::make_shared<const GroupingLayer>(std::move(layer).value());
      }
      lane.emplace(std::move(input).value());
    }
    // Inside groups of few members against their kind, the key is read for
    // the members alone.
    NarrowedSpan narrowed;
    if (nested)
      if (const DynExpression* plain = argument_->plain_expression())
        narrow_to_members(*outer, context.graph, *plain->root, narrowed);
    const EvalContext keyed = narrowed.within(context);
    EvaluatedValueArgument values;
    EvaluatedMaskArgument masks;
    if (key_.variant & 4) {
      auto evaluated = argument_->evaluate_mask(keyed);
      if (!evaluated.ok()) return Err{std::move(evaluated).error()};
      masks = std::move(evaluated).value();
    } else {
      auto evaluated = argument_->evaluate_value(keyed);
      if (!evaluated.ok()) return Err{std::move(evaluated).error()};
      values = std::move(evaluated).value();
    }
    if (nested) return group_within_groups(context, outer, values, masks);
    auto layer = build_grouping_layer(std::move(*lane), context.graph, values, masks);
    if (!layer.ok()) return Err{std::move(layer).error()};
    return std::make_shared<const GroupingLayer>(std::move(layer).value());
  }

  // Whether the node groups a lane of nodes (not in groups) by `index()` of
  // a whole node selector: each node's key is its own index, so every group
  // holds one node.
  bool keys_each_node_by_its_index() const {
    if (key_.family != NodeFamily::OperationContext || key_.lane != LaneKind::IndexedUnit || (key_.variant & 4))
      return false;
    const DynExpression* plain = argument_->plain_expression();
    if (!plain || table_operation(*plain->root) != OperationId::Index) return false;
    const ErasedNode* selector = operand_of(*plain->root);
    return selector && is_whole_selector(*selector) && selector->splits_by_address(EntityKind::Node) &&
           context_->splits_by_address(EntityKind::Node);
  }

  // A new layer: over a grouped context, inside one group of its innermost layer.
  Estimate estimate(const GraphState& graph, StatisticCache& statistics) const override {
    const Estimate c = context_->estimate(graph, statistics);
    const Estimate k = argument_->estimate(graph, statistics);
    const Estimate& key = innermost_estimate(k);
    if (!c.group_payload) return estimate_grouped_payload(c, key);
    return lift_estimate(c, [&](const Estimate& inner) { return estimate_grouped_payload(inner, key); });
  }

 private:
  NodeTypeKey key_;
  NodeRef context_;
  ArgumentRef argument_;
};

}  // namespace

bool groups_each_node_alone(const ErasedNode& node) {
  const auto* group_by = dynamic_cast<const GroupByNode*>(&node);
  return group_by && group_by->keys_each_node_by_its_index();
}

namespace {

const char* lane_kind_text(LaneKind kind) {
  static constexpr const char* kTexts[] = {
      "registry selected an indexed dynamic-value operation for a different lane",
      "registry selected an indexed mask operation for a different lane",
      "registry selected an indexed unit operation for a different lane"};
  ensure(static_cast<int>(kind) < 3, "registry selected grouping for a bare lane");
  return kTexts[static_cast<int>(kind)];
}

// One capture for the three kernels: the key's role (mask or value) and road
// pick the node type; the arity is the receiver's.
DynExpressionHandle capture_group_by(const KernelDescriptor&, const DynExpressionHandle& receiver,
                                     std::span<const CallArgument> arguments, LaneDescriptor output) {
  const DynExpression& expression = receiver.expression();
  const LaneKind kind = lane_kind_of(receiver.state());
  ensure(expression.kind == kind, lane_kind_text(kind));
  const auto* source = arguments.empty() ? nullptr : std::get_if<DynArgumentRef>(&arguments[0]);
  ensure(source != nullptr, "registry routed an operation without its declared dynamic argument source");
  const DynArgument& key = **source;
  const bool mask = expression_handle_shape(key);
  const bool dropping = argument_drops_missing(key);
  ArgumentRef converted =
      convert_argument_corner(key, mask ? ArgumentElement::Mask : ArgumentElement::Value, Alignment::Keyed, dropping);
  const auto variant = static_cast<std::uint8_t>((dropping ? 1 : 0) | (mask ? 4 : 0));
  const NodeFamily family = expression.grouped ? NodeFamily::GroupedOperationContext : NodeFamily::OperationContext;
  const NodeTypeKey node_key{family, kGroupByOperation, variant, kind, expression.arity};
  NodeRef node = std::make_shared<GroupByNode>(node_key, expression.root, std::move(converted));
  return pair_dynamic_handle(DynExpression{true, kind, expression.arity, std::move(node)}, std::move(output));
}

}  // namespace

std::vector<CatalogueEntry> grouping_section() {
  using namespace tpl;
  auto group_of = [](ArityRule arity) {
    OutputTemplate out;
    out.kind = OutputTemplate::Kind::Group;
    out.index = out_I(0);
    out.key = out_signature_of(2);
    out.payload = std::make_shared<const OutputTemplate>(out_indexed(out_I(0), out_V(1), std::move(arity)));
    return out;
  };
  ArityRule multiple_rule{ArityRule::Kind::Multiple, OrderTemplate::Kind::Variable, 3, {}};
  const std::pair<ArityTemplate, ArityRule> arities[] = {
      {multiple(O(3)), multiple_rule}, {single(), fixed_arity(Arity::Single)}, {definite(), fixed_arity(Arity::Definite)}};
  CatalogueEntry entry{"group_by", {}};
  for (const auto& [receiver_arity, output_arity] : arities) {
    KernelDescriptor kernel{group_of(output_arity), lane(receiver_arity, indexed(I(0, any_index()), V(1, any_value()))),
                            {value_arg(I(0, any_index()), V(2, roles({role::ValueGrouping})), DropRequirement::Either)},
                            &capture_group_by, OperationId::Attribute};
    entry.kernels.push_back(std::move(kernel));
  }
  std::vector<CatalogueEntry> section;
  section.push_back(std::move(entry));
  return section;
}

}  // namespace rozodudo::query
