// The capture oracle: for every element operation on indexed lanes, the lane
// kind, arity and node flags its node hands out, per receiver arity and argument
// form; and the catalogue order of same-named entries.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "fixture.hpp"
#include "query/operations/operation.hpp"
#include "query/registry/registry.hpp"

namespace rozodudo::query {
namespace {

// A leaf of any lane kind and arity, so every receiver arity can be captured on.
class LaneStub final : public ErasedNode {
 public:
  LaneStub() : ErasedNode(1) {}
  TypeId128 type_id() const override { return TypeId128{0x57, 0x75}; }
  IdentityParts identity_parts() const override { return {}; }
  RewriteOutcome rewrite(RewriteContext&) const override { return {shared(), false}; }
  void explain(ExplainWriter& writer) const override { writer.write("Stub"); }
  // Capturing only builds nodes. Any test here that evaluated its receiver would stop at this
  // fault.
  EvalResult evaluate(const EvalContext&) const override { fault("stub evaluated"); }
  Estimate estimate(const GraphState&, StatisticCache&) const override { return {}; }
};

// The lane kind is computed from the descriptor, so the expression and its descriptor cannot
// disagree about it.
DynExpressionHandle receiver(ValueDescriptor value, Arity arity) {
  LaneDescriptor state = LaneDescriptor::lane(ShapeDescriptor::indexed_by(IndexDescriptor::of(Domain::NodeIndex), value), arity);
  return pair_dynamic_handle(DynExpression{false, lane_kind_of(state), arity, std::make_shared<LaneStub>()},
                             std::move(state));
}

ValueDescriptor scalar() { return ValueDescriptor::value(Domain::Scalar); }
ValueDescriptor mask() { return ValueDescriptor::value(Domain::Mask); }
ValueDescriptor index_of(Domain d) { return ValueDescriptor::index_value(IndexDescriptor::of(d)); }

enum class Arg : std::uint8_t { None, Value, Mask, Cast, Target };

// One expected capture: the operation and its argument form go in with a receiver of type input,
// and output and flags must come out. Arity is not stored, because these operations keep the
// receiver's.
struct OracleRow {
  const char* name;
  Arg argument;
  std::uint8_t code = 0;  // cast or value target code
  ValueDescriptor input;
  LaneKind output;
  NodeFlags flags;
};

// The row's code is read only for casts and transitions; the other forms use fixed literals. Their
// values do not matter, as nothing is evaluated.
std::vector<CallArgument> arguments_of(const OracleRow& row) {
  switch (row.argument) {
    case Arg::None: return {};
    case Arg::Value: return {DynArgument::literal_value(DynValueOwned::scalar(Value{std::int64_t{1}}))};
    case Arg::Mask: return {DynArgument::literal_mask(true)};
    case Arg::Cast: return {CastTargetArg{row.code}};
    case Arg::Target: return {ValueTargetArg{row.code}};
  }
  // No enumerator gets here; the return covers the path after the switch.
  return {};
}

// Expected flags for each family of operations. They are compared as a whole, so a change to any
// one field fails every row of that family.
constexpr NodeFlags kArgument{0, 0, 0, 2};
constexpr NodeFlags kUnary{0, 1, 0, 1};
constexpr NodeFlags kTest{1, 1, 0, 1};
constexpr LaneKind V = LaneKind::IndexedValue;
constexpr LaneKind M = LaneKind::IndexedMask;

// Builds the rows family by family. A new element operation is covered here only once its name is
// added to a list.
std::vector<OracleRow> oracle_rows() {
  std::vector<OracleRow> rows;
  for (const char* name : {"add", "subtract", "multiply", "divide", "modulo", "power"})
    rows.push_back({name, Arg::Value, 0, scalar(), V, kArgument});
  for (const char* name : {"greater_than", "greater_than_or_equal_to", "less_than", "less_than_or_equal_to",
                           "equal_to", "not_equal_to"})
    rows.push_back({name, Arg::Value, 0, scalar(), M, kArgument});
  // equal_to and not_equal_to also appear in the scalar rows above. The same name must resolve by
  // the receiver's value type, with a mask argument here and a value argument there.
  for (const char* name : {"equal_to", "not_equal_to", "and", "or", "xor"})
    rows.push_back({name, Arg::Mask, 0, mask(), M, kArgument});
  for (const char* name : {"abs", "neg", "sign", "ceil", "floor", "round", "exp", "log", "sqrt", "cbrt"})
    rows.push_back({name, Arg::None, 0, scalar(), V, kUnary});
  for (const char* name : {"is_int", "is_float", "is_string", "is_bool", "is_datetime", "is_duration", "is_null"})
    rows.push_back({name, Arg::None, 0, scalar(), M, kTest});
  // Although it turns a mask into a mask, "not" carries the flags of the is_ tests.
  rows.push_back({"not", Arg::None, 0, mask(), M, kTest});
  for (std::uint8_t code = 0; code < 6; ++code) rows.push_back({"cast", Arg::Cast, code, scalar(), V, kUnary});
  // Value targets by code: each from a source its role admits.
  const ValueDescriptor sources[] = {index_of(Domain::Value), scalar(), scalar(), scalar(), scalar(), scalar(),
                                     scalar(), scalar(), scalar(), index_of(Domain::FailureKind),
                                     ValueDescriptor::value(Domain::FailureKindValue)};
  // The code is also the position in sources, so the array needs an entry for each of the codes 0
  // to 10. Code 8 alone gives a mask lane.
  for (std::uint8_t code = 0; code < 11; ++code)
    rows.push_back({"transition", Arg::Target, code, sources[code], code == 8 ? M : V, kUnary});
  // A mask receiver admits these targets as well, so they get a second set of rows with a
  // different source.
  for (std::uint8_t code : {0, 1, 7}) rows.push_back({"transition", Arg::Target, code, mask(), V, kUnary});
  return rows;
}

TEST(CaptureOracle, EveryIndexedRowKeepsArityAndGivesItsLaneKindAndFlags) {
  for (const OracleRow& row : oracle_rows()) {
    for (Arity arity : {Arity::Ordered, Arity::Unordered, Arity::Single, Arity::Definite}) {
      // Names the row, target code and arity in any failure message, since all combinations run
      // through the same assertions.
      SCOPED_TRACE(std::string(row.name) + " target " + std::to_string(row.code) + " arity " +
                   std::to_string(static_cast<int>(arity)));
      const std::vector<CallArgument> arguments = arguments_of(row);
      auto result = invoke_dynamic(receiver(row.input, arity), row.name, arguments);
      // This has to stop the test, because value() is read from the result next.
      ASSERT_TRUE(result.ok()) << result.error()->text();
      const DynExpressionHandle& out = result.value();
      EXPECT_EQ(out.expression().kind, row.output);
      // Checked against the receiver's arity, so all four arities must pass through each operation
      // unchanged.
      EXPECT_EQ(out.expression().arity, arity);
      EXPECT_EQ(out.root()->flags(), row.flags);
    }
  }
}

// Follows a chain on one bare lane: a value operation stays a value lane, a test turns it into a
// mask lane, and "not" accepts that mask.
TEST(CaptureOracle, BareReceiversGiveTheBareLaneKinds) {
  LaneDescriptor state = LaneDescriptor::lane(ShapeDescriptor::bare(scalar()), Arity::Single);
  auto bare = pair_dynamic_handle(DynExpression{false, LaneKind::BareValue, Arity::Single, std::make_shared<LaneStub>()},
                                  std::move(state));
  const std::vector<CallArgument> none;
  auto sqrt = invoke_dynamic(bare, "sqrt", none);
  ASSERT_TRUE(sqrt.ok());
  EXPECT_EQ(sqrt.value().expression().kind, LaneKind::BareValue);
  auto test = invoke_dynamic(bare, "is_null", none);
  ASSERT_TRUE(test.ok());
  EXPECT_EQ(test.value().expression().kind, LaneKind::BareMask);
  // Uses the handle captured just before as the receiver, so the result of one capture must be a
  // valid input for the next.
  auto negated = invoke_dynamic(test.value(), "not", none);
  ASSERT_TRUE(negated.ok());
  EXPECT_EQ(negated.value().expression().kind, LaneKind::BareMask);
}

// A dropping argument makes a definite receiver single; each form is its own node type.
TEST(CaptureOracle, ArgumentFormsDecideArityAndNodeType) {
  // Definite is the one arity that dropping must change, so it is the receiver that shows the
  // difference.
  const DynExpressionHandle definite = receiver(scalar(), Arity::Definite);
  // The two arguments wrap receivers of the same type and arity. Only from_source against
  // drop_missing differs, so any difference below comes from the form.
  const std::vector<CallArgument> preserving{DynArgument::from_source(receiver(scalar(), Arity::Unordered))};
  const std::vector<CallArgument> dropping{DynArgument::drop_missing(receiver(scalar(), Arity::Unordered))};
  for (const char* name : {"add", "greater_than"}) {
    auto kept = invoke_dynamic(definite, name, preserving);
    auto dropped = invoke_dynamic(definite, name, dropping);
    ASSERT_TRUE(kept.ok() && dropped.ok());
    // The result follows the receiver: the argument is unordered, yet the arity stays definite.
    EXPECT_EQ(kept.value().expression().arity, Arity::Definite);
    // An element without a match may vanish, so "exactly one" weakens to "at most one".
    EXPECT_EQ(dropped.value().expression().arity, Arity::Single);
    EXPECT_NE(kept.value().root()->type_id(), dropped.value().root()->type_id());
  }
  // Only the second bound drops; the first is a literal. One dropping argument among several is
  // enough to make the result single.
  const std::vector<CallArgument> bounds{DynArgument::literal_value(DynValueOwned::scalar(Value{std::int64_t{0}})),
                                         DynArgument::drop_missing(receiver(scalar(), Arity::Unordered))};
  auto clipped = invoke_dynamic(definite, "clip", bounds);
  ASSERT_TRUE(clipped.ok());
  EXPECT_EQ(clipped.value().expression().arity, Arity::Single);
}

TEST(CaptureOracle, EqualCapturesCompareEqualAndTargetsApart) {
  const DynExpressionHandle values = receiver(scalar(), Arity::Unordered);
  // Each call captures a new node, so the comparisons below are between separate objects.
  auto cast = [&](std::uint8_t code) {
    const std::vector<CallArgument> target{CastTargetArg{code}};
    return invoke_dynamic(values, "cast", target).value();
  };
  EXPECT_TRUE(cast(4).root()->dyn_eq(*cast(4).root()));
  // The cast target is part of a node's identity: the same operation on the same receiver with
  // another code is not equal.
  EXPECT_FALSE(cast(4).root()->dyn_eq(*cast(3).root()));
  Hasher a, b;
  cast(4).root()->dyn_hash(a);
  cast(4).root()->dyn_hash(b);
  // Nodes that compare equal must hash equal, or hashed lookups would treat them as different.
  EXPECT_EQ(a.finish(), b.finish());
}

// Every element operation evaluates on every lane kind it serves.
TEST(CaptureOracle, ElementOperationsEvaluateOnEveryLaneTheyServe) {
  // Walks the enumerators by number from Add to DiscardValue, so their order matters. An operation
  // placed inside that range is checked without further work; one outside it must be added by
  // hand, as Inherit is.
  std::vector<OperationId> ids;
  for (auto n = static_cast<int>(OperationId::Add); n <= static_cast<int>(OperationId::DiscardValue); ++n)
    ids.push_back(static_cast<OperationId>(n));
  ids.push_back(OperationId::Inherit);
  for (OperationId id : ids) {
    const OperationRow& row = operation_row(id);
    for (const LaneRow& lane : row.lanes) {
      // Lanes an operation does not support may leave their slots empty.
      if (!lane.supported) continue;
      // A supported lane needs both slots filled; one alone is not enough here.
      EXPECT_TRUE(lane.apply[0] && lane.apply[1]) << row.label << ' ' << row.target;
    }
  }
}

// The entity operations evaluate on every lane they serve, in the slots their
// receivers' domains reach (nodes, edges, groups).
TEST(CaptureOracle, EntityOperationsEvaluateOnEveryLaneTheyServe) {
  // Again a range by number, from EdgeCount to InGroup, so it depends on the order of the
  // enumerators.
  for (auto n = static_cast<int>(OperationId::EdgeCount); n <= static_cast<int>(OperationId::InGroup); ++n) {
    const OperationRow& row = operation_row(static_cast<OperationId>(n));
    for (const LaneRow& lane : row.lanes) {
      if (!lane.supported) continue;
      // Weaker than the check for element operations: an operation may serve only some entity
      // domains, so one filled slot of the three is enough.
      EXPECT_TRUE(lane.apply[0] || lane.apply[1] || lane.groups_apply) << row.label;
      // A row marked for groups needs its group slot or its second slot; the first slot alone does
      // not satisfy it.
      if (row.groups) { EXPECT_TRUE(lane.groups_apply || lane.apply[1]) << row.label; }
    }
  }
  // These take their slots from a fixed list instead of the range above, and both must be filled
  // on each supported lane.
  for (OperationId id : {OperationId::Index, OperationId::Resolve, OperationId::Select, OperationId::ParentIndex,
                         OperationId::ChildIndex})
    for (const LaneRow& lane : operation_row(id).lanes)
      if (lane.supported) { EXPECT_TRUE(lane.apply[0] && lane.apply[1]) << operation_row(id).label; }
}

// The whole capture table: every operation but the grouping ones, on bare and
// indexed receivers of each lane kind, in each receiver arity. A row names the
// arities it admits; the others must find no kernel.
namespace table {

// Receiver shapes, defined by shape_of. Names starting with B have no index. Those with an X use a
// node index expanded to edges, as the values in XI and BXI and as the lane's own index in XV.
enum class Recv : std::uint8_t { IV, IM, BV, BM, NU, EU, GU, NR, ER, GR, NI, BNI, XI, BXI, XV };
// The argument lists that given_of builds. A name covers the whole list, so Sizes stands for two
// positions and SizeValue for a position and a text.
enum class Given : std::uint8_t {
  None, Value, Mask, Values, Masks, Direction, Name, Group, Sizes, SizeValue, TwoValues, Count, Cast, Target, Parent
};
// How the output arity follows the receiver's.
enum class Out : std::uint8_t { Same, Fixed, Select, ExpandOrdered, ExpandUnordered, Dropping };

// Bit sets over receiver arities, lowest bit first: 0xF admits all four, 0x3 ordered and
// unordered, 0x1 ordered alone.
constexpr std::uint8_t kAll = 0xF, kMultiple = 0x3, kOrdered = 0x1;

// One row of the table. Rows are filled by position, so one that needs admitted or code must also
// write out rule and fixed.
struct Case {
  const char* name;
  Recv in;
  Given given;
  LaneKind out;
  NodeFlags flags;
  Out rule = Out::Same;
  // Read only under Out::Fixed. Rows with another rule write Arity::Ordered here as a filler to
  // reach the fields after it.
  Arity fixed = Arity::Ordered;
  std::uint8_t admitted = kAll;  // bits: ordered, unordered, single, definite
  std::uint8_t code = 0;         // the cast or value target
};

IndexDescriptor idx(Domain d) { return IndexDescriptor::of(d); }

// Gives each receiver its descriptor. Entity lanes are indexed by the entity with a unit value,
// while reference lanes have a positional index and carry the entity as their value.
ShapeDescriptor shape_of(Recv r) {
  const ValueDescriptor sc = scalar(), mk = mask(), unit = ValueDescriptor::unit();
  const IndexDescriptor node = idx(Domain::NodeIndex), pos = idx(Domain::Positional);
  auto ref = [](Domain d) { return ValueDescriptor::entity_reference(IndexDescriptor::of(d)); };
  // An index value made of a node and one of its edges, used with and without a lane index.
  const ValueDescriptor pair = ValueDescriptor::index_value(IndexDescriptor::expanded(node, idx(Domain::EdgeIndex)));
  switch (r) {
    case Recv::IV: return ShapeDescriptor::indexed_by(node, sc);
    case Recv::IM: return ShapeDescriptor::indexed_by(node, mk);
    case Recv::BV: return ShapeDescriptor::bare(sc);
    case Recv::BM: return ShapeDescriptor::bare(mk);
    case Recv::NU: return ShapeDescriptor::indexed_by(node, unit);
    case Recv::EU: return ShapeDescriptor::indexed_by(idx(Domain::EdgeIndex), unit);
    case Recv::GU: return ShapeDescriptor::indexed_by(idx(Domain::GroupIndex), unit);
    case Recv::NR: return ShapeDescriptor::indexed_by(pos, ref(Domain::NodeIndex));
    case Recv::ER: return ShapeDescriptor::indexed_by(pos, ref(Domain::EdgeIndex));
    case Recv::GR: return ShapeDescriptor::indexed_by(pos, ref(Domain::GroupIndex));
    case Recv::NI: return ShapeDescriptor::indexed_by(pos, ValueDescriptor::index_value(node));
    case Recv::BNI: return ShapeDescriptor::bare(ValueDescriptor::index_value(node));
    case Recv::XI: return ShapeDescriptor::indexed_by(pos, pair);
    case Recv::BXI: return ShapeDescriptor::bare(pair);
    case Recv::XV: return ShapeDescriptor::indexed_by(IndexDescriptor::expanded(node, idx(Domain::EdgeIndex)), sc);
  }
  return ShapeDescriptor::bare(sc);
}

// Like receiver, but for any shape in the table, and again with the lane kind taken from the
// descriptor.
DynExpressionHandle handle_of(Recv r, Arity arity) {
  LaneDescriptor state = LaneDescriptor::lane(shape_of(r), arity);
  return pair_dynamic_handle(DynExpression{false, lane_kind_of(state), arity, std::make_shared<LaneStub>()},
                             std::move(state));
}

// Values are the text "a" even for numeric operations such as "add". That is enough because the
// rows are captured and never evaluated.
std::vector<CallArgument> given_of(Given g, std::uint8_t code = 0) {
  auto text = [] { return DynArgument::literal_value(DynValueOwned::scalar(Value{std::string("a")})); };
  switch (g) {
    case Given::None: return {};
    case Given::Value: return {text()};
    case Given::Mask: return {DynArgument::literal_mask(true)};
    case Given::Values: return {DynArgument::literal_values({DynValueOwned::scalar(Value{std::string("a")})})};
    case Given::Masks: return {DynArgument::literal_masks({true, false})};
    case Given::Direction: return {EdgeDirectionArg{1}};
    case Given::Name: return {AttributeNameArg{AttributeName{std::string("age")}}};
    case Given::Group: return {GroupIndexArg{GroupIndex{std::int64_t{1}}}};
    // The start and end of "slice"; PlanLinesOfParameters expects them back as 1 and 3.
    case Given::Sizes: return {PositionArg{1}, PositionArg{3}};
    case Given::SizeValue: return {PositionArg{5}, text()};
    case Given::TwoValues: return {text(), text()};
    case Given::Count: return {PositionArg{2}};
    case Given::Cast: return {CastTargetArg{code}};
    case Given::Target: return {ValueTargetArg{code}};
    // A lane indexed by node, the parent half of the XV receiver's node and edge index.
    case Given::Parent: return {DynArgument::from_source(handle_of(Recv::IV, Arity::Unordered))};
  }
  return {};
}

// Works out the output arity a row must give. An expanding operation on a single receiver yields
// many elements, so ExpandOrdered gives Ordered there but keeps Unordered for an unordered
// receiver.
Arity expected_arity(const Case& c, Arity in) {
  const bool multiple = in == Arity::Ordered || in == Arity::Unordered;
  switch (c.rule) {
    case Out::Same: return in;
    case Out::Fixed: return c.fixed;
    // Selecting loses the order of several elements, so Ordered becomes Unordered, while Single
    // and Definite stay.
    case Out::Select: return multiple ? Arity::Unordered : in;
    case Out::ExpandOrdered: return multiple ? in : Arity::Ordered;
    case Out::ExpandUnordered: return Arity::Unordered;
    // Only Definite changes: dropping may remove its one element, which Single allows.
    case Out::Dropping: return in == Arity::Definite ? Arity::Single : in;
  }
  return in;
}

// Expected flags for the table. kArg, kFn and kIs hold the same values as kArgument, kUnary and
// kTest above.
constexpr NodeFlags kPlain{0, 0, 0, 0}, kLane{0, 0, 0, 1}, kArg{0, 0, 0, 2}, kFn{0, 1, 0, 1}, kIs{1, 1, 0, 1},
    kRandom{0, 0, 1, 1}, kIsIn{1, 1, 0, 2};
constexpr LaneKind IV = LaneKind::IndexedValue, IM = LaneKind::IndexedMask, IU = LaneKind::IndexedUnit,
                   BV = LaneKind::BareValue, BM = LaneKind::BareMask;

// Returns the table. Loops over tuples write a family once for its indexed and bare receivers,
// with the output kind for values and for masks alongside.
std::vector<Case> cases() {
  std::vector<Case> c;
  // Element operations, indexed and bare alike.
  for (auto [in, out, masks] : {std::tuple{Recv::IV, IV, IM}, std::tuple{Recv::BV, BV, BM}}) {
    for (const char* n : {"add", "subtract", "multiply", "divide", "modulo", "power"})
      c.push_back({n, in, Given::Value, out, kArg});
    // Comparisons and text tests take a value but yield a mask lane, hence masks and not out.
    for (const char* n : {"greater_than", "greater_than_or_equal_to", "less_than", "less_than_or_equal_to", "equal_to",
                          "not_equal_to", "contains", "starts_with", "ends_with", "matches"})
      c.push_back({n, in, Given::Value, masks, kArg});
    for (const char* n : {"abs", "neg", "sign", "ceil", "floor", "round", "exp", "log", "sqrt", "cbrt", "trim",
                          "trim_start", "trim_end", "lowercase", "uppercase", "reverse", "length"})
      c.push_back({n, in, Given::None, out, kFn});
    for (const char* n : {"is_int", "is_float", "is_string", "is_bool", "is_datetime", "is_duration", "is_null"})
      c.push_back({n, in, Given::None, masks, kIs});
    for (const char* n : {"strip_prefix", "strip_suffix"}) c.push_back({n, in, Given::Value, out, kArg});
    // One text becomes several parts, so a single or definite receiver ends up ordered.
    c.push_back({"split", in, Given::Value, out, kArg, Out::ExpandOrdered});
    c.push_back({"pad_start", in, Given::SizeValue, out, kArg});
    c.push_back({"pad_end", in, Given::SizeValue, out, kArg});
    c.push_back({"replace", in, Given::TwoValues, out, kArg});
    c.push_back({"replace_all", in, Given::TwoValues, out, kArg});
    // Takes two positions yet expects the flags of a function without arguments, unlike pad_start,
    // which also takes a value.
    c.push_back({"slice", in, Given::Sizes, out, kFn});
    c.push_back({"clip", in, Given::TwoValues, out, kArg});
    c.push_back({"is_in", in, Given::Values, masks, kIsIn});
    // Removes elements, so a definite receiver gives a single result, as on_error_drop does below.
    c.push_back({"filter", in, Given::Mask, out, kArg, Out::Dropping});
    c.push_back({"on_error_drop", in, Given::None, out, kLane, Out::Dropping});
    // Stops on an error instead of removing the element, so the arity stays.
    c.push_back({"on_error_raise", in, Given::None, out, kLane});
    c.push_back({"on_error_raise_when", in, Given::Mask, out, kArg});
    c.push_back({"on_error_replace", in, Given::Value, out, kArg});
  }
  // The mask forms of names partly used above; equal_to, is_in and filter must also resolve on
  // mask receivers.
  for (auto [in, out] : {std::pair{Recv::IM, IM}, std::pair{Recv::BM, BM}}) {
    for (const char* n : {"and", "or", "xor", "equal_to", "not_equal_to"}) c.push_back({n, in, Given::Mask, out, kArg});
    c.push_back({"not", in, Given::None, out, kIs});
    c.push_back({"is_in", in, Given::Masks, out, kIsIn});
    c.push_back({"filter", in, Given::Mask, out, kArg, Out::Dropping});
  }
  // Lane operations on bare lanes.
  for (const char* n : {"sum", "mean", "median", "max", "min", "product", "std", "var"})
    c.push_back({n, Recv::BV, Given::None, BV, kLane, Out::Fixed, Arity::Single, kMultiple});
  // count accepts a receiver of any arity, whereas n_unique and the aggregates need several
  // elements. It always has a result, even for no elements, so it is definite.
  for (const char* n : {"count"}) c.push_back({n, Recv::BV, Given::None, BV, kPlain, Out::Fixed, Arity::Definite});
  c.push_back({"n_unique", Recv::BV, Given::None, BV, kPlain, Out::Fixed, Arity::Definite, kMultiple});
  c.push_back({"all", Recv::BM, Given::None, BM, kPlain, Out::Fixed, Arity::Definite, kMultiple});
  c.push_back({"any", Recv::BM, Given::None, BM, kPlain, Out::Fixed, Arity::Definite, kMultiple});
  // An empty lane has nothing to pick, so the result is single and not definite.
  c.push_back({"random", Recv::BV, Given::None, BV, kRandom, Out::Fixed, Arity::Single, kMultiple});
  // First and last have a meaning only where there is an order, so an unordered receiver must find
  // no kernel.
  c.push_back({"first", Recv::BV, Given::None, BV, kLane, Out::Fixed, Arity::Single, kOrdered});
  c.push_back({"last", Recv::BV, Given::None, BV, kLane, Out::Fixed, Arity::Single, kOrdered});
  c.push_back({"reverse_order", Recv::BV, Given::None, BV, kLane, Out::Same, Arity::Ordered, kOrdered});
  c.push_back({"take", Recv::BV, Given::Count, BV, kLane, Out::Same, Arity::Ordered, kOrdered});
  // The output is ordered even for an unordered receiver, as with sort. It shares kRandom with
  // "random".
  c.push_back({"shuffle", Recv::BV, Given::None, BV, kRandom, Out::Fixed, Arity::Ordered, kMultiple});
  c.push_back({"unorder", Recv::BV, Given::None, BV, kLane, Out::Fixed, Arity::Unordered, kMultiple});
  c.push_back({"sort", Recv::BV, Given::None, BV, kLane, Out::Fixed, Arity::Ordered, kMultiple});
  c.push_back({"unique", Recv::BV, Given::None, BV, kLane, Out::Same, Arity::Ordered, kMultiple});
  c.push_back({"mode", Recv::BV, Given::None, BV, kLane, Out::Same, Arity::Ordered, kMultiple});
  // Answers for each element, so the lane keeps its arity but changes from values to masks.
  c.push_back({"is_duplicated", Recv::BV, Given::None, BM, kLane, Out::Same, Arity::Ordered, kMultiple});
  // Gives a bare lane an index, which is why the output kind is the indexed one.
  c.push_back({"enumerate", Recv::BV, Given::None, IV, kLane, Out::Same, Arity::Ordered, kOrdered});
  // Conversions of bare values: six casts, the transitions a scalar admits.
  for (std::uint8_t code = 0; code < 6; ++code)
    c.push_back({"cast", Recv::BV, Given::Cast, BV, kFn, Out::Same, Arity::Ordered, kAll, code});
  // The codes for which oracle_rows uses a scalar source. As there, only 8 leads to a mask.
  for (std::uint8_t code = 1; code < 9; ++code)
    c.push_back({"transition", Recv::BV, Given::Target, code == 8 ? BM : BV, kFn, Out::Same, Arity::Ordered, kAll, code});
  c.push_back({"transition", Recv::BM, Given::Target, BV, kFn, Out::Same, Arity::Ordered, kAll, 7});
  // Values of a parent lane carried onto its expanded children.
  c.push_back({"inherit", Recv::XV, Given::Parent, IV, kArg});
  // Each of the two removes one half of an indexed lane: without the index a bare value lane
  // remains, without the value an indexed unit lane.
  c.push_back({"discard_index", Recv::IV, Given::None, BV, kIs});
  c.push_back({"discard_value", Recv::IV, Given::None, IU, kIs});
  // Indexing.
  c.push_back({"index", Recv::NU, Given::None, IV, kIs});
  // Same name and output kind as the row above, but here the entity comes from a reference in the
  // value and not from the lane's index.
  c.push_back({"index", Recv::NR, Given::None, IV, kIs});
  c.push_back({"resolve", Recv::NI, Given::None, IV, kFn});
  c.push_back({"resolve", Recv::BNI, Given::None, BV, kFn});
  // Turns references under a positional index into an entity lane, so the output is a unit lane
  // and the former order is lost.
  c.push_back({"select", Recv::NR, Given::None, IU, kLane, Out::Select});
  c.push_back({"parent_index", Recv::XI, Given::None, IV, kIs});
  // Run on a bare lane, and with different expected flags from parent_index.
  c.push_back({"child_index", Recv::BXI, Given::None, BV, kFn});
  // Structure, traversal and lookups, on entity lanes and on reference lanes.
  for (auto [nodes, edges, groups] : {std::tuple{Recv::NU, Recv::EU, Recv::GU}, std::tuple{Recv::NR, Recv::ER, Recv::GR}}) {
    // Arrives at a plain entity lane, whose arity is unordered even when the receiver is a single
    // node.
    c.push_back({"edges", nodes, Given::Direction, IU, kLane, Out::Fixed, Arity::Unordered});
    c.push_back({"neighbors", nodes, Given::Direction, IU, kLane, Out::Fixed, Arity::Unordered});
    // The group form of a name used for nodes just above. It takes no direction, so receiver and
    // arguments together pick the kernel.
    c.push_back({"edges", groups, Given::None, IU, kLane, Out::Fixed, Arity::Unordered});
    c.push_back({"nodes", edges, Given::None, IU, kLane, Out::Fixed, Arity::Unordered});
    c.push_back({"nodes", groups, Given::None, IU, kLane, Out::Fixed, Arity::Unordered});
    c.push_back({"groups", nodes, Given::None, IU, kLane, Out::Fixed, Arity::Unordered});
    c.push_back({"groups", edges, Given::None, IU, kLane, Out::Fixed, Arity::Unordered});
    // Unlike "edges", the via_ forms keep the origin with each result, so they yield values and
    // not units.
    c.push_back({"via_edges", nodes, Given::Direction, IV, kLane, Out::ExpandUnordered});
    c.push_back({"via_neighbors", nodes, Given::Direction, IV, kLane, Out::ExpandUnordered});
    c.push_back({"via_edges", groups, Given::None, IV, kLane, Out::ExpandUnordered});
    // The only via_ expansion here with an ordered result: on a single edge the nodes come out
    // ordered, while the group form below is unordered.
    c.push_back({"via_nodes", edges, Given::None, IV, kLane, Out::ExpandOrdered});
    c.push_back({"via_nodes", groups, Given::None, IV, kLane, Out::ExpandUnordered});
    c.push_back({"via_groups", edges, Given::None, IV, kLane, Out::ExpandUnordered});
    // Exactly one endpoint per edge, so nothing expands and the arity stays.
    c.push_back({"via_source_node", edges, Given::None, IV, kIs});
    c.push_back({"via_target_node", edges, Given::None, IV, kIs});
    c.push_back({"node_count", groups, Given::None, IV, kIs});
    c.push_back({"edge_count", groups, Given::None, IV, kIs});
    c.push_back({"attribute", edges, Given::Name, IV, kFn});
    c.push_back({"attributes", nodes, Given::None, IV, kLane, Out::ExpandUnordered});
    c.push_back({"has_attribute", edges, Given::Name, IM, kIs});
    c.push_back({"in_group", nodes, Given::Group, IM, kIs});
  }
  return c;
}

}  // namespace table

TEST(CaptureOracle, EveryTableRowOnBareAndIndexedReceivers) {
  using namespace table;
  // The order must match the bits of Case::admitted, because the position in this array is the
  // shift used below.
  const Arity arities[] = {Arity::Ordered, Arity::Unordered, Arity::Single, Arity::Definite};
  for (const Case& c : cases()) {
    for (int a = 0; a < 4; ++a) {
      SCOPED_TRACE(std::string(c.name) + " receiver " + std::to_string(static_cast<int>(c.in)) + " arity " +
                   std::to_string(a));
      const std::vector<CallArgument> arguments = given_of(c.given, c.code);
      auto result = invoke_dynamic(handle_of(c.in, arities[a]), c.name, arguments);
      // Tests bit a of the mask. With kMultiple, 0x3, positions 0 and 1 give 1 and go on, while 2
      // and 3 give 0 and must be refused.
      if (!(c.admitted >> a & 1)) {
        EXPECT_FALSE(result.ok());
        continue;
      }
      ASSERT_TRUE(result.ok()) << result.error()->text();
      const DynExpressionHandle& out = result.value();
      EXPECT_EQ(out.expression().kind, c.out);
      EXPECT_EQ(out.expression().arity, expected_arity(c, arities[a]));
      // The arity is held twice, in the expression and in its lane descriptor, and the two must
      // agree.
      EXPECT_EQ(out.state().innermost().arity(), out.expression().arity);
      EXPECT_EQ(out.root()->flags(), c.flags);
    }
  }
}

// Entity operations pick their node type by the entity domain the receiver's
// elements are; operations without a group form refuse group receivers.
TEST(CaptureOracle, EntityDomainSelection) {
  using table::Recv;
  // Calls the selection directly on a descriptor, so the number of the chosen domain can be
  // checked without capturing a node.
  auto domain_of = [](Recv r) { return select_entity_domain(LaneDescriptor::lane(table::shape_of(r), Arity::Single)); };
  EXPECT_EQ(domain_of(Recv::NU), 0);
  EXPECT_EQ(domain_of(Recv::EU), 1);
  EXPECT_EQ(domain_of(Recv::GU), 2);
  EXPECT_EQ(domain_of(Recv::ER), 1);  // the values decide, not the positional index
  EXPECT_EQ(domain_of(Recv::BNI), 0);
  EXPECT_EQ(domain_of(Recv::XI), 1);  // an expanded index resolves to its child
  const std::vector<CallArgument> none;
  // Captures "select" on reference lanes that differ only in their entity, so a difference in type
  // id comes from the domain.
  auto select = [&](Recv r) { return invoke_dynamic(table::handle_of(r, Arity::Single), "select", none).value(); };
  EXPECT_NE(select(Recv::NR).root()->type_id(), select(Recv::ER).root()->type_id());
  EXPECT_NE(select(Recv::ER).root()->type_id(), select(Recv::GR).root()->type_id());
  EXPECT_FALSE(invoke_dynamic(table::handle_of(Recv::GU, Arity::Single), "attributes", none).ok());
}

TEST(CaptureOracle, PlanLinesOfParameters) {
  using namespace table;
  // Explains the root node alone, so the text holds the operation and its parameters but not the
  // receiver.
  auto line = [](Recv r, const char* name, Given g) {
    const std::vector<CallArgument> arguments = given_of(g);
    std::string text;
    ExplainWriter writer(text);
    invoke_dynamic(handle_of(r, Arity::Unordered), name, arguments).value().root()->explain(writer);
    return text;
  };
  // given_of passes direction code 1, which must print as "outgoing".
  EXPECT_EQ(line(Recv::NU, "via_neighbors", Given::Direction), "ViaNeighbors direction=outgoing");
  EXPECT_EQ(line(Recv::IV, "slice", Given::Sizes), "Slice start=1 end=3");
  // Only the width is printed; the fill text passed along with it does not show up in the line.
  EXPECT_EQ(line(Recv::BV, "pad_end", Given::SizeValue), "PadEnd width=5");
  // The label is "Endpoint" and not the operation's name; the role is what tells via_target_node
  // from via_source_node.
  EXPECT_EQ(line(Recv::ER, "via_target_node", Given::None), "Endpoint role=target");
  EXPECT_EQ(line(Recv::NR, "in_group", Given::Group), "InGroup group_index=1");
}

// Same-named entries are tried in catalogue order: the target picks the entry.
TEST(Catalogue, SameNamedEntriesKeepTheirOrder) {
  // Identifies an entry by the type of the first argument of its first kernel. Each entry with the
  // given name must therefore have a kernel with at least one argument.
  auto selectors = [](std::string_view name) {
    std::vector<std::string_view> out;
    for (const CatalogueEntry& entry : ensure_registry().catalogue)
      if (entry.name == name) out.push_back(entry.kernels.front().arguments.front().type.name);
    return out;
  };
  auto names = [](std::initializer_list<Domain> domains) {
    std::vector<std::string_view> out;
    for (Domain d : domains) out.push_back(domain(d).name);
    return out;
  };
  using D = Domain;
  // Comparing whole vectors fixes the number of entries as well as their order: six here, and
  // eleven for "transition", matching the code ranges in oracle_rows.
  EXPECT_EQ(selectors("cast"),
            names({D::CastBool, D::CastDateTime, D::CastDuration, D::CastFloat, D::CastInt, D::CastString}));
  EXPECT_EQ(selectors("transition"),
            names({D::AttributeName, D::TargetAttributeNameIndex, D::TargetBoolIndex, D::TargetFailureKindIndex,
                   D::FailureKindValue, D::TargetGroupIndex, D::Mask, D::TargetNodeIndex, D::TargetPositionalIndex,
                   D::Scalar, D::TargetValueIndex}));
  // The checks above take their expected names from the same domain lookup, so this one spells out
  // a name in full to pin its actual text.
  EXPECT_EQ(domain(D::TargetBoolIndex).name, "vozerevu_viver::value::IndexValue<bool>");
}

}  // namespace
}  // namespace rozodudo::query
