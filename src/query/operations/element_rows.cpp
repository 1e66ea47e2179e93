// The element operations' rows as one table of data: label, payload, flags and
// the lane kinds each serves. Arithmetic and logic take their apply functions
// from their kernels; the rest carry none yet, so their nodes build, compare and
// print, and evaluating one stops as an internal fault.
#include "core/fault.hpp"
#include "query/operations/operation.hpp"
#include "query/registry/domains.hpp"

namespace rozodudo::query {
namespace {

using L = LaneKind;
using Id = OperationId;

// Which lane kinds a row serves and what each gives.
enum class Lanes : std::uint8_t {
  Values,          // values to values
  ValuesToMasks,   // values to masks (kind tests, casts of masks never)
  Masks,           // masks to masks (logic)
  ValuesAndMasks,  // values to values, masks to values (transitions admitting masks)
  ValuesAndMasksKept,  // values to values, masks to masks
  Discard,         // indexed values and masks to bare
  DiscardValue,    // every indexed kind to units
  Inherit,         // every indexed kind; the output follows the argument
  Same,            // values, masks and units to their own kind
  ToValues,        // values, masks and units to values
};

struct ElementSpec {
  Id id;
  std::string_view label;
  Lanes lanes;
  NodeFlags flags;
  PayloadShape payload = PayloadShape::None;
  std::string_view argument_label = {};
  std::string_view second_label = {};
  std::string_view target = {};
};

constexpr NodeFlags kArgument{0, 0, 0, 2};
constexpr NodeFlags kUnary{0, 1, 0, 1};
constexpr NodeFlags kTest{1, 1, 0, 1};
constexpr NodeFlags kLane{0, 0, 0, 1};

constexpr std::string_view full(Domain d) { return domain(d).name; }

constexpr ElementSpec binary(Id id, std::string_view label, Lanes lanes, std::string_view child) {
  return {id, label, lanes, kArgument, PayloadShape::Argument, child};
}
constexpr ElementSpec unary(Id id, std::string_view label) { return {id, label, Lanes::Values, kUnary}; }
constexpr ElementSpec test(Id id, std::string_view label) { return {id, label, Lanes::ValuesToMasks, kTest}; }
constexpr ElementSpec cast(Id id, std::string_view target) {
  return {id, "Cast", Lanes::Values, kUnary, PayloadShape::None, {}, {}, target};
}
constexpr ElementSpec transition(Id id, Domain target, Lanes lanes = Lanes::Values) {
  return {id, "Transition", lanes, kUnary, PayloadShape::None, {}, {}, full(target)};
}

constexpr ElementSpec kSpecs[] = {
    binary(Id::Add, "Add", Lanes::Values, "argument"),
    binary(Id::Subtract, "Subtract", Lanes::Values, "argument"),
    binary(Id::Multiply, "Multiply", Lanes::Values, "argument"),
    binary(Id::Divide, "Divide", Lanes::Values, "argument"),
    binary(Id::Modulo, "Modulo", Lanes::Values, "argument"),
    binary(Id::Power, "Power", Lanes::Values, "argument"),
    unary(Id::Absolute, "Absolute"),
    unary(Id::Ceil, "Ceil"),
    {Id::Clip, "Clip", Lanes::Values, kArgument, PayloadShape::TwoArguments, "lower", "upper"},
    unary(Id::CubeRoot, "CubeRoot"),
    unary(Id::Exponential, "Exponential"),
    unary(Id::Floor, "Floor"),
    unary(Id::Logarithm, "Logarithm"),
    unary(Id::Negate, "Negate"),
    unary(Id::Round, "Round"),
    unary(Id::Sign, "Sign"),
    unary(Id::SquareRoot, "SquareRoot"),
    test(Id::IsBool, "IsBool"),
    test(Id::IsDateTime, "IsDateTime"),
    test(Id::IsDuration, "IsDuration"),
    test(Id::IsFloat, "IsFloat"),
    test(Id::IsInt, "IsInt"),
    test(Id::IsNull, "IsNull"),
    test(Id::IsString, "IsString"),
    binary(Id::And, "And", Lanes::Masks, "other"),
    binary(Id::ExclusiveOr, "ExclusiveOr", Lanes::Masks, "other"),
    {Id::Not, "Not", Lanes::Masks, kTest},
    binary(Id::Or, "Or", Lanes::Masks, "other"),
    cast(Id::CastBool, "Bool"),
    cast(Id::CastDateTime, "DateTime"),
    cast(Id::CastDuration, "Duration"),
    cast(Id::CastFloat, "Float"),
    cast(Id::CastInt, "Int"),
    cast(Id::CastString, "String"),
    transition(Id::TransitionAttributeName, Domain::AttributeName),
    transition(Id::TransitionAttributeNameIndex, Domain::TargetAttributeNameIndex),
    transition(Id::TransitionBoolIndex, Domain::TargetBoolIndex, Lanes::ValuesAndMasks),
    transition(Id::TransitionFailureKindIndex, Domain::TargetFailureKindIndex),
    transition(Id::TransitionFailureKind, Domain::FailureKindValue),
    transition(Id::TransitionGroupIndex, Domain::TargetGroupIndex),
    transition(Id::TransitionMask, Domain::Mask, Lanes::ValuesToMasks),
    transition(Id::TransitionNodeIndex, Domain::TargetNodeIndex),
    transition(Id::TransitionPositionalIndex, Domain::TargetPositionalIndex),
    transition(Id::TransitionScalar, Domain::Scalar, Lanes::ValuesAndMasks),
    transition(Id::TransitionValueIndex, Domain::TargetValueIndex, Lanes::ValuesAndMasks),
    {Id::DiscardIndex, "DiscardIndex", Lanes::Discard, kLane},
    {Id::DiscardValue, "DiscardValue", Lanes::DiscardValue, kLane},
    {Id::OnErrorDrop, "Drop", Lanes::Same, kLane},
    binary(Id::OnErrorReplace, "Replace", Lanes::ValuesAndMasksKept, "replacement"),
    {Id::Errors, "Errors", Lanes::ToValues, kLane},
    unary(Id::ErrorKind, "ErrorKind"),
    unary(Id::ErrorKindName, "ErrorKindName"),
    {Id::Inherit, "Inherit", Lanes::Inherit, kArgument, PayloadShape::Argument, "values"},
};

constexpr LaneRow serves(L out, ArgumentElement element = ArgumentElement::Value) { return LaneRow{true, out, element, {}}; }

std::array<LaneRow, kLaneKindCount> lanes_of(Lanes lanes) {
  std::array<LaneRow, kLaneKindCount> r{};
  auto set = [&](L in, LaneRow row) { r[static_cast<int>(in)] = row; };
  switch (lanes) {
    case Lanes::Values:
      set(L::IndexedValue, serves(L::IndexedValue));
      set(L::BareValue, serves(L::BareValue));
      break;
    case Lanes::ValuesToMasks:
      set(L::IndexedValue, serves(L::IndexedMask));
      set(L::BareValue, serves(L::BareMask));
      break;
    case Lanes::Masks:
      set(L::IndexedMask, serves(L::IndexedMask, ArgumentElement::Mask));
      set(L::BareMask, serves(L::BareMask, ArgumentElement::Mask));
      break;
    case Lanes::ValuesAndMasks:
      set(L::IndexedValue, serves(L::IndexedValue));
      set(L::BareValue, serves(L::BareValue));
      set(L::IndexedMask, serves(L::IndexedValue));
      set(L::BareMask, serves(L::BareValue));
      break;
    case Lanes::ValuesAndMasksKept:
      set(L::IndexedValue, serves(L::IndexedValue));
      set(L::BareValue, serves(L::BareValue));
      set(L::IndexedMask, serves(L::IndexedMask, ArgumentElement::Mask));
      set(L::BareMask, serves(L::BareMask, ArgumentElement::Mask));
      break;
    case Lanes::ToValues:
      for (L in : {L::IndexedValue, L::IndexedMask, L::IndexedUnit}) set(in, serves(L::IndexedValue));
      for (L in : {L::BareValue, L::BareMask}) set(in, serves(L::BareValue));
      break;
    case Lanes::Discard:
      set(L::IndexedValue, serves(L::BareValue));
      set(L::IndexedMask, serves(L::BareMask));
      break;
    case Lanes::DiscardValue:
      for (L in : {L::IndexedValue, L::IndexedMask, L::IndexedUnit}) set(in, serves(L::IndexedUnit));
      break;
    case Lanes::Inherit:
      for (L in : {L::IndexedValue, L::IndexedMask, L::IndexedUnit}) set(in, serves(L::IndexedValue));
      break;
    case Lanes::Same:
      for (L in : {L::IndexedValue, L::BareValue, L::IndexedMask, L::BareMask, L::IndexedUnit}) set(in, serves(in));
      break;
  }
  return r;
}

}  // namespace

OperationRow element_row(OperationId id) {
  for (const ElementSpec& row_def : kSpecs) {
    if (row_def.id != id) continue;
    OperationRow r{id, row_def.label, row_def.payload};
    r.argument_label = row_def.argument_label;
    r.second_label = row_def.second_label;
    r.target = row_def.target;
    r.flags = row_def.flags;
    if (row_def.payload == PayloadShape::Argument || row_def.payload == PayloadShape::TwoArguments)
      r.variant = VariantRule::ArgumentRoad;
    r.lanes = lanes_of(row_def.lanes);
    std::array<ApplyFn, 2> apply{};
    for (auto of : {&arithmetic_apply, &logic_apply, &unary_apply, &kind_test_apply, &discard_apply, &clip_apply, &cast_apply,
                &transition_apply, &on_error_apply})
      if (auto found = of(id); found[0]) apply = found;
    for (LaneRow& lane : r.lanes)
      if (lane.supported && apply[0]) lane.apply = apply;
    r.output_of_argument = row_def.lanes == Lanes::Inherit;
    if (id == Id::OnErrorDrop || id == Id::Errors) r.emission = Emission::Dropping;
    return r;
  }
  fault("registry selected an element operation without a table row");
}

}  // namespace rozodudo::query
