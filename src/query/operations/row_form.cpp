/*
 * Expands the compact form of an operation row into the full row. The lane form becomes a table
 * indexed by input lane kind, and the remaining fields are copied or derived from the form. Apply
 * functions stay null here: they are attached afterwards, and the setters that do so skip lanes
 * not marked as supported, so the table built here decides which lanes can be evaluated.
 */
#include "query/operations/row_form.hpp"

namespace rozodudo::query {
namespace {

using L = LaneKind;

// The empty braces leave both apply pointers null.
constexpr LaneRow serves(L out, ArgumentElement element = ArgumentElement::Value) { return LaneRow{true, out, element, {}}; }

// Kinds a case does not set keep `supported` false. For Discard, a BareValue input stays
// unsupported while IndexedValue gives BareValue.
std::array<LaneRow, kLaneKindCount> lanes_of(RowLanes lanes) {
  using Lanes = RowLanes;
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
    // Mask inputs give values here, and their argument is still taken as a value, unlike in
    // ValuesAndMasksKept.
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
    // IndexedValue is only the table's entry: `output_of_argument`, set in row_of, marks that the
    // argument decides the output.
    case Lanes::Inherit:
      for (L in : {L::IndexedValue, L::IndexedMask, L::IndexedUnit}) set(in, serves(L::IndexedValue));
      break;
    case Lanes::Same:
      for (L in : {L::IndexedValue, L::BareValue, L::IndexedMask, L::BareMask, L::IndexedUnit}) set(in, serves(in));
      break;
    case Lanes::Membership:
      for (auto [in, out] : {std::pair{L::IndexedValue, L::IndexedMask}, std::pair{L::BareValue, L::BareMask}})
        set(in, serves(out));
      set(L::IndexedMask, serves(L::IndexedMask, ArgumentElement::Mask));
      set(L::BareMask, serves(L::BareMask, ArgumentElement::Mask));
      break;
    case Lanes::EntitiesToUnits:
    case Lanes::EntitiesToValues:
    case Lanes::EntitiesToMasks: {
      const L out = lanes == Lanes::EntitiesToUnits   ? L::IndexedUnit
                    : lanes == Lanes::EntitiesToValues ? L::IndexedValue
                                                       : L::IndexedMask;
      for (L in : {L::IndexedUnit, L::IndexedValue}) set(in, serves(out));
      break;
    }
    case Lanes::Select:
      for (L in : {L::IndexedValue, L::BareValue}) set(in, serves(L::IndexedUnit));
      break;
    case Lanes::IndexedToValues:
      for (L in : {L::IndexedUnit, L::IndexedValue}) set(in, serves(L::IndexedValue));
      break;
  }
  return r;
}

}  // namespace

OperationRow row_of(const RowSpec& s) {
  // Positional initialisation: these four must match the order of the first members of
  // OperationRow. A swap of `label` and `field` would still compile, both being string views.
  OperationRow r{s.id, s.label, s.payload, s.field};
  r.second_field = s.second_field;
  r.argument_label = s.argument_label;
  r.second_label = s.second_label;
  r.target = s.target;
  r.parameter = s.parameter;
  r.flags = s.flags;
  r.variant = s.variant;
  // An explicit variant wins. A row with an Argument payload and no variant gets ArgumentRoad,
  // while SizedArgument and Set rows stay at None.
  if (r.variant == VariantRule::None && (s.payload == PayloadShape::Argument || s.payload == PayloadShape::TwoArguments))
    r.variant = VariantRule::ArgumentRoad;
  r.emission = s.emission;
  r.lanes = lanes_of(s.lanes);
  r.output_of_argument = s.lanes == RowLanes::Inherit;
  r.groups = s.groups;
  // Left empty otherwise, so that the emission, or the resolved descriptor for OfOutput, gives the
  // arity.
  if (s.arity == RowArity::Unordered) r.fixed_arity = Arity::Unordered;
  r.arity_of_output = s.arity == RowArity::OfOutput;
  return r;
}

}  // namespace rozodudo::query
