// The capture of an operation: one generic procedure driven by the operation's
// row. It checks the registry's choice against the receiver, converts the
// declared argument, picks the node type (variant bits from the argument's road
// or the receiver's entity domain) and appends the node.
#include "core/fault.hpp"
#include "query/expressions/operation_context.hpp"
#include "query/registry/registry.hpp"

namespace rozodudo::query {
namespace {

// The text is picked by the numeric value of the kind, so the order here must stay that of the
// enumerators, and a new kind needs its own entry before it can be passed in.
const char* lane_kind_text(LaneKind kind) {
  static constexpr const char* kTexts[] = {
      "registry selected an indexed dynamic-value operation for a different lane",
      "registry selected an indexed mask operation for a different lane",
      "registry selected an indexed unit operation for a different lane",
      "registry selected a bare dynamic-value operation for a different lane",
      "registry selected a bare mask operation for a different lane"};
  return kTexts[static_cast<int>(kind)];
}

// An argument of another alternative faults here instead of being dereferenced as null. The
// returned pointer owns nothing: it is good for as long as the caller's argument list holds the
// reference.
const DynArgument* argument_source(const CallArgument& argument) {
  const auto* source = std::get_if<DynArgumentRef>(&argument);
  ensure(source != nullptr, "registry routed an operation without its declared dynamic argument source");
  return source->get();
}

// The corner the argument is converted in: the lane row's, or for operations
// whose output follows the argument, the argument's own value role.
ArgumentElement argument_element(const OperationRow& row, const LaneRow& lane, const DynArgument& argument) {
  // capture_operation asks this twice, once to convert the argument and once to choose the variant
  // and output kind. Both answers must come from the same rule, or the node type would name a mask
  // argument while the payload holds a value.
  if (!row.output_of_argument && !row.corner_of_argument) return lane.argument_element;
  return expression_handle_shape(argument) ? ArgumentElement::Mask : ArgumentElement::Value;
}

// A list that is too short and an argument of the wrong alternative end in the same fault, so
// callers need no length check of their own. The reference points into the span and must not
// outlive it.
template <class T>
const T& call_argument(std::span<const CallArgument> arguments, std::size_t at, const char* text) {
  const T* found = arguments.size() > at ? std::get_if<T>(&arguments[at]) : nullptr;
  ensure(found != nullptr, text);
  return *found;
}

constexpr const char* kPositionText = "registry routed an operation without its declared position argument";

}  // namespace

// Answers 0 for nodes, 1 for edges and 2 for groups; the number becomes the variant of the node
// type. A lane whose values are themselves indices or entity references is judged by what the
// values name, not by its own index: edge references keyed by node give 1.
std::uint8_t select_entity_domain(const LaneDescriptor& receiver) {
  constexpr const char* kNotEntity = "registry selected an entity operation for a non-entity dynamic index domain";
  const ShapeDescriptor& shape = receiver.innermost().shape();
  const IndexDescriptor* candidate = nullptr;
  if (shape.value.role == RoleKind::EntityReference || shape.value.role == RoleKind::Index) {
    candidate = &*shape.value.index;
  } else {
    // Without a reference or index as value, the lane's own index is the one candidate left, and a
    // bare lane has none.
    ensure(shape.indexed, "registry selected an entity operation for a bare dynamic lane");
    candidate = &shape.index;
  }
  while (candidate->kind() == IndexDescriptor::Kind::Expanded) candidate = &candidate->child();
  // The loop above has stepped through each expanded layer to its child, so the innermost child
  // decides: an index of nodes expanded into edges counts as edges.
  ensure(candidate->kind() == IndexDescriptor::Kind::Domain, kNotEntity);
  if (candidate->is(Domain::NodeIndex)) return 0;
  if (candidate->is(Domain::EdgeIndex)) return 1;
  if (candidate->is(Domain::GroupIndex)) return 2;
  fault(kNotEntity);
}

// The order matters: the checks come first, then the payload, because the variant reads the
// converted arguments, the emission reads the variant and the arity reads the emission. The output
// descriptor is moved from at the very end, after its arity may have been read.
DynExpressionHandle capture_operation(const KernelDescriptor& kernel, const DynExpressionHandle& receiver,
                                      std::span<const CallArgument> arguments, LaneDescriptor output) {
  const OperationRow& row = operation_row(kernel.operation);
  const DynExpression& expression = receiver.expression();
  if (row.input_arity != InputArity::Any)
    ensure(is_multiple(receiver.state().innermost().arity()),
           "registry selected a multiple-lane operation for a different arity");
  // The kind comes from the descriptor and is then compared with the expression's own. Both must
  // agree, since the kind selects the lane row and also goes into the node type key.
  const LaneKind kind = lane_kind_of(receiver.state());
  const LaneRow& lane = row.lanes[static_cast<int>(kind)];
  ensure(lane.supported && expression.kind == kind, lane_kind_text(kind));
  if (row.input_arity == InputArity::Ordered)
    ensure(expression.arity == Arity::Ordered, "registry selected an ordered-multiple operation for a different dynamic arity");

  // One payload struct serves all shapes, and a shape fills just the fields it uses. Attribute
  // names and group indices share the identifier field; positions and directions share the count
  // field.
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
    case PayloadShape::Count:
      payload.count = call_argument<PositionArg>(arguments, 0, kPositionText).value;
      break;
    case PayloadShape::Sizes:
      payload.count = call_argument<PositionArg>(arguments, 0, kPositionText).value;
      payload.size = call_argument<PositionArg>(arguments, 1, kPositionText).value;
      break;
    case PayloadShape::Direction:
      payload.count = call_argument<EdgeDirectionArg>(arguments, 0,
                                                      "registry routed an operation without its declared direction argument")
                          .direction;
      break;
    case PayloadShape::SizedArgument: {
      payload.count = call_argument<PositionArg>(arguments, 0, kPositionText).value;
      // This check comes before the second argument is indexed. The position has been verified by
      // then, so a list of one argument faults here with the text about the source.
      ensure(arguments.size() == 2, "registry routed an operation without its declared dynamic argument source");
      const DynArgument* character = argument_source(arguments[1]);
      payload.argument = convert_argument_corner(*character, lane.argument_element,
                                                 is_indexed(kind) ? Alignment::Keyed : Alignment::Unaligned,
                                                 argument_drops_missing(*character));
      break;
    }
    // A membership argument has neither alignment nor a dropping road, so it takes a conversion of
    // its own.
    case PayloadShape::Set:
      ensure(arguments.size() == 1, "registry routed an operation without its declared dynamic argument source");
      payload.argument = convert_membership_argument(*argument_source(arguments[0]), lane.argument_element);
      break;
    case PayloadShape::Argument:
    case PayloadShape::TwoArguments: {
      const std::size_t count = row.payload == PayloadShape::Argument ? 1 : 2;
      ensure(arguments.size() == count, "registry routed an operation without its declared dynamic argument source");
      const DynArgument* first = argument_source(arguments[0]);
      // The first argument settles the element for both, so the second is converted in the same
      // corner and faults if it does not fit there.
      const ArgumentElement element = argument_element(row, lane, *first);
      // An indexed receiver is matched with its argument by index; a bare receiver has no index to
      // match on.
      const Alignment alignment = is_indexed(kind) ? Alignment::Keyed : Alignment::Unaligned;
      payload.argument = convert_argument_corner(*first, element, alignment, argument_drops_missing(*first));
      if (count == 2) {
        const DynArgument* second = argument_source(arguments[1]);
        payload.second = convert_argument_corner(*second, element, alignment, argument_drops_missing(*second));
      }
      break;
    }
  }

