#pragma once
// The data form of an operation row: what a table line says, and the one place
// that turns it into an `OperationRow` (lanes served, fields, variant rule).
#include "query/operations/operation.hpp"

namespace rozodudo::query {

// Which input lane kinds a row serves and the kind each gives.
enum class RowLanes : std::uint8_t {
  Values,            // values to values
  ValuesToMasks,     // values to masks (kind tests, casts of masks never)
  Masks,             // masks to masks (logic)
  ValuesAndMasks,    // values to values, masks to values (transitions admitting masks)
  ValuesAndMasksKept,  // values to values, masks to masks
  ToValues,          // values, masks and units to values
  Discard,           // indexed values and masks to bare
  DiscardValue,      // every indexed kind to units
  Inherit,           // every indexed kind; the output follows the argument
  Same,              // values, masks and units to their own kind
  Membership,        // values and masks to masks, the argument in the receiver's corner
  EntitiesToUnits,   // entity lanes (units) and reference lanes (values) to entity units
  EntitiesToValues,  // entity and reference lanes to indexed values
  EntitiesToMasks,   // entity and reference lanes to indexed masks
  Select,            // indexed and bare references to entity units
  IndexedToValues,   // indexed units and values to indexed values
};

// How the output arity is found: from the emission, always unordered, or the
// resolved descriptor's (one row, kernels of different fixed arities).
enum class RowArity : std::uint8_t { Emitted, Unordered, OfOutput };

struct RowSpec {
  OperationId id;
  std::string_view label;
  RowLanes lanes;
  NodeFlags flags;
  PayloadShape payload = PayloadShape::None;
  std::string_view argument_label = {};
  std::string_view second_label = {};
  std::string_view target = {};
  std::string_view field = {};
  std::string_view second_field = {};
  std::string_view parameter = {};
  // None: the argument's road when the row holds arguments.
  VariantRule variant = VariantRule::None;
  Emission emission = Emission::Preserving;
  RowArity arity = RowArity::Emitted;
  bool groups = false;
};

// The node flags rows share: an argument holder, a value function, a test or
// lookup with no failure of its own, a lane step.
inline constexpr NodeFlags kArgumentFlags{0, 0, 0, 2};
inline constexpr NodeFlags kFunctionFlags{0, 1, 0, 1};
inline constexpr NodeFlags kTestFlags{1, 1, 0, 1};
inline constexpr NodeFlags kLaneStepFlags{0, 0, 0, 1};

// The row without apply functions.
OperationRow row_of(const RowSpec& row_def);

}  // namespace rozodudo::query
