// Rows of the operations that build and print before their kernels exist:
// membership, indexing, strings, structure and traversal, attribute lookups.
// One table of data; the generic capture reads it like any other row.
#include "core/fault.hpp"
#include "query/operations/row_form.hpp"

namespace rozodudo::query {
namespace {

using Id = OperationId;
using Lanes = RowLanes;
using Arity_ = RowArity;

constexpr NodeFlags kTestArgument{1, 1, 0, 2};

// Fills the first four fields by position, so it depends on RowSpec declaring id, label, lanes and
// flags in that order. The remaining fields keep their defaults.
constexpr RowSpec unary(Id id, std::string_view label) { return {id, label, Lanes::Values, kFunctionFlags}; }
// The caller chooses the lanes because both kinds of row share this shape: Contains and Matches go
// from values to masks, while StripPrefix and StripSuffix stay on values.
constexpr RowSpec with_argument(Id id, std::string_view label, Lanes lanes, std::string_view child) {
  return {.id = id, .label = label, .lanes = lanes, .flags = kArgumentFlags, .payload = PayloadShape::Argument,
          .argument_label = child};
}
// The two argument labels are fixed here, so Replace and ReplaceAll differ in nothing but id and
// label.
constexpr RowSpec with_two(Id id, std::string_view label) {
  return {.id = id, .label = label, .lanes = Lanes::Values, .flags = kArgumentFlags, .payload = PayloadShape::TwoArguments,
          .argument_label = "old", .second_label = "new"};
}
// The width travels as a sized field beside the character argument. The field text carries its own
// leading space and equals sign, as the other field texts in the table do.
constexpr RowSpec padding(Id id, std::string_view label) {
  return {.id = id, .label = label, .lanes = Lanes::Values, .flags = kArgumentFlags, .payload = PayloadShape::SizedArgument,
          .argument_label = "character", .field = " width=", .variant = VariantRule::ArgumentRoad};
}
// An entity operation: its node type follows the receiver's entity domain.
constexpr RowSpec entity(Id id, std::string_view label, Lanes lanes, Arity_ arity = Arity_::Emitted,
                              Emission emission = Emission::Preserving, bool groups = false,
                              PayloadShape payload = PayloadShape::None, std::string_view field = {}) {
  // Every row built here takes the EntityDomain variant and the lane step flags; a row that needs
  // other flags has to replace them afterwards, as lookup does. Payload and field come last among
  // the parameters because few rows pass them.
  return {.id = id, .label = label, .lanes = lanes, .flags = kLaneStepFlags, .payload = payload, .field = field,
          .variant = VariantRule::EntityDomain, .emission = emission, .arity = arity, .groups = groups};
}
// Fixes `groups` to false and the payload to Direction, so a directed row cannot ask for groups.
// Arity and emission have no defaults here: Edges passes Unordered with Preserving, ViaEdges
// passes Emitted with the unordered expansion.
constexpr RowSpec directed(Id id, std::string_view label, Lanes lanes, Arity_ arity, Emission emission) {
  return entity(id, label, lanes, arity, emission, false, PayloadShape::Direction);
}
// A per-entity lookup: one answer per element, never a failure of its own.
constexpr RowSpec lookup(RowSpec s) {
  // Works on a copy and replaces the flags outright instead of adding to them, so nothing of the
  // flags set by entity remains. Lanes, arity, payload and variant pass through unchanged.
  s.flags = kTestFlags;
  return s;
}
// Both endpoint rows carry the same label, "Endpoint"; the role text in `parameter` is what tells
// source from target.
constexpr RowSpec endpoint(Id id, std::string_view role) {
  RowSpec s = lookup(entity(id, "Endpoint", Lanes::EntitiesToValues));
  s.parameter = role;
  return s;
}

constexpr Emission kUnorderedExpansion = Emission::ExpandingUnordered;

// The search in captured_row takes the first row with a matching id, so ids must be unique, while
// the order of rows carries no meaning. Rows written out in full are those no builder fits: Split
// has the shape of with_argument but also expands in order, and ParentIndex has the shape of unary
// but takes the test flags.
constexpr RowSpec kSpecs[] = {
    {.id = Id::IsIn, .label = "IsIn", .lanes = Lanes::Membership, .flags = kTestArgument, .payload = PayloadShape::Set,
     .argument_label = "argument"},
    {.id = Id::Index, .label = "Index", .lanes = Lanes::IndexedToValues, .flags = kTestFlags,
     .variant = VariantRule::ReferencedDomain, .groups = true},
    {.id = Id::Resolve, .label = "Resolve", .lanes = Lanes::Values, .flags = kFunctionFlags,
     .variant = VariantRule::EntityDomain, .groups = true},
    entity(Id::Select, "Select", Lanes::Select, Arity_::OfOutput, Emission::Preserving, true),
    {Id::ParentIndex, "ParentIndex", Lanes::Values, kTestFlags},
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
    {.id = Id::Slice, .label = "Slice", .lanes = Lanes::Values, .flags = kFunctionFlags, .payload = PayloadShape::Sizes,
     .field = " start=", .second_field = " end="},
    {.id = Id::Split, .label = "Split", .lanes = Lanes::Values, .flags = kArgumentFlags, .payload = PayloadShape::Argument,
     .argument_label = "delimiter", .emission = Emission::ExpandingOrdered},
    with_argument(Id::StartsWith, "StartsWith", Lanes::ValuesToMasks, "argument"),
    with_argument(Id::StripPrefix, "StripPrefix", Lanes::Values, "prefix"),
    with_argument(Id::StripSuffix, "StripSuffix", Lanes::Values, "suffix"),
    unary(Id::Trim, "Trim"),
    unary(Id::TrimEnd, "TrimEnd"),
    unary(Id::TrimStart, "TrimStart"),
    unary(Id::Uppercase, "Uppercase"),
    lookup(entity(Id::EdgeCount, "EdgeCount", Lanes::EntitiesToValues, Arity_::Emitted, Emission::Preserving, true)),
    lookup(entity(Id::NodeCount, "NodeCount", Lanes::EntitiesToValues, Arity_::Emitted, Emission::Preserving, true)),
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
    lookup(entity(Id::HasAttribute, "HasAttribute", Lanes::EntitiesToMasks, Arity_::Emitted, Emission::Preserving,
                  false, PayloadShape::AttributeName, " attribute=")),
    lookup(entity(Id::InGroup, "InGroup", Lanes::EntitiesToMasks, Arity_::Emitted, Emission::Preserving, false,
                  PayloadShape::GroupIndex, " group_index=")),
};

}  // namespace

// Builds a new row on each call: finds the spec by linear search, turns it into a row with row_of,
// then attaches the kernels. Changes made while attaching stay in that row and never reach the
// constant table.
OperationRow captured_row(OperationId id) {
  for (const RowSpec& s : kSpecs) {
    if (s.id != id) continue;
    OperationRow r = row_of(s);
    // Both attach calls run for every id found, not just for entity rows, so they must cope with
    // rows such as Trim or IsIn.
    attach_traversal_apply(r);
    attach_lookup_apply(r);
    // One membership kernel fills both slots of the pair, whereas string_apply supplies a pair of
    // its own.
    if (id == Id::IsIn) set_supported_apply(r, {membership_apply(), membership_apply()});
    // An empty first slot means string_apply has nothing for this id, and the row then keeps what
    // the earlier steps gave it.
    if (auto apply = string_apply(id); apply[0]) set_supported_apply(r, apply);
    return r;
  }
  // Reached when no spec has the id, so an operation routed here needs an entry in kSpecs. There
  // is no row to return at this point, and fault must not come back.
  fault("registry selected an operation without a table row");
}

}  // namespace rozodudo::query
