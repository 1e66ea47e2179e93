// Rows of the operations that build and print before their kernels exist:
// membership, indexing, strings, structure and traversal, attribute lookups.
// One table of data; the generic capture reads it like any other row.
#include "core/fault.hpp"
#include "query/operations/operation.hpp"

namespace rozodudo::query {
namespace {

using L = LaneKind;
using Id = OperationId;

// Which input lane kinds a row serves and the kind each gives.
enum class Lanes : std::uint8_t {
  Values,            // indexed and bare values to their own kind
  ValuesToMasks,     // indexed and bare values to masks
  Membership,        // values and masks to masks
  EntitiesToUnits,   // entity lanes (units) and reference lanes (values) to entity units
  EntitiesToValues,  // entity and reference lanes to indexed values
  EntitiesToMasks,   // entity and reference lanes to indexed masks
  Select,            // indexed and bare references to entity units
  IndexedToValues,   // index of units and of references
};

enum class Arity_ : std::uint8_t { Emitted, Unordered, OfOutput };

struct CapturedSpec {
  Id id;
  std::string_view label;
  Lanes lanes;
  NodeFlags flags;
  PayloadShape payload = PayloadShape::None;
  std::string_view field = {};
  std::string_view second_field = {};
  std::string_view argument_label = {};
  std::string_view second_label = {};
  VariantRule variant = VariantRule::None;
  Emission emission = Emission::Preserving;
  Arity_ arity = Arity_::Emitted;
  bool groups = false;
  std::string_view parameter = {};
};

constexpr NodeFlags kArgument{0, 0, 0, 2};
constexpr NodeFlags kUnary{0, 1, 0, 1};
constexpr NodeFlags kLane{0, 0, 0, 1};
constexpr NodeFlags kTest{1, 1, 0, 1};
constexpr NodeFlags kTestArgument{1, 1, 0, 2};

constexpr CapturedSpec unary(Id id, std::string_view label) { return {id, label, Lanes::Values, kUnary}; }
constexpr CapturedSpec with_argument(Id id, std::string_view label, Lanes lanes, std::string_view child) {
  return {id, label, lanes, kArgument, PayloadShape::Argument, {}, {}, child, {}, VariantRule::ArgumentRoad};
}
constexpr CapturedSpec with_two(Id id, std::string_view label) {
  return {id, label, Lanes::Values, kArgument, PayloadShape::TwoArguments, {}, {}, "old", "new", VariantRule::ArgumentRoad};
}
constexpr CapturedSpec padding(Id id, std::string_view label) {
  return {id, label, Lanes::Values, kArgument, PayloadShape::SizedArgument, " width=", {}, "character", {},
          VariantRule::ArgumentRoad};
}
// An entity operation: its node type follows the receiver's entity domain.
constexpr CapturedSpec entity(Id id, std::string_view label, Lanes lanes, Arity_ arity = Arity_::Emitted,
                              Emission emission = Emission::Preserving, bool groups = false,
                              PayloadShape payload = PayloadShape::None, std::string_view field = {}) {
  return {id, label, lanes, kLane, payload, field, {}, {}, {}, VariantRule::EntityDomain, emission, arity, groups};
}
constexpr CapturedSpec directed(Id id, std::string_view label, Lanes lanes, Arity_ arity, Emission emission) {
  return entity(id, label, lanes, arity, emission, false, PayloadShape::Direction);
}
constexpr CapturedSpec endpoint(Id id, std::string_view role) {
  CapturedSpec s = entity(id, "Endpoint", Lanes::EntitiesToValues);
  s.parameter = role;
  return s;
}

constexpr Emission kUnorderedExpansion = Emission::ExpandingUnordered;

constexpr CapturedSpec kSpecs[] = {
    {Id::IsIn, "IsIn", Lanes::Membership, kTestArgument, PayloadShape::Set, {}, {}, "argument"},
    {Id::Index, "Index", Lanes::IndexedToValues, kLane, PayloadShape::None, {}, {}, {}, {},
     VariantRule::ReferencedDomain, Emission::Preserving, Arity_::Emitted, true},
    {Id::Resolve, "Resolve", Lanes::Values, kUnary, PayloadShape::None, {}, {}, {}, {}, VariantRule::EntityDomain,
     Emission::Preserving, Arity_::Emitted, true},
    entity(Id::Select, "Select", Lanes::Select, Arity_::OfOutput, Emission::Preserving, true),
    {Id::ParentIndex, "ParentIndex", Lanes::Values, kTest},
    unary(Id::ChildIndex, "ChildIndex"),
    with_argument(Id::Contains, "Contains", Lanes::ValuesToMasks, "argument"),
    with_argument(Id::EndsWith, "EndsWith", Lanes::ValuesToMasks, "argument"),
    unary(Id::Length, "Length"),
    unary(Id::Lowercase, "Lowercase"),
    with_argument(Id::Matches, "Matches", Lanes::ValuesToMasks, "pattern"),
    padding(Id::PadEnd, "PadEnd"),
    padding(Id::PadStart, "PadStart"),
    with_two(Id::Replace, "Replace"),
    with_two(Id::ReplaceAll, "ReplaceAll"),
    unary(Id::Reverse, "Reverse"),
    {Id::Slice, "Slice", Lanes::Values, kUnary, PayloadShape::Sizes, " start=", " end="},
    {Id::Split, "Split", Lanes::Values, kArgument, PayloadShape::Argument, {}, {}, "delimiter", {},
     VariantRule::ArgumentRoad, Emission::ExpandingOrdered},
    with_argument(Id::StartsWith, "StartsWith", Lanes::ValuesToMasks, "argument"),
    with_argument(Id::StripPrefix, "StripPrefix", Lanes::Values, "prefix"),
    with_argument(Id::StripSuffix, "StripSuffix", Lanes::Values, "suffix"),
    unary(Id::Trim, "Trim"),
    unary(Id::TrimEnd, "TrimEnd"),
    unary(Id::TrimStart, "TrimStart"),
    unary(Id::Uppercase, "Uppercase"),
    entity(Id::EdgeCount, "EdgeCount", Lanes::EntitiesToValues, Arity_::Emitted, Emission::Preserving, true),
    entity(Id::NodeCount, "NodeCount", Lanes::EntitiesToValues, Arity_::Emitted, Emission::Preserving, true),
    entity(Id::Groups, "Groups", Lanes::EntitiesToUnits, Arity_::Unordered),
    entity(Id::MemberEdges, "MemberEdges", Lanes::EntitiesToUnits, Arity_::Unordered, Emission::Preserving, true),
    entity(Id::ViaGroups, "ViaGroups", Lanes::EntitiesToValues, Arity_::Emitted, kUnorderedExpansion),
    entity(Id::ViaMemberEdges, "ViaMemberEdges", Lanes::EntitiesToValues, Arity_::Emitted, kUnorderedExpansion, true),
    directed(Id::Edges, "Edges", Lanes::EntitiesToUnits, Arity_::Unordered, Emission::Preserving),
    directed(Id::Neighbors, "Neighbors", Lanes::EntitiesToUnits, Arity_::Unordered, Emission::Preserving),
    entity(Id::Nodes, "Nodes", Lanes::EntitiesToUnits, Arity_::Unordered, Emission::Preserving, true),
    directed(Id::ViaEdges, "ViaEdges", Lanes::EntitiesToValues, Arity_::Emitted, kUnorderedExpansion),
    directed(Id::ViaNeighbors, "ViaNeighbors", Lanes::EntitiesToValues, Arity_::Emitted, kUnorderedExpansion),
    // Of edges an ordered expansion (source, then target), of groups an unordered one.
    entity(Id::ViaNodes, "ViaNodes", Lanes::EntitiesToValues, Arity_::OfOutput, Emission::Preserving, true),
    endpoint(Id::SourceEndpoint, " role=source"),
    endpoint(Id::TargetEndpoint, " role=target"),
    entity(Id::Attributes, "Attributes", Lanes::EntitiesToValues, Arity_::Emitted, kUnorderedExpansion),
    entity(Id::HasAttribute, "HasAttribute", Lanes::EntitiesToMasks, Arity_::Emitted, Emission::Preserving, false,
           PayloadShape::AttributeName, " attribute="),
    entity(Id::InGroup, "InGroup", Lanes::EntitiesToMasks, Arity_::Emitted, Emission::Preserving, false,
           PayloadShape::GroupIndex, " group_index="),
};

constexpr LaneRow serves(L out) { return LaneRow{true, out, ArgumentElement::Value, {}}; }

std::array<LaneRow, kLaneKindCount> lanes_of(Lanes lanes) {
  std::array<LaneRow, kLaneKindCount> r{};
  auto set = [&](L in, L out) { r[static_cast<int>(in)] = serves(out); };
  switch (lanes) {
    case Lanes::Values:
      set(L::IndexedValue, L::IndexedValue);
      set(L::BareValue, L::BareValue);
      break;
    case Lanes::ValuesToMasks:
      set(L::IndexedValue, L::IndexedMask);
      set(L::BareValue, L::BareMask);
      break;
    case Lanes::Membership:
      set(L::IndexedValue, L::IndexedMask);
      set(L::BareValue, L::BareMask);
      set(L::IndexedMask, L::IndexedMask);
      set(L::BareMask, L::BareMask);
      r[static_cast<int>(L::IndexedMask)].argument_element = ArgumentElement::Mask;
      r[static_cast<int>(L::BareMask)].argument_element = ArgumentElement::Mask;
      break;
    case Lanes::EntitiesToUnits:
    case Lanes::EntitiesToValues:
    case Lanes::EntitiesToMasks: {
      const L out = lanes == Lanes::EntitiesToUnits   ? L::IndexedUnit
                    : lanes == Lanes::EntitiesToValues ? L::IndexedValue
                                                       : L::IndexedMask;
      set(L::IndexedUnit, out);
      set(L::IndexedValue, out);
      break;
    }
    case Lanes::Select:
      set(L::IndexedValue, L::IndexedUnit);
      set(L::BareValue, L::IndexedUnit);
      break;
    case Lanes::IndexedToValues:
      set(L::IndexedUnit, L::IndexedValue);
      set(L::IndexedValue, L::IndexedValue);
      break;
  }
  return r;
}

}  // namespace

OperationRow captured_row(OperationId id) {
  for (const CapturedSpec& s : kSpecs) {
    if (s.id != id) continue;
    OperationRow r{id, s.label, s.payload, s.field};
    r.second_field = s.second_field;
    r.argument_label = s.argument_label;
    r.second_label = s.second_label;
    r.parameter = s.parameter;
    r.variant = s.variant;
    r.emission = s.emission;
    r.flags = s.flags;
    r.lanes = lanes_of(s.lanes);
    r.groups = s.groups;
    if (s.arity == Arity_::Unordered) r.fixed_arity = Arity::Unordered;
    r.arity_of_output = s.arity == Arity_::OfOutput;
    return r;
  }
  fault("registry selected an operation without a table row");
}

}  // namespace rozodudo::query