  // One road bit per argument: every combination of forms is its own node type.
  std::uint8_t variant = 0;
  // Bit 1 says the first argument drops, bit 2 that the second does. A preserving first and a
  // dropping second argument give 2, two dropping ones give 3. A row with this rule needs a
  // payload shape that sets the argument, as it is dereferenced here.
  if (row.variant == VariantRule::ArgumentRoad) {
    variant = payload.argument->dropping() ? 1 : 0;
    if (payload.second && payload.second->dropping()) variant |= 2;
  }
  // Here the variant is a domain number instead of road bits. Under the referenced-domain rule an
  // indexed unit lane skips the selection and stays at 0.
  if (row.variant == VariantRule::EntityDomain ||
      (row.variant == VariantRule::ReferencedDomain && lane_kind_of(receiver.state()) != LaneKind::IndexedUnit)) {
    variant = select_entity_domain(receiver.state());
    ensure(variant != 2 || row.groups, "registry selected an entity operation the group index domain does not support");
  }
  LaneKind output_kind = lane.output;
  // Bit 4 marks a mask argument on top of whatever the variant holds: a dropping mask argument
  // gives 1 + 4 = 5. The output kind changes just for rows whose output follows the argument; a
  // row that follows it in the corner alone keeps the lane row's output.
  if ((row.output_of_argument || row.corner_of_argument) &&
      argument_element(row, lane, *argument_source(arguments[0])) == ArgumentElement::Mask) {
    if (row.output_of_argument) output_kind = LaneKind::IndexedMask;
    variant |= 4;
  }
  // An expanding row expands whatever its argument's road; others drop with a dropping argument.
  const bool expanding = row.emission == Emission::ExpandingOrdered || row.emission == Emission::ExpandingUnordered;
  // The variant's low bits mean dropping under the argument-road rule alone; elsewhere 1 and 2 are
  // edge and group domains. Masking with 3 keeps bit 4 out, so a preserving mask argument (variant
  // 4) does not turn the row into a dropping one.
  const bool dropping = row.emission == Emission::Dropping || (row.variant == VariantRule::ArgumentRoad && variant & 3);
  const Emission emission = expanding ? row.emission : dropping ? Emission::Dropping : Emission::Preserving;

