/*
 * Builds immutable call arguments and describes them in the terms the registry uses to select
 * operations. The factories fill only the fields that belong to their kind and work out the
 * nesting depth, and the describing functions later rely on both. Describing can recurse, since
 * the replacement for missing values may itself be an argument with a policy of its own.
 * Descriptions come from descriptors and expression states; no expression is evaluated here.
 */
#include "query/dynamic/argument.hpp"

#include <algorithm>

#include "query/execution.hpp"

namespace rozodudo::query {

// For a plain handle the reference points into source itself, so source has to outlive the use of
// the result. A series pointer must not be null.
const DynExpressionHandle& source_handle(const ArgumentSource& source) {
  if (const auto* handle = std::get_if<DynExpressionHandle>(&source)) return *handle;
  return std::get<std::shared_ptr<const BoundSeries>>(source)->expression();
}

namespace {
DynArgumentRef make(DynArgument a) { return std::make_shared<const DynArgument>(std::move(a)); }

std::uint32_t source_depth(const ArgumentSource& source) { return source_handle(source).root()->depth(); }

// The case numbers follow the order of the alternatives in Replacement: 2 is a source, 3 an
// argument. A source counts as if it had been wrapped by from_source, an argument already carries
// its depth, and the literals count as one level.
std::uint32_t replacement_depth(const DynArgument::Replacement& replacement) {
  switch (replacement.index()) {
    case 2:
      return nested_depth(source_depth(std::get<2>(replacement)));
    case 3:
      return std::get<3>(replacement)->depth;
    default:
      return 1;
  }
}
}  // namespace

// Literal arguments leave depth at its default of 1, since nothing is nested in them.
DynArgumentRef DynArgument::literal_value(DynValueOwned value) {
  DynArgument a;
  a.kind = Kind::LiteralValue;
  a.value = std::move(value);
  return make(std::move(a));
}
DynArgumentRef DynArgument::literal_values(std::vector<DynValueOwned> values) {
  DynArgument a;
  a.kind = Kind::LiteralValues;
  a.values = std::move(values);
  return make(std::move(a));
}
DynArgumentRef DynArgument::literal_masks(std::vector<bool> masks) {
  DynArgument a;
  a.kind = Kind::LiteralMasks;
  a.masks = std::move(masks);
  return make(std::move(a));
}
DynArgumentRef DynArgument::literal_mask(bool mask) {
  DynArgument a;
  a.kind = Kind::LiteralMask;
  a.mask = mask;
  return make(std::move(a));
}
DynArgumentRef DynArgument::from_source(ArgumentSource source) {
  DynArgument a;
  a.kind = Kind::Source;
  // The depth is read before source is moved from; the other way round it would look into an
  // emptied handle.
  a.depth = nested_depth(source_depth(source));
  a.source = std::move(source);
  return make(std::move(a));
}
DynArgumentRef DynArgument::drop_missing(ArgumentSource source) {
  DynArgument a;
  a.kind = Kind::DropMissing;
  a.depth = nested_depth(source_depth(source));
  a.source = std::move(source);
  return make(std::move(a));
}
DynArgumentRef DynArgument::replace_missing(ArgumentSource source, Replacement replacement) {
  DynArgument a;
  a.kind = Kind::ReplaceMissing;
  // The deeper branch decides. A source of depth 2 with a replacement argument of depth 5 gives
  // nested_depth(5), while a literal replacement gives nested_depth(2).
  a.depth = nested_depth(std::max(source_depth(source), replacement_depth(replacement)));
  a.source = std::move(source);
  a.replacement = std::move(replacement);
  return make(std::move(a));
}

namespace {

ValueArgumentDescriptor describe_source(const ArgumentSource& source) {
  return ValueArgumentDescriptor{source_handle(source).state(), ValueArgumentDescriptor::Missing::None, nullptr};
}

// An argument used as replacement goes back through describe_argument and so keeps its own missing
// policy; the other three alternatives have none.
ValueArgumentDescriptor describe_replacement(const DynArgument::Replacement& replacement) {
  switch (replacement.index()) {
    case 0:
      return ValueArgumentDescriptor{dyn_value_descriptor(std::get<0>(replacement)),
                                     ValueArgumentDescriptor::Missing::None, nullptr};
    case 1:
      return ValueArgumentDescriptor{ValueDescriptor::value(Domain::Mask), ValueArgumentDescriptor::Missing::None,
                                     nullptr};
    case 2:
      return describe_source(std::get<2>(replacement));
    default:
      return describe_argument(*std::get<3>(replacement));
  }
}

}  // namespace

ValueArgumentDescriptor describe_argument(const DynArgument& argument) {
  // Runs on every level, because describe_argument and describe_replacement call each other for
  // nested replacements.
  guard_level_stack();
  using Missing = ValueArgumentDescriptor::Missing;
  switch (argument.kind) {
    case DynArgument::Kind::LiteralValue:
      return {dyn_value_descriptor(argument.value), Missing::None, nullptr};
    case DynArgument::Kind::LiteralValues:
      // The first value stands for the whole list, and later ones are not looked at. An empty list
      // has no first value and is described as unit.
      if (argument.values.empty()) return {ValueDescriptor::unit(), Missing::None, nullptr};
      return {dyn_value_descriptor(argument.values.front()), Missing::None, nullptr};
    case DynArgument::Kind::LiteralMasks:
    case DynArgument::Kind::LiteralMask:
      return {ValueDescriptor::value(Domain::Mask), Missing::None, nullptr};
    case DynArgument::Kind::Source:
      return describe_source(*argument.source);
    case DynArgument::Kind::DropMissing: {
      ValueArgumentDescriptor d = describe_source(*argument.source);
      d.missing = Missing::Drop;
      return d;
    }
    case DynArgument::Kind::ReplaceMissing: {
      // The description starts as that of the source, then gains the policy and a separate
      // description of the replacement, so both sides remain visible to the registry.
      ValueArgumentDescriptor d = describe_source(*argument.source);
      d.missing = Missing::Replace;
      d.replacement = std::make_shared<const ValueArgumentDescriptor>(describe_replacement(*argument.replacement));
      return d;
    }
  }
  return {};
}

ArgumentDescriptor describe_call_argument(const CallArgument& argument) {
  // A code is the position in its table, so the order of the entries is fixed by whoever assigns
  // the codes: cast code 0 is CastBool and 5 is CastString, value code 8 is Mask. Inserting an
  // entry in the middle would shift the meaning of those after it.
  static constexpr Domain kCastTargets[] = {Domain::CastBool, Domain::CastDateTime, Domain::CastDuration,
                                            Domain::CastFloat, Domain::CastInt, Domain::CastString};
  static constexpr Domain kValueTargets[] = {
      Domain::Scalar,           Domain::TargetValueIndex,      Domain::AttributeName,
      Domain::TargetAttributeNameIndex, Domain::TargetNodeIndex, Domain::TargetGroupIndex,
      Domain::TargetPositionalIndex,    Domain::TargetBoolIndex, Domain::Mask,
      Domain::FailureKindValue,         Domain::TargetFailureKindIndex};
  // Names, group indices, directions and positions are described by domain only; their actual
  // values do not enter the result. The last branch serves PositionArg, and a new alternative
  // without a branch of its own would also be described as Usize.
  return std::visit(
      [](const auto& a) -> ArgumentDescriptor {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, DynArgumentRef>) return describe_argument(*a);
        else if constexpr (std::is_same_v<A, ArgumentSource>) return source_handle(a).state();
        else if constexpr (std::is_same_v<A, CastTargetArg>) return SelectorArg{domain(kCastTargets[a.code])};
        else if constexpr (std::is_same_v<A, ValueTargetArg>) return SelectorArg{domain(kValueTargets[a.code])};
        else if constexpr (std::is_same_v<A, AttributeNameArg>) return FieldArg{domain(Domain::AttributeName)};
        else if constexpr (std::is_same_v<A, GroupIndexArg>) return FieldArg{domain(Domain::GroupIndex)};
        else if constexpr (std::is_same_v<A, EdgeDirectionArg>) return FieldArg{domain(Domain::EdgeDirection)};
        else return FieldArg{domain(Domain::Usize)};
      },
      argument);
}

// Follows replacements in a loop, borrowing pointers that the outer argument keeps alive. A
// replacement that is an argument of kind DropMissing gives true; one that is a literal or a
// source ends the walk with false.
bool argument_drops_missing(const DynArgument& argument) {
  const DynArgument* a = &argument;
  for (;;) {
    if (a->kind == DynArgument::Kind::DropMissing) return true;
    if (a->kind != DynArgument::Kind::ReplaceMissing || a->replacement->index() != 3) return false;
    a = std::get<3>(*a->replacement).get();
  }
}

// Works from the description, so an empty list of masks still counts as masks, and a source is
// judged by its expression's state.
bool expression_handle_shape(const DynArgument& argument) {
  ValueArgumentDescriptor d = describe_argument(argument);
  return d.value_descriptor().domain.identifier == domain(Domain::Mask).identifier;
}

}  // namespace rozodudo::query
