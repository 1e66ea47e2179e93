// The element operations' rows as one table of data: label, payload, flags and
// the lane kinds each serves. Arithmetic and logic take their apply functions
// from their kernels; the rest carry none yet, so their nodes build, compare and
// print, and evaluating one stops as an internal fault.
#include "core/fault.hpp"
#include "query/operations/row_form.hpp"
#include "query/registry/domains.hpp"

namespace rozodudo::query {
namespace {

using Id = OperationId;
using Lanes = RowLanes;
using ElementSpec = RowSpec;

// The view borrows the registry's name without copying it. Being constexpr, it lets the table
// below be built at compile time.
constexpr std::string_view full(Domain d) { return domain(d).name; }

// For operations with one argument. `child` is the label that argument goes by: "argument" for
// arithmetic, "other" for logic, "replacement" for OnErrorReplace.
constexpr ElementSpec binary(Id id, std::string_view label, Lanes lanes, std::string_view child) {
  return {id, label, lanes, kArgumentFlags, PayloadShape::Argument, child};
}
constexpr ElementSpec unary(Id id, std::string_view label) { return {id, label, Lanes::Values, kFunctionFlags}; }
// Values in, masks out. Not answers masks from masks, so it is spelled out in the table instead of
// going through here.
constexpr ElementSpec test(Id id, std::string_view label) { return {id, label, Lanes::ValuesToMasks, kTestFlags}; }
// Every cast has the label "Cast", and only `target` tells them apart: CastInt gives "Cast" with
// target "Int". The two empty braces skip the child labels, which a cast without payload doesn't
// have.
constexpr ElementSpec cast(Id id, std::string_view target) {
  return {id, "Cast", Lanes::Values, kFunctionFlags, PayloadShape::None, {}, {}, target};
}
// As with casts, the target domain's name is what distinguishes one transition from another under
// the shared label. `lanes` is passed only where a transition serves something other than plain
// value lanes.
constexpr ElementSpec transition(Id id, Domain target, Lanes lanes = Lanes::Values) {
  return {id, "Transition", lanes, kFunctionFlags, PayloadShape::None, {}, {}, full(target)};
}

// Rows are found by id, so their order is free, but an id listed twice would only ever yield its
// first row. Labels need not match the id: OnErrorDrop is labelled "Drop" and OnErrorReplace
// "Replace".
constexpr ElementSpec kSpecs[] = {
    binary(Id::Add, "Add", Lanes::Values, "argument"),
    binary(Id::Subtract, "Subtract", Lanes::Values, "argument"),
    binary(Id::Multiply, "Multiply", Lanes::Values, "argument"),
    binary(Id::Divide, "Divide", Lanes::Values, "argument"),
    binary(Id::Modulo, "Modulo", Lanes::Values, "argument"),
    binary(Id::Power, "Power", Lanes::Values, "argument"),
    unary(Id::Absolute, "Absolute"),
    unary(Id::Ceil, "Ceil"),
    {Id::Clip, "Clip", Lanes::Values, kArgumentFlags, PayloadShape::TwoArguments, "lower", "upper"},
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
    {Id::Not, "Not", Lanes::Masks, kTestFlags},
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
    {Id::DiscardIndex, "DiscardIndex", Lanes::Discard, kTestFlags},
    {Id::DiscardValue, "DiscardValue", Lanes::DiscardValue, kTestFlags},
    {Id::OnErrorDrop, "Drop", Lanes::Same, kLaneStepFlags},
    binary(Id::OnErrorReplace, "Replace", Lanes::ValuesAndMasksKept, "replacement"),
    {Id::Errors, "Errors", Lanes::ToValues, kLaneStepFlags},
    {Id::ErrorKind, "ErrorKind", Lanes::Values, kTestFlags},
    {Id::ErrorKindName, "ErrorKindName", Lanes::Values, kTestFlags},
    {Id::Inherit, "Inherit", Lanes::Inherit, kArgumentFlags, PayloadShape::Argument, "values"},
};

}  // namespace

OperationRow element_row(OperationId id) {
  for (const ElementSpec& row_def : kSpecs) {
    if (row_def.id != id) continue;
    OperationRow r = row_of(row_def);
    // Two entries, for the preserving and the dropping road in that order; OnErrorReplace, for
    // example, fills them with bind_replace<false> and bind_replace<true>. They start null, which
    // means no kernel was found.
    std::array<ApplyFn, 2> apply{};
    // Each family is asked in turn and signals an id that isn't its own by a null first entry. The
    // loop doesn't stop at a match, so if two families answered for one id, the later in this list
    // would win.
    for (auto of : {&arithmetic_apply, &logic_apply, &unary_apply, &kind_test_apply, &discard_apply, &clip_apply, &cast_apply,
                &transition_apply, &on_error_apply})
      if (auto found = of(id); found[0]) apply = found;
    if (apply[0]) set_supported_apply(r, apply);
    // These two remove elements whichever road is taken, so both of their apply entries are the
    // same function. With three elements and a failure at position 1, Drop keeps 0 and 2, while
    // Errors keeps only 1.
    if (id == Id::OnErrorDrop || id == Id::Errors) r.emission = Emission::Dropping;
    attach_inherit_apply(r);
    return r;
  }
  // Reached by ids whose rows are built elsewhere, such as GreaterThan (comparison_row) or
  // OnErrorRaiseWhen (on_error_raise_row), so the caller must pick the right function first.
  fault("registry selected an element operation without a table row");
}

}  // namespace rozodudo::query
