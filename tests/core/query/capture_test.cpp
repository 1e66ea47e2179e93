// The capture oracle: for every element operation on indexed lanes, the lane
// kind, arity and node flags its node hands out, per receiver arity and argument
// form; and the catalogue order of same-named entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "query/operations/operation.hpp"
#include "query/registry/registry.hpp"

namespace rozodudo::query {
namespace {

// A leaf of any lane kind and arity, so every receiver arity can be captured on.
class LaneStub final : public ErasedNode {
 public:
  TypeId128 type_id() const override { return TypeId128{0x57, 0x75}; }
  std::vector<const ErasedNode*> children() const override { return {}; }
  bool dyn_eq(const ErasedNode& other) const override { return &other == this; }
  void dyn_hash(NodeHasher& hasher) const override { hasher.write_u64(0x57); }
  RewriteOutcome rewrite(RewriteContext&) const override { return {shared(), false}; }
  void explain(ExplainWriter& writer) const override { writer.write("Stub"); }
  EvalResult evaluate(const EvalContext&) const override { fault("stub evaluated"); }
  Estimate estimate(const GraphState&, StatisticCache&) const override { return {}; }
};

DynExpressionHandle receiver(ValueDescriptor value, Arity arity) {
  LaneDescriptor state = LaneDescriptor::lane(ShapeDescriptor::indexed_by(IndexDescriptor::of(Domain::NodeIndex), value), arity);
  return pair_dynamic_handle(DynExpression{false, lane_kind_of(state), arity, std::make_shared<LaneStub>()},
                             std::move(state));
}

ValueDescriptor scalar() { return ValueDescriptor::value(Domain::Scalar); }
ValueDescriptor mask() { return ValueDescriptor::value(Domain::Mask); }
ValueDescriptor index_of(Domain d) { return ValueDescriptor::index_value(IndexDescriptor::of(d)); }

enum class Arg : std::uint8_t { None, Value, Mask, Cast, Target };

struct OracleRow {
  const char* name;
  Arg argument;
  std::uint8_t code = 0;  // cast or value target code
  ValueDescriptor input;
  LaneKind output;
  NodeFlags flags;
};

std::vector<CallArgument> arguments_of(const OracleRow& row) {
  switch (row.argument) {
    case Arg::None: return {};
    case Arg::Value: return {DynArgument::literal_value(DynValueOwned::scalar(Value{std::int64_t{1}}))};
    case Arg::Mask: return {DynArgument::literal_mask(true)};
    case Arg::Cast: return {CastTargetArg{row.code}};
    case Arg::Target: return {ValueTargetArg{row.code}};
  }
  return {};
}

constexpr NodeFlags kArgument{0, 0, 0, 2};
constexpr NodeFlags kUnary{0, 1, 0, 1};
constexpr NodeFlags kTest{1, 1, 0, 1};
constexpr LaneKind V = LaneKind::IndexedValue;
constexpr LaneKind M = LaneKind::IndexedMask;

std::vector<OracleRow> oracle_rows() {
  std::vector<OracleRow> rows;
  for (const char* name : {"add", "subtract", "multiply", "divide", "modulo", "power"})
    rows.push_back({name, Arg::Value, 0, scalar(), V, kArgument});
  for (const char* name : {"greater_than", "greater_than_or_equal_to", "less_than", "less_than_or_equal_to",
                           "equal_to", "not_equal_to"})
    rows.push_back({name, Arg::Value, 0, scalar(), M, kArgument});
  for (const char* name : {"equal_to", "not_equal_to", "and", "or", "xor"})
    rows.push_back({name, Arg::Mask, 0, mask(), M, kArgument});
  for (const char* name : {"abs", "neg", "sign", "ceil", "floor", "round", "exp", "log", "sqrt", "cbrt"})
    rows.push_back({name, Arg::None, 0, scalar(), V, kUnary});
  for (const char* name : {"is_int", "is_float", "is_string", "is_bool", "is_datetime", "is_duration", "is_null"})
    rows.push_back({name, Arg::None, 0, scalar(), M, kTest});
  rows.push_back({"not", Arg::None, 0, mask(), M, kTest});
  for (std::uint8_t code = 0; code < 6; ++code) rows.push_back({"cast", Arg::Cast, code, scalar(), V, kUnary});
  // Value targets by code: each from a source its role admits.
  const ValueDescriptor sources[] = {index_of(Domain::Value), scalar(), scalar(), scalar(), scalar(), scalar(),
                                     scalar(), scalar(), scalar(), index_of(Domain::FailureKind),
                                     ValueDescriptor::value(Domain::FailureKindValue)};
  for (std::uint8_t code = 0; code < 11; ++code)
    rows.push_back({"transition", Arg::Target, code, sources[code], code == 8 ? M : V, kUnary});
  for (std::uint8_t code : {0, 1, 7}) rows.push_back({"transition", Arg::Target, code, mask(), V, kUnary});
  return rows;
}

TEST(CaptureOracle, EveryIndexedRowKeepsArityAndGivesItsLaneKindAndFlags) {
  for (const OracleRow& row : oracle_rows()) {
    for (Arity arity : {Arity::Ordered, Arity::Unordered, Arity::Single, Arity::Definite}) {
      SCOPED_TRACE(std::string(row.name) + " target " + std::to_string(row.code) + " arity " +
                   std::to_string(static_cast<int>(arity)));
      const std::vector<CallArgument> arguments = arguments_of(row);
      auto result = invoke_dynamic(receiver(row.input, arity), row.name, arguments);
      ASSERT_TRUE(result.ok()) << result.error()->text();
      const DynExpressionHandle& out = result.value();
      EXPECT_EQ(out.expression().kind, row.output);
      EXPECT_EQ(out.expression().arity, arity);
      EXPECT_EQ(out.root()->flags(), row.flags);
    }
  }
}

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
  auto negated = invoke_dynamic(test.value(), "not", none);
  ASSERT_TRUE(negated.ok());
  EXPECT_EQ(negated.value().expression().kind, LaneKind::BareMask);
}

// A dropping argument makes a definite receiver single; each form is its own node type.
TEST(CaptureOracle, ArgumentFormsDecideArityAndNodeType) {
  const DynExpressionHandle definite = receiver(scalar(), Arity::Definite);
  const std::vector<CallArgument> preserving{DynArgument::from_source(receiver(scalar(), Arity::Unordered))};
  const std::vector<CallArgument> dropping{DynArgument::drop_missing(receiver(scalar(), Arity::Unordered))};
  for (const char* name : {"add", "greater_than"}) {
    auto kept = invoke_dynamic(definite, name, preserving);
    auto dropped = invoke_dynamic(definite, name, dropping);
    ASSERT_TRUE(kept.ok() && dropped.ok());
    EXPECT_EQ(kept.value().expression().arity, Arity::Definite);
    EXPECT_EQ(dropped.value().expression().arity, Arity::Single);
    EXPECT_NE(kept.value().root()->type_id(), dropped.value().root()->type_id());
  }
  const std::vector<CallArgument> bounds{DynArgument::literal_value(DynValueOwned::scalar(Value{std::int64_t{0}})),
                                         DynArgument::drop_missing(receiver(scalar(), Arity::Unordered))};
  auto clipped = invoke_dynamic(definite, "clip", bounds);
  ASSERT_TRUE(clipped.ok());
  EXPECT_EQ(clipped.value().expression().arity, Arity::Single);
}

TEST(CaptureOracle, EqualCapturesCompareEqualAndTargetsApart) {
  const DynExpressionHandle values = receiver(scalar(), Arity::Unordered);
  auto cast = [&](std::uint8_t code) {
    const std::vector<CallArgument> target{CastTargetArg{code}};
    return invoke_dynamic(values, "cast", target).value();
  };
  EXPECT_TRUE(cast(4).root()->dyn_eq(*cast(4).root()));
  EXPECT_FALSE(cast(4).root()->dyn_eq(*cast(3).root()));
  NodeHasher a, b;
  cast(4).root()->dyn_hash(a);
  cast(4).root()->dyn_hash(b);
  EXPECT_EQ(a.finish(), b.finish());
}

// Every element operation but inherit evaluates on every lane kind it serves.
TEST(CaptureOracle, ElementOperationsEvaluateOnEveryLaneTheyServe) {
  for (auto n = static_cast<int>(OperationId::Add); n <= static_cast<int>(OperationId::DiscardValue); ++n) {
    const OperationRow& row = operation_row(static_cast<OperationId>(n));
    for (const LaneRow& lane : row.lanes) {
      if (!lane.supported) continue;
      EXPECT_TRUE(lane.apply[0] && lane.apply[1]) << row.label << ' ' << row.target;
    }
  }
  const OperationRow& inherit = operation_row(OperationId::Inherit);
  for (const LaneRow& lane : inherit.lanes) EXPECT_FALSE(lane.apply[0]);
}

// Same-named entries are tried in catalogue order: the target picks the entry.
TEST(Catalogue, SameNamedEntriesKeepTheirOrder) {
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
  EXPECT_EQ(selectors("cast"),
            names({D::CastBool, D::CastDateTime, D::CastDuration, D::CastFloat, D::CastInt, D::CastString}));
  EXPECT_EQ(selectors("transition"),
            names({D::AttributeName, D::TargetAttributeNameIndex, D::TargetBoolIndex, D::TargetFailureKindIndex,
                   D::FailureKindValue, D::TargetGroupIndex, D::Mask, D::TargetNodeIndex, D::TargetPositionalIndex,
                   D::Scalar, D::TargetValueIndex}));
  EXPECT_EQ(domain(D::TargetBoolIndex).name, "vozerevu_viver::value::IndexValue<bool>");
}

}  // namespace
}  // namespace rozodudo::query