  // Three sources in order of precedence: the output descriptor, the row's fixed arity, and last
  // the arity that follows from the emission and the receiver's arity.
  const Arity arity = row.arity_of_output ? output.innermost().arity()
                                          : row.fixed_arity.value_or(emitted_arity(emission, expression.arity));
  // Both branches build the same key apart from the family, which keeps grouped and ungrouped
  // nodes of one operation distinct types.
  if (expression.grouped) {
    NodeTypeKey key{NodeFamily::GroupedOperationContext, static_cast<std::uint16_t>(row.id), variant, kind,
                    expression.arity};
    return lift_grouped_operation(receiver, key, std::move(payload), output_kind, arity, std::move(output));
  }
  NodeTypeKey key{NodeFamily::OperationContext, static_cast<std::uint16_t>(row.id), variant, kind, expression.arity};
  NodeRef node = new_operation_context(key, expression.root, std::move(payload));
  return pair_dynamic_handle(DynExpression{false, output_kind, arity, std::move(node)}, std::move(output));
}

DynExpressionHandle lift_grouped_operation(const DynExpressionHandle& handle, NodeTypeKey key, OperationPayload payload,
                                           LaneKind kind, Arity arity, LaneDescriptor descriptor) {
  // Checked here as well as by the branch in capture_operation, because the function can be called
  // from elsewhere. Kind and arity go to the node and to the expression around it, and the two
  // must not differ.
  ensure(handle.expression().grouped, "registry selected dynamic grouped lifting for an ungrouped expression");
  NodeRef node = new_grouped_operation_context(key, handle.root(), std::move(payload), kind, arity);
  return pair_dynamic_handle(DynExpression{true, kind, arity, std::move(node)}, std::move(descriptor));
}

}  // namespace rozodudo::query
