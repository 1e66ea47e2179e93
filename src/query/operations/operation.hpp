#pragma once
// The operation table: one row per operation, shared by the registry (which
// names the row in its kernels), capture (payload, variant bits, output lane),
// evaluation (the binder of each input lane kind), explain (label and field
// texts) and identity (flags, payload comparison). A new operation is a row and
// its element function, never a new dispatch path.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "query/dynamic/binder.hpp"
#include "query/dynamic/erased_argument.hpp"
#include "query/dynamic/evaluated_argument.hpp"
#include "query/element/emission.hpp"
#include "query/expressions/node.hpp"

namespace rozodudo::query {

enum class OperationId : std::uint16_t {
  Attribute = 1,
  Filter = 2,
  GreaterThan = 3,
  GreaterThanOrEqualTo = 4,
  LessThan = 5,
  LessThanOrEqualTo = 6,
  EqualTo = 7,
  NotEqualTo = 8,
  // Element operations captured and printed; their kernels come later.
  Add, Subtract, Multiply, Divide, Modulo, Power,
  Absolute, Ceil, Clip, CubeRoot, Exponential, Floor, Logarithm, Negate, Round, Sign, SquareRoot,
  IsBool, IsDateTime, IsDuration, IsFloat, IsInt, IsNull, IsString,
  And, ExclusiveOr, Not, Or,
  // One row per target, in catalogue order: the target is part of the node type.
  CastBool, CastDateTime, CastDuration, CastFloat, CastInt, CastString,
  TransitionAttributeName, TransitionAttributeNameIndex, TransitionBoolIndex, TransitionFailureKindIndex,
  TransitionFailureKind, TransitionGroupIndex, TransitionMask, TransitionNodeIndex, TransitionPositionalIndex,
  TransitionScalar, TransitionValueIndex,
  DiscardIndex, DiscardValue, OnErrorDrop, OnErrorRaise, OnErrorRaiseWhen, OnErrorReplace, Errors, ErrorKind,
  ErrorKindName, Enumerate, Inherit,
  // Lane operations: aggregations and positions run as stages over whole lanes.
  Count, Sum, Product, Maximum, Minimum, Mean, Variance, StandardDeviation, All, Any, Random,
  First, Last, Take, ReverseOrder, Shuffle, Unorder,
  // Captured and printed; their stages come with ordering and uniqueness.
  Median, Mode, UniqueCount, IsDuplicated, DropDuplicates, Unique, Sort, SortBy,
  // Captured and printed; their kernels come later.
  IsIn, Index, Resolve, Select, ParentIndex, ChildIndex,
  Contains, EndsWith, Length, Lowercase, Matches, PadEnd, PadStart, Replace, ReplaceAll, Reverse, Slice, Split,
  StartsWith, StripPrefix, StripSuffix, Trim, TrimEnd, TrimStart, Uppercase,
  EdgeCount, NodeCount, Groups, MemberEdges, ViaGroups, ViaMemberEdges, Edges, Neighbors, Nodes, ViaEdges,
  ViaNeighbors, ViaNodes, SourceEndpoint, TargetEndpoint, Attributes, HasAttribute, InGroup,
};

// What a node's identity says it is: its node-type key read back, the
// operation named. Only an operation node's `operation` is a table operation.
struct NodeKind {
  NodeFamily family;
  OperationId operation;
  std::uint8_t variant;
  LaneKind lane;
  Arity arity;
};
inline NodeKind node_kind(const ErasedNode& node) {
  const std::uint64_t key = node.type_id().lo;
  return {static_cast<NodeFamily>((key >> 48) & 0xFF), static_cast<OperationId>((key >> 24) & 0xFFFF),
          static_cast<std::uint8_t>((key >> 16) & 0xFF), static_cast<LaneKind>((key >> 8) & 0xFF),
          static_cast<Arity>(key & 0xFF)};
}
// The table operation of an operation node, or none for other nodes.
inline std::optional<OperationId> table_operation(const ErasedNode& node) {
  const NodeKind kind = node_kind(node);
  if (kind.family != NodeFamily::OperationContext) return std::nullopt;
  return kind.operation;
}
// The operand an operation node applies to, or none.
inline const ErasedNode* operand_of(const ErasedNode& node) {
  const NodeRef* context = node.context_operand();
  return context ? context->get() : nullptr;
}
// Whether a node is a bare selector of nodes or edges (not of groups).
inline bool is_entity_selector(const ErasedNode& node) {
  const NodeFamily family = node_kind(node).family;
  return family == NodeFamily::EntityRoot || family == NodeFamily::AllNodes || family == NodeFamily::AllEdges;
}

// The kind a kind test (`is_int()`, `is_null()`, ...) tests for; none for
// another operation.
inline std::optional<ValueKind> tested_kind(OperationId id) {
  switch (id) {
    case OperationId::IsString: return ValueKind::String;
    case OperationId::IsInt: return ValueKind::Int;
    case OperationId::IsFloat: return ValueKind::Float;
    case OperationId::IsBool: return ValueKind::Bool;
    case OperationId::IsDateTime: return ValueKind::DateTime;
    case OperationId::IsDuration: return ValueKind::Duration;
    case OperationId::IsNull: return ValueKind::Null;
    default: return std::nullopt;
  }
}
inline constexpr int kOperationCount = static_cast<int>(OperationId::InGroup);

// What the node holds besides its context.
// Direction holds an edge direction in `count`; Sizes two sizes (`count`,
// `size`); SizedArgument a size and an argument; Set a membership set.
enum class PayloadShape : std::uint8_t {
  None, AttributeName, GroupIndex, Argument, TwoArguments, Count, Direction, Sizes, SizedArgument, Set
};

// What the node type's variant bits say: the argument's road (0 preserving,
// 1 dropping; one bit per argument) or the entity domain of the receiver
// (0 nodes, 1 edges, 2 groups).
// ReferencedDomain: the entity domain when the values refer to entities, else 0.
enum class VariantRule : std::uint8_t { None, ArgumentRoad, EntityDomain, ReferencedDomain };

// The input arities the registry routes to the operation (checked at capture).
enum class InputArity : std::uint8_t { Any, Multiple, Ordered };

struct OperationPayload {
  Identifier identifier;  // AttributeName, GroupIndex
  ArgumentRef argument;   // Argument, TwoArguments
  ArgumentRef second;     // TwoArguments
  std::uint64_t count = 0;  // Count, Direction, the first of Sizes, SizedArgument
  std::uint64_t size = 0;   // the second of Sizes
};

// A filter's mask that tests the kind of the filtered lane's own values
// (`x.filter(x.is_null().not_())`, x one expression): each batch answers it
// from its own column, and no mask lane is read beside it.
struct OwnKindTest {
  ValueKind kind = ValueKind::Null;
  bool negated = false;
};

struct EvaluatedOperands {
  EvaluatedValueArgument value;
  EvaluatedMaskArgument mask;
  EvaluatedValueArgument second;  // the upper bound of clip
  MembershipSetRef set;           // the set of a membership test
  std::optional<OwnKindTest> own_kind_test;  // a filter's, in place of `mask`
};

// Attaches the operation to the evaluated input lane (a binder or a stage).
using ApplyFn = EvalResult (*)(const EvalContext& context, const OperationPayload& payload, DynLane input,
                               const EvaluatedOperands& operands);

struct LaneRow {
  bool supported = false;
  LaneKind output = LaneKind::IndexedValue;
  // The corner the argument is converted in on this lane kind (equality takes
  // values on value lanes and masks on mask lanes).
  ArgumentElement argument_element = ArgumentElement::Value;
  std::array<ApplyFn, 2> apply{};  // by variant bit
  // Entity rows over groups (variant 2), where they differ from edges.
  ApplyFn groups_apply = nullptr;
};

struct OperationRow {
  OperationId id;
  std::string_view label;           // plan label, and the operation name in failures
  PayloadShape payload = PayloadShape::None;
  std::string_view field;           // text before the identifier or first size in plans: " attribute="
  std::string_view argument_label;  // label of the argument child: "mask", "argument"
  std::string_view second_label;    // label of the second argument child: "upper"
  std::string_view second_field;    // text before the second size: " end="
  std::string_view target;          // printed after " target=" (casts, transitions)
  std::string_view parameter;       // a fixed parameter printed as is: " role=source"
  VariantRule variant = VariantRule::None;
  Emission emission = Emission::Preserving;  // Dropping: at most one output per element, always
  NodeFlags flags{};
  std::array<LaneRow, kLaneKindCount> lanes{};
  // The output lane follows the argument: masks give indexed masks (inherit).
  bool output_of_argument = false;
  // The argument's corner follows its expression: a mask expression is taken
  // as masks (sort_by keys), and marks the node type.
  bool corner_of_argument = false;
  std::optional<Arity> fixed_arity;  // the output arity, else the emission's
  InputArity input_arity = InputArity::Any;
  // The output arity is the resolved descriptor's (one row, several kernels with fixed arities).
  bool arity_of_output = false;
  // Whether the group domain has a node type (EntityDomain variants).
  bool groups = false;
};

// Sets the apply functions of one lane kind, if the row serves it: by variant
// (nodes; edges), and apart for groups where they differ from edges.
template <LaneKind K>
void set_lane_apply(OperationRow& r, std::array<ApplyFn, 2> apply, ApplyFn groups = nullptr) {
  LaneRow& lane = r.lanes[static_cast<int>(K)];
  if (!lane.supported) return;
  lane.apply = apply;
  lane.groups_apply = groups;
}

// Sets the same apply functions on every lane kind the row serves.
inline void set_supported_apply(OperationRow& r, std::array<ApplyFn, 2> apply) {
  for (LaneRow& lane : r.lanes)
    if (lane.supported) lane.apply = apply;
}

const OperationRow& operation_row(OperationId id);

// What an operation node holds, by the row's payload shape, over `context`:
// sizes, then a direction, an identifier, then the arguments (a membership set
// is the argument that holds it).
IdentityParts operation_parts(const OperationRow& row, const OperationPayload& payload, const ErasedNode& context);

// An apply function from an element-function maker: the maker builds the
// function once per evaluation, the binder attaches it to the lane.
template <LaneKind In, LaneKind Out, bool Filtering, auto Make>
EvalResult bind_made(const EvalContext& context, const OperationPayload& payload, DynLane input,
                     const EvaluatedOperands& operands) {
  return bind_element_operation<In, Out, Filtering>(std::move(input), Make(context, payload, operands));
}

// The rows, each next to its element functions.
OperationRow attribute_row();
OperationRow filter_row();
OperationRow comparison_row(OperationId id);
// Rows of the element operations; those without apply functions yet are
// captured and printed, and evaluating their nodes is an internal fault.
OperationRow element_row(OperationId id);
// The apply functions (by variant bit) of arithmetic and mask logic; empty for
// other operations.
std::array<ApplyFn, 2> arithmetic_apply(OperationId id);
std::array<ApplyFn, 2> logic_apply(OperationId id);
// The apply functions of the numeric functions, kind tests, discards, clip, casts
// and transitions.
std::array<ApplyFn, 2> unary_apply(OperationId id);
std::array<ApplyFn, 2> kind_test_apply(OperationId id);
std::array<ApplyFn, 2> discard_apply(OperationId id);
std::array<ApplyFn, 2> clip_apply(OperationId id);
std::array<ApplyFn, 2> cast_apply(OperationId id);
std::array<ApplyFn, 2> transition_apply(OperationId id);
std::array<ApplyFn, 2> on_error_apply(OperationId id);
// The apply functions of the string operations.
std::array<ApplyFn, 2> string_apply(OperationId id);
// Rows of the lane operations (aggregations, positions, enumerate), whose
// stages take whole lanes; and those captured before their stages exist.
OperationRow aggregation_row(OperationId id);
OperationRow position_row(OperationId id);
// The rows of on_error_raise and on_error_raise_when, stages over whole lanes of any arity.
OperationRow on_error_raise_row(OperationId id);
// Rows of membership, indexing, string and entity operations: captured and
// printed; evaluating their nodes is an internal fault until their kernels exist.
OperationRow captured_row(OperationId id);
// The apply functions of the traversals and of the per-entity lookups, set on
// their rows' lanes.
void attach_traversal_apply(OperationRow& row);
// The distinct edges (or neighbours) of each of `n` nodes in `direction` (a
// traversal's payload byte), counted as a traversal from that node alone
// lists them: a self-loop once, parallel edges apart, a neighbour once.
void count_adjacent(const GraphState& graph, std::uint64_t direction, bool edges, const std::uint32_t* nodes,
                    std::size_t n, std::int64_t* counts);
void attach_lookup_apply(OperationRow& row);
void attach_inherit_apply(OperationRow& row);
// The apply function of membership (is_in) on value and mask lanes.
ApplyFn membership_apply();
// Whether the operation answers each element from it alone, keeping its index.
bool answers_element_wise(OperationId id);
// The operations that expand each element alone into children listed under it
// in the element's place: their lanes split by the parents' addresses too.
bool expands_by_parent(OperationId id);
// The operations that expand each element alone into children under expanded
// indices naming it (traversals of one element, split, attributes).
bool expands_each_element(OperationId id);

}  // namespace rozodudo::query
