// The capture of an operation: one generic procedure driven by the operation's
// row. It checks the registry's choice against the receiver, converts the
// declared argument, picks the node type (variant bits from the argument's road
// or the receiver's entity domain) and appends the node.
#include "core/fault.hpp"
#include "query/expressions/operation_context.hpp"
#include "query/registry/registry.hpp"

namespace rozodudo::query {
namespace {

const char* lane_kind_text(LaneKind kind) {
  static constexpr const char* kTexts[] = {
      "registry selected an indexed dynamic-value operation for a different lane",
      "registry selected an indexed mask operation for a different lane",
      "registry selected an indexed unit operation for a different lane",
      "registry selected a bare dynamic-value operation for a different lane",
      "registry selected a bare mask operation for a different lane"};
  return kTexts[static_cast<int>(kind)];
}

// Node (0) or edge (1): the domain the values refer to, else the lane's index.
std::uint8_t entity_variant(const LaneDescriptor& receiver) {
  const ShapeDescriptor& shape = receiver.innermost().shape();
  const IndexDescriptor* domain = nullptr;
  if (shape.value.role == RoleKind::EntityReference || shape.value.role == RoleKind::Index) {
    const IndexDescriptor& values = *shape.value.index;
    if (values.is(Domain::NodeIndex) || values.is(Domain::EdgeIndex) || values.is(Domain::GroupIndex))
      domain = &values;
  }
  if (!domain) {
    ensure(shape.indexed, "registry selected an entity operation for a bare dynamic lane");
    domain = &shape.index;
  }
  if (domain->is(Domain::NodeIndex)) return 0;
  if (domain->is(Domain::EdgeIndex)) return 1;
  ensure(!domain->is(Domain::GroupIndex), "registry selected an entity operation the group index domain does not support");
  fault("registry selected an entity operation for a non-entity dynamic index domain");
}

}  // namespace

DynExpressionHandle capture_operation(const KernelDescriptor& kernel, const DynExpressionHandle& receiver,
                                      std::span<const CallArgument> arguments, LaneDescriptor output) {
  const OperationRow& row = operation_row(kernel.operation);
  const DynExpression& expression = receiver.expression();
  ensure(!expression.grouped, "registry selected dynamic grouped lifting before grouped expressions exist");
  const LaneKind kind = lane_kind_of(receiver.state());
  const LaneRow& lane = row.lanes[static_cast<int>(kind)];
  ensure(lane.supported && expression.kind == kind, lane_kind_text(kind));

  OperationPayload payload;
  switch (row.payload) {
    case PayloadShape::None:
      break;
    case PayloadShape::AttributeName: {
      const auto* name = arguments.empty() ? nullptr : std::get_if<AttributeNameArg>(&arguments[0]);
      ensure(name != nullptr, "registry routed an operation without its declared attribute argument");
      payload.identifier = name->name;
      break;
    }
    case PayloadShape::GroupIndex: {
      const auto* group = arguments.empty() ? nullptr : std::get_if<GroupIndexArg>(&arguments[0]);
      ensure(group != nullptr, "registry routed an operation without its declared group argument");
      payload.identifier = group->index;
      break;
    }
    case PayloadShape::Argument: {
      const auto* argument = arguments.empty() ? nullptr : std::get_if<DynArgumentRef>(&arguments[0]);
      ensure(argument != nullptr, "registry routed an operation without its declared dynamic argument source");
      payload.argument = convert_argument_corner(**argument, lane.argument_element,
                                                 is_indexed(kind) ? Alignment::Keyed : Alignment::Unaligned,
                                                 argument_drops_missing(**argument));
      break;
    }
  }

  std::uint8_t variant = 0;
  if (row.variant == VariantRule::ArgumentRoad) variant = payload.argument->dropping() ? 1 : 0;
  if (row.variant == VariantRule::EntityDomain) variant = entity_variant(receiver.state());
  const bool dropping = row.emission == Emission::Dropping || (row.variant == VariantRule::ArgumentRoad && variant);

  NodeTypeKey key{NodeFamily::OperationContext, static_cast<std::uint16_t>(row.id), variant, kind, expression.arity};
  NodeRef node = new_operation_context(key, expression.root, std::move(payload));
  const Arity arity = emitted_arity(dropping ? Emission::Dropping : Emission::Preserving, expression.arity);
  return pair_dynamic_handle(DynExpression{false, lane.output, arity, std::move(node)}, std::move(output));
}

}  // namespace rozodudo::query
