#pragma once
// Arguments as the Python layer hands them over, and their descriptions for the
// registry. A DynArgument is a literal, a literal list, an expression or series
// source, or a source with a missing-value policy (drop, or replace by a
// literal, a source or another argument).
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "query/dynamic/expression.hpp"
#include "query/registry/descriptor.hpp"

namespace rozodudo::query {

class BoundSeries;

// An expression evaluated with the expression it is passed to, or a series that
// keeps its own record.
using ArgumentSource = std::variant<DynExpressionHandle, std::shared_ptr<const BoundSeries>>;

// The expression handle behind a source (a series' expression as built).
const DynExpressionHandle& source_handle(const ArgumentSource& source);

struct DynArgument;
using DynArgumentRef = std::shared_ptr<const DynArgument>;

struct DynArgument {
  enum class Kind : std::uint8_t {
    LiteralValue = 0,
    LiteralValues = 1,
    LiteralMasks = 2,
    LiteralMask = 3,
    Source = 4,
    DropMissing = 5,
    ReplaceMissing = 6,
  };
  // The replacement of ReplaceMissing.
  using Replacement = std::variant<DynValueOwned, bool, ArgumentSource, DynArgumentRef>;

  Kind kind = Kind::LiteralValue;
  DynValueOwned value;                 // LiteralValue
  std::vector<DynValueOwned> values;   // LiteralValues
  std::vector<bool> masks;             // LiteralMasks
  bool mask = false;                   // LiteralMask
  std::optional<ArgumentSource> source;
  std::optional<Replacement> replacement;
  // Levels as the converted argument counts them; the factories refuse an
  // argument past the expression depth limit (NestingTooDeep).
  std::uint32_t depth = 1;

  static DynArgumentRef literal_value(DynValueOwned value);
  static DynArgumentRef literal_values(std::vector<DynValueOwned> values);
  static DynArgumentRef literal_masks(std::vector<bool> masks);
  static DynArgumentRef literal_mask(bool mask);
  static DynArgumentRef from_source(ArgumentSource source);
  static DynArgumentRef drop_missing(ArgumentSource source);
  static DynArgumentRef replace_missing(ArgumentSource source, Replacement replacement);
};

// Call arguments besides value arguments.
struct CastTargetArg {
  std::uint8_t code;
};
struct ValueTargetArg {
  std::uint8_t code;
};
struct AttributeNameArg {
  AttributeName name;
};
struct GroupIndexArg {
  GroupIndex index;
};
struct EdgeDirectionArg {
  std::uint8_t direction;
};
struct PositionArg {
  std::uint64_t value;
};

using CallArgument = std::variant<DynArgumentRef, ArgumentSource, CastTargetArg, ValueTargetArg, AttributeNameArg,
                                  GroupIndexArg, EdgeDirectionArg, PositionArg>;

ValueArgumentDescriptor describe_argument(const DynArgument& argument);
ArgumentDescriptor describe_call_argument(const CallArgument& argument);

// The road: true exactly for DropMissing at the end of a chain of replacements
// that are themselves arguments.
bool argument_drops_missing(const DynArgument& argument);
// Whether the argument's values are masks.
bool expression_handle_shape(const DynArgument& argument);

}  // namespace rozodudo::query
