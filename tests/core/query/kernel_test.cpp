// The typed kernels against the dynamic-value kernel: every comparison,
// arithmetic operation, numeric function, kind test and string operation over the same batches, once with typed value columns and once with the columns turned
// into dynamic values, must give the same elements (masks, failures with their
// texts, indices, order). Batches are cut by hand so that failures sit at batch
// edges and batches hold one element.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <random>

#include "fixture.hpp"
#include "query/operations/lanes/stage.hpp"
#include "query/operations/operation.hpp"

namespace rozodudo::query::testing {
namespace {

using Lines = std::vector<std::string>;

// An element of a case: a value, or a failure in its place.
struct Cell {
  std::optional<Value> value;
  static Cell fail() { return Cell{}; }
};
Cell v(Value value) { return Cell{std::move(value)}; }
Cell i(std::int64_t x) { return v(Value(x)); }
Cell f(double x) { return v(Value(x)); }

using Batches = std::vector<std::vector<Cell>>;

struct KernelCase {
  std::string name;
  Batches batches;
  Value literal;
  // The keyed argument's values for the nodes in order (the last node is left
  // uncovered when there are fewer).
  std::vector<Cell> keyed;
};

constexpr std::int64_t kBig = std::int64_t{1} << 60;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A full batch and a short one of integers, Null at the odd multiples of three
// (word edges 63 and 255 among them): a selection of the even positions
// leaves every Null out.
Batches nulls_at_odd_positions() {
  Batches batches(2);
  for (std::int64_t n = 0; n < 300; ++n)
    batches[n < 256 ? 0 : 1].push_back(n % 2 == 1 && n % 3 == 0 ? v(Value()) : i(n - 150));
  return batches;
}

std::vector<KernelCase> cases() {
  return {
      {"ints", {{i(1), i(50), i(51), i(-7)}}, Value(std::int64_t{50}), {i(0), i(50), i(52), i(-7)}},
      {"floats_with_nan_and_zeros", {{f(1.5), f(kNaN), f(50.0), f(-0.0)}}, Value(0.0), {f(kNaN), f(kNaN), f(50), f(0.0)}},
      {"ints_against_a_float", {{i(49), i(50), i(51)}}, Value(50.0), {f(49.5), f(50.0), f(kNaN)}},
      {"floats_against_an_int", {{f(49.5), f(50.0), f(kNaN)}}, Value(std::int64_t{50}), {i(49), i(50), i(51)}},
      {"ints_beyond_exact_doubles", {{i(kBig + 1), i(-kBig - 1), i((std::int64_t{1} << 53) + 1)}}, Value(1e18),
       {f(static_cast<double>(kBig)), f(-static_cast<double>(kBig)), f(9007199254740992.0)}},
      {"mixed_numbers", {{i(1), f(2.5), i(50), f(51.0)}}, Value(std::int64_t{2}), {f(1.0), i(3), f(50.0), i(51)}},
      {"strings", {{v(Value("a")), v(Value("b")), v(Value("ab")), v(Value(""))}}, Value("ab"),
       {v(Value("a")), v(Value("a")), v(Value("ab")), v(Value("z"))}},
      {"bools", {{v(Value(true)), v(Value(false))}}, Value(true), {v(Value(false)), v(Value(false))}},
      {"datetimes", {{v(Value(DateTime{1, 2, 3})), v(Value(DateTime{1, 2, 4}))}}, Value(DateTime{1, 2, 4}),
       {v(Value(DateTime{0, 0, 0})), v(Value(DateTime{1, 2, 4}))}},
      {"durations", {{v(Value(Duration{5, 1})), v(Value(Duration{-5, 0}))}}, Value(Duration{5, 0}),
       {v(Value(Duration{5, 1})), v(Value(Duration{6, 0}))}},
      {"nulls", {{i(1), v(Value()), i(3)}}, Value(std::int64_t{2}), {v(Value()), v(Value()), i(3)}},
      {"mixed_types", {{i(1), v(Value("x")), v(Value(true)), f(2.0)}}, Value(std::int64_t{1}),
       {v(Value("x")), v(Value("x")), i(1), f(2.0)}},
      {"failures_at_batch_edges", {{Cell::fail(), i(4), i(5), Cell::fail()}, {Cell::fail()}, {i(6), Cell::fail()}},
       Value(std::int64_t{5}), {i(1), i(4), i(6), i(0), i(0), i(7), i(9)}},
      {"batches_of_one", {{i(7)}, {f(7.5)}, {v(Value("s"))}}, Value(std::int64_t{7}), {i(7), i(8), i(9)}},
      {"signs_and_domains",
       {{i(-4), i(0), f(-0.0), f(-2.5), f(2.5), i(std::numeric_limits<std::int64_t>::min()),
         f(-std::numeric_limits<double>::infinity()), f(0.49999999999999994)}},
       Value(std::int64_t{3}), {i(1), i(2), i(3), i(4), i(5), i(6), i(7), i(8)}},
      // More than four integers that wrap: the sum's independent lanes and its tail.
      {"ints_wrapping_past_both_ends",
       {{i(std::numeric_limits<std::int64_t>::max()), i(std::numeric_limits<std::int64_t>::max()), i(3),
         i(std::numeric_limits<std::int64_t>::max()), i(std::numeric_limits<std::int64_t>::min()), i(-1),
         i(std::numeric_limits<std::int64_t>::max()), i(5), i(std::numeric_limits<std::int64_t>::max())}},
       Value(std::int64_t{1}), {i(1), i(2), i(3), i(4), i(5), i(6), i(7), i(8), i(9)}},
      {"argument_uncovered", {{i(1), i(2), i(3)}}, Value(std::int64_t{2}), {i(5), i(2)}},
      {"unicode_texts", {{v(Value("\u00e9\U0001F642")), v(Value(" \u00c0b\u3000")), v(Value("\u03a3\u00df"))}},
       Value("b"), {v(Value("\u00e9")), v(Value("")), v(Value("\u00df"))}},
      {"nulls_of_every_kind",
       {{f(1.5), v(Value()), f(-2.0)},
        {v(Value("a")), v(Value()), v(Value(""))},
        {v(Value()), v(Value(true)), v(Value(false))},
        {v(Value(DateTime{1, 2, 3})), v(Value())},
        {v(Value()), v(Value(Duration{5, 1}))}},
       Value(std::int64_t{1}), {f(1.5), v(Value()), i(3), v(Value("a"))}},
      {"nulls_at_odd_positions", nulls_at_odd_positions(), Value(std::int64_t{7}), {i(1), v(Value()), i(3)}},
      {"texts_of_one_length_and_long",
       {{v(Value("ab")), v(Value("ba")), v(Value(std::string(70, 'x'))), v(Value(std::string(69, 'x') + "y")), v(Value()),
         Cell::fail(), v(Value(""))}},
       Value("ba"), {v(Value(std::string(70, 'x'))), v(Value("")), v(Value("zz"))}},
  };
}

constexpr OperationId kComparisons[] = {OperationId::GreaterThan, OperationId::GreaterThanOrEqualTo,
                                        OperationId::LessThan,    OperationId::LessThanOrEqualTo,
                                        OperationId::EqualTo,     OperationId::NotEqualTo};

// Hands out prepared batches as they are.
template <class E>
class BatchStream final : public LaneStream<E> {
 public:
  explicit BatchStream(std::vector<LaneBatch> batches) : batches_(std::move(batches)) {}
  bool next_batch(LaneBatch& out, std::size_t) override {
    if (at_ == batches_.size()) return false;
    out.clear();
    out.swap(batches_[at_++]);
    return true;
  }
  SizeHint size_hint() const override { return {}; }

 private:
  std::vector<LaneBatch> batches_;
  std::size_t at_ = 0;
};

class KernelTable : public ::testing::TestWithParam<std::tuple<OperationId, KernelCase, bool>> {
 protected:
  static constexpr int kNodes = 300;
  Quorvel record = [] {
    StateRows rows;
    for (int n = 0; n < kNodes; ++n) rows.nodes.push_back({Identifier(std::int64_t{n})});
    return record_of(rows);
  }();
  const GraphState& graph = *record.state;
  std::deque<Value> kept;  // the texts lane values borrow

  DynIndex node(std::size_t n) {
    return DynIndex::node(*find_node_address(graph, IdentifierRef::borrowed(Identifier(static_cast<std::int64_t>(n)))));
  }

  Part<DynValue> part_of(const Cell& cell) {
    if (!cell.value) return Part<DynValue>::failed_with(new_failure<MissingAttributeCause>("Attribute", Identifier("a")));
    kept.push_back(*cell.value);
    return Part<DynValue>(DynValue::scalar(value_view(kept.back())));
  }

  std::vector<LaneBatch> batches_of(const Batches& cells, bool dynamic) {
    std::vector<LaneBatch> out;
    std::size_t n = 0;
    for (const auto& batch : cells) {
      out.emplace_back();
      for (const Cell& cell : batch) out.back().push(IndexedElement<DynValue>{node(n++), part_of(cell)});
      if (dynamic) out.back().values.make_dynamic();
    }
    return out;
  }

  EvaluatedValueArgument argument(const KernelCase& c, bool keyed, const DynValueOwned& literal) {
    if (!keyed) return std::make_shared<const EvaluatedArgument<DynValue>>(EvaluatedArgument<DynValue>::literal_value(&literal, graph));
    std::vector<IndexedElement<DynValue>> elements;
    for (std::size_t n = 0; n < c.keyed.size(); ++n) elements.push_back({node(n), part_of(c.keyed[n])});
    VectorStream<IndexedElement<DynValue>> stream(std::move(elements));
    auto prepared = KeyedArgument<DynValue>::prepare(stream, graph);
    EXPECT_TRUE(prepared.ok());
    return std::make_shared<const EvaluatedArgument<DynValue>>(EvaluatedArgument<DynValue>::keyed(std::move(prepared).value()));
  }

  // The set of a membership test: the literal and the keyed values (a set of
  // texts only, of integers in a short span, or of anything).
  MembershipSetRef set_of(const KernelCase& c) {
    auto set = std::make_shared<MembershipSet>();
    kept.push_back(c.literal);
    insert_key(set->values, DynValue::scalar(value_view(kept.back())));
    for (const Cell& cell : c.keyed)
      if (cell.value) insert_key(set->values, part_of(cell).value());
    set->seal();
    return set;
  }

  Lines run(OperationId id, const KernelCase& c, bool keyed, bool dynamic) {
    const DynValueOwned literal = DynValueOwned::scalar(c.literal);
    EvaluatedOperands operands;
    operands.value = argument(c, keyed, literal);
    operands.second = operands.value;  // clip between one bound twice
    if (id == OperationId::IsIn) operands.set = set_of(c);
    DynLane input = DynLane::make<LaneKind::IndexedValue, Arity::Ordered>(
        std::make_unique<BatchStream<IndexedElement<DynValue>>>(batches_of(c.batches, dynamic)));
    const LaneRow& lane = operation_row(id).lanes[static_cast<int>(LaneKind::IndexedValue)];
    auto output = lane.apply[0](EvalContext{graph}, OperationPayload{}, std::move(input), operands);
    EXPECT_TRUE(output.ok());
    Lines lines;
    auto line_of = [&](const auto& e, auto value_text) {
      std::string line = dyn_index_to_string(resolve_dyn_index_owned(e.index, graph));
      line += e.part.failed() ? " ! " + e.part.failure()->text() : " = " + value_text(e.part.value());
      lines.push_back(std::move(line));
    };
    if (operation_row(id).lanes[0].output == LaneKind::IndexedValue) {
      auto stream = std::move(output).value().unwrap<LaneKind::IndexedValue, Arity::Ordered>();
      for (auto& e : drain(*stream))
        line_of(e, [](const DynValue& value) {
          std::string text = std::string(dyn_value_role_word(value)) + " ";
          dyn_value_display(value, text);
          return text;
        });
    } else {
      auto stream = std::move(output).value().unwrap<LaneKind::IndexedMask, Arity::Ordered>();
      for (auto& e : drain(*stream)) line_of(e, [](Mask m) { return std::string(m ? "true" : "false"); });
    }
    return lines;
  }
};

// Operation, case, and whether the argument is keyed or a literal.
std::string keyed_case_name(const ::testing::TestParamInfo<std::tuple<OperationId, KernelCase, bool>>& info) {
  return std::string(operation_row(std::get<0>(info.param)).label) + "_" + std::get<1>(info.param).name +
         (std::get<2>(info.param) ? "_keyed" : "_literal");
}

TEST_P(KernelTable, TypedKernelsAgreeWithTheDynamicKernel) {
  const auto& [id, c, keyed] = GetParam();
  const Lines typed = run(id, c, keyed, false);
  const Lines dynamic = run(id, c, keyed, true);
  std::size_t elements = 0;
  for (const auto& batch : c.batches) elements += batch.size();
  EXPECT_EQ(typed.size(), elements);
  EXPECT_EQ(typed, dynamic);
}

INSTANTIATE_TEST_SUITE_P(
    Comparisons, KernelTable,
    ::testing::Combine(::testing::ValuesIn(kComparisons), ::testing::ValuesIn(cases()), ::testing::Bool()),
    keyed_case_name);

// Arithmetic over the numeric cases (and nulls, failures and uncovered
// elements); text and other kinds meet the record's value arithmetic on both paths.
constexpr OperationId kArithmetic[] = {OperationId::Add,    OperationId::Subtract, OperationId::Multiply,
                                       OperationId::Divide, OperationId::Modulo,   OperationId::Power};

INSTANTIATE_TEST_SUITE_P(
    Arithmetic, KernelTable,
    ::testing::Combine(::testing::ValuesIn(kArithmetic), ::testing::ValuesIn(cases()), ::testing::Bool()),
    keyed_case_name);

// Membership: the set holds the literal and the keyed values; a set of texts
// only, of integers in a short span and of anything else each answer typed
// columns their own way.
INSTANTIATE_TEST_SUITE_P(
    Membership, KernelTable,
    ::testing::Combine(::testing::Values(OperationId::IsIn), ::testing::ValuesIn(cases()), ::testing::Values(false)),
    keyed_case_name);

// The numeric functions, kind tests, casts and transitions take no argument; clip takes the
// literal as both bounds.
constexpr OperationId kUnary[] = {
    OperationId::Absolute, OperationId::Ceil,     OperationId::CubeRoot,   OperationId::Exponential,
    OperationId::Floor,    OperationId::Logarithm, OperationId::Negate,    OperationId::Round,
    OperationId::Sign,     OperationId::SquareRoot, OperationId::IsString, OperationId::IsInt,
    OperationId::IsFloat,  OperationId::IsBool,    OperationId::IsDateTime, OperationId::IsDuration,
    OperationId::IsNull,   OperationId::Clip,      OperationId::CastString, OperationId::CastInt,
    OperationId::CastFloat, OperationId::CastBool, OperationId::CastDateTime, OperationId::CastDuration,
    OperationId::TransitionMask, OperationId::TransitionNodeIndex, OperationId::TransitionPositionalIndex};

INSTANTIATE_TEST_SUITE_P(
    Unary, KernelTable,
    ::testing::Combine(::testing::ValuesIn(kUnary), ::testing::ValuesIn(cases()), ::testing::Values(false)),
    [](const auto& info) {
      const OperationRow& row = operation_row(std::get<0>(info.param));
      std::string name(row.label);
      for (char c : row.target)
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
      return name + "_" + std::get<1>(info.param).name;
    });

// The string operations: tests, length and rewrites (pads to width 0, slices
// of 0..0), the literal or keyed argument as every text argument.
constexpr OperationId kStrings[] = {
    OperationId::StartsWith, OperationId::EndsWith,   OperationId::Contains,  OperationId::Matches,
    OperationId::Length,     OperationId::Trim,       OperationId::TrimStart, OperationId::TrimEnd,
    OperationId::Lowercase,  OperationId::Uppercase,  OperationId::Reverse,   OperationId::Slice,
    OperationId::StripPrefix, OperationId::StripSuffix, OperationId::Replace, OperationId::ReplaceAll,
    OperationId::PadStart,   OperationId::PadEnd};

INSTANTIATE_TEST_SUITE_P(
    Strings, KernelTable,
    ::testing::Combine(::testing::ValuesIn(kStrings), ::testing::ValuesIn(cases()), ::testing::Bool()),
    keyed_case_name);

// The value folds: the typed kernels over Int and Float columns against the
// dynamic step, over the same batches, whole or with every other element selected.
constexpr OperationId kFolds[] = {OperationId::Sum,      OperationId::Product,  OperationId::Maximum,
                                  OperationId::Minimum,  OperationId::Mean,     OperationId::Variance,
                                  OperationId::StandardDeviation, OperationId::Median};

class FoldTable : public KernelTable {
 protected:
  std::string fold(OperationId id, const KernelCase& c, bool selected, bool dynamic) {
    auto batches = batches_of(c.batches, dynamic);
    if (selected) {
      for (auto& b : batches) {
        std::uint16_t* s = b.selection_buffer();
        std::uint32_t n = 0;
        for (std::uint32_t p = 0; p < b.size; p += 2) s[n++] = static_cast<std::uint16_t>(p);
        b.select(n);
      }
    }
    DynLane input = DynLane::make<LaneKind::IndexedValue, Arity::Ordered>(
        std::make_unique<BatchStream<IndexedElement<DynValue>>>(std::move(batches)));
    const LaneRow& lane = operation_row(id).lanes[static_cast<int>(LaneKind::IndexedValue)];
    auto output = lane.apply[0](EvalContext{graph}, OperationPayload{}, std::move(input), EvaluatedOperands{});
    EXPECT_TRUE(output.ok());
    auto element = std::move(output).value().unwrap<LaneKind::BareValue, Arity::Single>();
    if (!element) return "absent";
    if (element->failed()) return "! " + element->failure()->text();
    std::string text = std::string(dyn_value_role_word(element->value())) + " ";
    dyn_value_display(element->value(), text);
    return text;
  }
};

TEST_P(FoldTable, TypedFoldsAgreeWithTheDynamicStep) {
  const auto& [id, c, selected] = GetParam();
  EXPECT_EQ(fold(id, c, selected, false), fold(id, c, selected, true));
}

INSTANTIATE_TEST_SUITE_P(
    Folds, FoldTable, ::testing::Combine(::testing::ValuesIn(kFolds), ::testing::ValuesIn(cases()), ::testing::Bool()),
    [](const auto& info) {
      return std::string(operation_row(std::get<0>(info.param)).label) + "_" + std::get<1>(info.param).name +
             (std::get<2>(info.param) ? "_selected" : "_whole");
    });

// Sort: the typed key columns (Int, Float, texts) against the dynamic-value
// comparison, over the same batches; a raised failure is its text.
class SortTable : public KernelTable {
 protected:
  Lines sorted(const KernelCase& c, bool dynamic) {
    DynLane input = DynLane::make<LaneKind::IndexedValue, Arity::Ordered>(
        std::make_unique<BatchStream<IndexedElement<DynValue>>>(batches_of(c.batches, dynamic)));
    const LaneRow& lane = operation_row(OperationId::Sort).lanes[static_cast<int>(LaneKind::IndexedValue)];
    auto output = lane.apply[0](EvalContext{graph}, OperationPayload{}, std::move(input), EvaluatedOperands{});
    if (!output.ok()) return {"! " + output.error()->text()};
    Lines lines;
    auto stream = std::move(output).value().unwrap<LaneKind::IndexedValue, Arity::Ordered>();
    for (auto& e : drain(*stream)) {
      std::string line = dyn_index_to_string(resolve_dyn_index_owned(e.index, graph)) + " = ";
      dyn_value_display(e.part.value(), line);
      lines.push_back(std::move(line));
    }
    return lines;
  }
};

TEST_P(SortTable, TypedKeysAgreeWithTheDynamicComparison) {
  const KernelCase& c = std::get<1>(GetParam());
  EXPECT_EQ(sorted(c, false), sorted(c, true));
}

INSTANTIATE_TEST_SUITE_P(Sort, SortTable,
                         ::testing::Combine(::testing::Values(OperationId::Sort), ::testing::ValuesIn(cases()),
                                            ::testing::Values(false)),
                         [](const auto& info) { return std::get<1>(info.param).name; });

// The rules the table relies on, spelled out on the typed path.
class KernelRules : public KernelTable {};

TEST_F(KernelRules, TypedColumnsFormOnlyForOneType) {
  auto typed = batches_of({{i(1), v(Value()), i(3)}}, false);
  EXPECT_EQ(typed[0].values.type(), ColumnType::Int);
  EXPECT_FALSE(typed[0].values.valid(1));
  auto mixed = batches_of({{i(1), f(2.0)}}, false);
  EXPECT_EQ(mixed[0].values.type(), ColumnType::Dynamic);
  auto clean = batches_of({{i(1), i(2)}}, false);
  EXPECT_EQ(clean[0].values.validity(), nullptr);
  EXPECT_TRUE(clean[0].failures.empty());
}

TEST_F(KernelRules, ComparisonsKeepIntFloatExactnessAndFailIncomparablePairs) {
  KernelCase c{"", {{i(kBig + 1), f(kNaN), v(Value("x"))}}, Value(static_cast<double>(kBig)), {}};
  const Lines lines = run(OperationId::GreaterThan, c, false, false);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "0 = true");
  EXPECT_NE(lines[1].find("cannot compare values `NaN`"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("cannot compare values `\"x\"`"), std::string::npos) << lines[2];
}

// Filter: a selection over the batch; failed elements stay, a failed mask puts
// its failure at the element, an uncovered element takes ArgumentMissing.
TEST(FilterKernel, SelectsAcrossBatchesAndKeepsFailuresInPlace) {
  StateRows rows;
  for (std::int64_t n = 0; n < 600; ++n)
    rows.nodes.push_back({Identifier(n), n % 7 == 3 ? attrs({{"name", Value("x")}}) : attrs({{"age", Value(n % 100)}})});
  Quorvel record = record_of(rows);
  auto ages = call(all_nodes_expression(), "attribute", {attribute_name("age")});
  auto kept = call(all_nodes_expression(), "filter", {source(call(ages, "greater_than", {literal(Value(std::int64_t{90}))}))});
  auto result = evaluate(record, kept);
  ASSERT_TRUE(result.ok());
  Lines expected;
  for (std::int64_t n = 0; n < 600; ++n) {
    if (n % 7 == 3) expected.push_back(std::to_string(n) + " ! operation `Attribute` failed at element `" +
                                       std::to_string(n) + "`: no attribute `\"age\"`");
    else if (n % 100 > 90) expected.push_back(std::to_string(n));
  }
  Lines got = lines_of(*result);
  for (auto& line : got) line = line.substr(0, line.find('\n'));
  EXPECT_EQ(got, expected);
}

TEST(FilterKernel, AFilterOfAFilterComposesSelections) {
  StateRows rows;
  for (std::int64_t n = 0; n < 300; ++n) rows.nodes.push_back({Identifier(n), attrs({{"age", Value(n)}})});
  Quorvel record = record_of(rows);
  auto ages = call(all_nodes_expression(), "attribute", {attribute_name("age")});
  auto over = call(all_nodes_expression(), "filter", {source(call(ages, "greater_than", {literal(Value(std::int64_t{100}))}))});
  auto both = call(over, "filter", {source(call(ages, "less_than", {literal(Value(std::int64_t{104}))}))});
  auto read = call(both, "attribute", {attribute_name("age")});
  auto result = evaluate(record, read);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(lines_of(*result), (Lines{"101 = 101", "102 = 102", "103 = 103"}));
}

// A dropping argument that does not cover an element drops it: comparisons and
// filters then hand on a selection, across batches.
TEST(DroppingArguments, UncoveredElementsAreDroppedByComparisonsAndFilters) {
  StateRows rows;
  for (std::int64_t n = 0; n < 600; ++n) rows.nodes.push_back({Identifier(n), attrs({{"age", Value(n)}})});
  Quorvel record = record_of(rows);
  auto ages = call(all_nodes_expression(), "attribute", {attribute_name("age")});
  auto some = call(all_nodes_expression(), "filter",
                   {source(call(ages, "greater_than", {literal(Value(std::int64_t{500}))}))});
  auto some_ages = call(some, "attribute", {attribute_name("age")});
  auto compared = evaluate(record, call(ages, "greater_than_or_equal_to", {DynArgument::drop_missing(some_ages)}));
  ASSERT_TRUE(compared.ok());
  Lines expected;
  for (std::int64_t n = 501; n < 600; ++n) expected.push_back(std::to_string(n) + " = true");
  EXPECT_EQ(lines_of(*compared), expected);
  auto mask = call(some_ages, "less_than", {literal(Value(std::int64_t{503}))});
  auto kept = evaluate(record, call(all_nodes_expression(), "filter", {DynArgument::drop_missing(mask)}));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(lines_of(*kept), (Lines{"501", "502"}));
}

// 300 nodes numbered 0 to 299, and the lane index of node n.
struct NumberedNodes {
  Quorvel record = [] {
    StateRows rows;
    for (std::int64_t n = 0; n < 300; ++n) rows.nodes.push_back({Identifier(n)});
    return record_of(rows);
  }();
  DynIndex node(std::int64_t n) const {
    return DynIndex::node(*find_node_address(*record.state, IdentifierRef::borrowed(Identifier(n))));
  }
  // A full first batch of nodes 0 to 255, then `more`.
  template <class T>
  std::vector<IndexedElement<T>> elements(const std::function<Part<T>(std::int64_t)>& part,
                                          std::initializer_list<std::int64_t> more = {}) const {
    std::vector<IndexedElement<T>> out;
    for (std::int64_t n = 0; n < 256; ++n) out.push_back({node(n), part(n)});
    for (std::int64_t n : more) out.push_back({node(n), part(n)});
    return out;
  }
};

// Arguments go into their address table a batch at a time; a repeated index is
// caught wherever it sits, this batch or an earlier one.
template <class T>
void expect_repeats_fail(const std::function<Part<T>(std::int64_t)>& part) {
  const NumberedNodes nodes;
  for (std::int64_t repeat : {std::int64_t{290}, std::int64_t{3}}) {
    auto elements =
        repeat == 3 ? nodes.elements<T>(part, {280, 3, 299}) : nodes.elements<T>(part, {280, 290, 299, 290});
    VectorStream<IndexedElement<T>> stream(std::move(elements));
    auto prepared = KeyedArgument<T>::prepare(stream, *nodes.record.state);
    ASSERT_FALSE(prepared.ok()) << repeat;
    EXPECT_EQ(prepared.error()->kind().name, "DuplicateIndex");
    EXPECT_NE(prepared.error()->text().find("`" + std::to_string(repeat) + "`"), std::string::npos)
        << prepared.error()->text();
  }
}

Part<DynValue> int_part(std::int64_t n) { return Part<DynValue>(DynValue::scalar_int(n)); }

TEST(MaskArguments, ARepeatedIndexFailsWithinABatchAndAcrossBatches) {
  expect_repeats_fail<Mask>([](std::int64_t n) { return Part<Mask>(n % 2 == 0); });
}

// Value arguments of one typed column go into their own address table: a
// repeat is caught there too, and a later element of another kind moves the
// table into parts without losing what it held.
TEST(ValueArguments, TheTypedTableCatchesRepeatsAndGivesWayToOtherKinds) {
  expect_repeats_fail<DynValue>(int_part);
  const NumberedNodes nodes;
  const GraphState& graph = *nodes.record.state;
  auto node = [&nodes](std::int64_t n) { return nodes.node(n); };
  const struct {
    const char* name;
    std::function<Part<DynValue>()> later;
  } others[] = {{"float", [] { return Part<DynValue>(DynValue::scalar_float(0.5)); }},
                {"null", [] { return Part<DynValue>(DynValue::null_scalar()); }},
                {"failure", [] { return Part<DynValue>::failed_with(new_failure<ModuloByZeroCause>("Op")); }}};
  for (const auto& other : others) {
    auto elements = nodes.elements<DynValue>(int_part);
    elements.push_back({node(290), other.later()});
    VectorStream<IndexedElement<DynValue>> stream(std::move(elements));
    auto prepared = KeyedArgument<DynValue>::prepare(stream, graph);
    ASSERT_TRUE(prepared.ok()) << other.name;
    EXPECT_FALSE(prepared.value().value_table().has_value()) << other.name;
    auto kept = prepared.value().find(node(7));
    ASSERT_TRUE(kept && !kept->failed()) << other.name;
    EXPECT_EQ(kept->value().as_scalar().as_int(), 7) << other.name;
    auto later = prepared.value().find(node(290));
    ASSERT_TRUE(later.has_value()) << other.name;
    EXPECT_EQ(later->failed(), std::string_view(other.name) == "failure");
    EXPECT_FALSE(prepared.value().find(node(291)).has_value());
  }
  VectorStream<IndexedElement<DynValue>> typed(nodes.elements<DynValue>(int_part));
  auto prepared = KeyedArgument<DynValue>::prepare(typed, graph);
  ASSERT_TRUE(prepared.ok() && prepared.value().value_table().has_value());
  EXPECT_EQ(prepared.value().find(node(255))->value().as_scalar().as_int(), 255);
  EXPECT_FALSE(prepared.value().find(node(256)).has_value());
}

// Attribute reads: typed leaves fill a typed column; leaves of different kinds
// in one batch, nulls and missing values keep their places.
TEST(AttributeKernel, LeavesOfEveryKindKeepValuesNullsAndFailuresInPlace) {
  StateRows rows;
  for (std::int64_t n = 0; n < 520; ++n) {
    Value value = n < 256 ? Value(n) : n < 512 ? Value(static_cast<double>(n) + 0.5) : Value("t" + std::to_string(n));
    if (n == 5 || n == 300) value = Value();
    rows.nodes.push_back({Identifier(n), n == 7 || n == 519 ? attrs() : attrs({{"a", value}})});
  }
  rows.nodes[515].attributes = attrs({{"a", Value(std::int64_t{1})}});  // a string leaf turned mixed
  Quorvel record = record_of(rows);
  auto result = evaluate(record, call(all_nodes_expression(), "attribute", {attribute_name("a")}));
  ASSERT_TRUE(result.ok());
  const Lines lines = lines_of(*result);
  ASSERT_EQ(lines.size(), 520u);
  EXPECT_EQ(lines[4], "4 = 4");
  EXPECT_EQ(lines[5], "5 = Null");
  EXPECT_EQ(lines[7].substr(0, 34), "7 ! operation `Attribute` failed a");
  EXPECT_EQ(lines[300], "300 = Null");
  EXPECT_EQ(lines[301], "301 = 301.5");
  EXPECT_EQ(lines[514], "514 = \"t514\"");
  EXPECT_EQ(lines[515], "515 = 1");
  EXPECT_EQ(lines[519].substr(0, 36), "519 ! operation `Attribute` failed a");
}

// Missing attributes left unmade for the policy that reads them, against the
// same lane read through a stream that asks for nothing (its failures made):
// every kind, Nulls and gaps scattered, a mixed leaf read dynamically, sizes
// around the batch, and replacements of the column's type, another type,
// Null, and a keyed argument that fails where the element keeps its own.
// What passed through: the elements handed on and the failures left unmade.
struct Passed {
  std::size_t elements = 0;
  std::size_t unmade = 0;
};

// Hands its input's batches on, counting what passes; passes a request for
// unmade failures on only when `forward`.
template <class E>
class PassThroughStream final : public LaneStream<E> {
 public:
  PassThroughStream(StreamBox<E> input, bool forward, Passed& passed)
      : input_(std::move(input)), forward_(forward), passed_(passed) {}
  bool next_batch(LaneBatch& out, std::size_t capacity) override {
    if (!input_->next_batch(out, capacity)) return false;
    passed_.elements += out.count();
    if (out.deferred.any())
      for (std::uint64_t word : out.deferred.words) passed_.unmade += static_cast<std::size_t>(__builtin_popcountll(word));
    return true;
  }
  SizeHint size_hint() const override { return input_->size_hint(); }
  bool defer_failures(bool dropping) override { return forward_ && input_->defer_failures(dropping); }

 private:
  StreamBox<E> input_;
  bool forward_;
  Passed& passed_;
};

struct GapCase {
  const char* name;
  OperationId policy;
  std::optional<Value> constant;  // else the keyed `int` of the record
};

class GapTable : public ::testing::TestWithParam<std::tuple<std::int64_t, const char*, GapCase>> {
 protected:
  static Quorvel gapped(std::int64_t size) {
    std::mt19937 rng(static_cast<std::uint32_t>(size));
    StateRows rows;
    for (std::int64_t n = 0; n < size; ++n) {
      AttributeMap a;
      auto put = [&](const char* name, Value value, bool nulls = true) {
        const unsigned roll = rng() % 20;
        if (roll >= 3) a.emplace(name, roll == 3 && nulls ? Value() : std::move(value));
      };
      put("int", Value(n % 90));
      put("float", Value(static_cast<double>(n) / 4.0));
      put("text", Value("t" + std::to_string(n % 7)));
      put("bool", Value(n % 3 == 0));
      put("datetime", Value(DateTime{static_cast<std::int32_t>(n), 2, 3}));
      put("duration", Value(Duration{n - 100, 0}));
      put("mixed", n % 5 == 0 ? Value("m") : Value(n));
      put("sparse", Value(n % 90), false);
      put("sparse_text", Value("s" + std::to_string(n % 11)), false);
      put("sparse_bool", Value(n % 4 == 1), false);
      rows.nodes.push_back({Identifier(n), a});
    }
    return record_of(rows);
  }

  static Lines run(const Quorvel& record, const char* attribute, const GapCase& c, bool made, Passed& passed) {
    const GraphState& graph = *record.state;
    auto read = call(all_nodes_expression(), "attribute", {attribute_name(attribute)});
    auto lane = read.root()->evaluate(EvalContext{graph});
    EXPECT_TRUE(lane.ok());
    DynLane input = std::move(lane).value();
    const DynValueOwned literal = DynValueOwned::scalar(c.constant.value_or(Value()));
    EvaluatedOperands operands;
    if (c.constant) {
      operands.value = std::make_shared<const EvaluatedArgument<DynValue>>(
          EvaluatedArgument<DynValue>::literal_value(&literal, graph));
    } else if (c.policy == OperationId::OnErrorReplace) {
      // The expression outlives its lane, which reads the name it holds.
      const auto read_ints = call(all_nodes_expression(), "attribute", {attribute_name("int")});
      auto ints = read_ints.root()->evaluate(EvalContext{graph});
      EXPECT_TRUE(ints.ok());
      DynLane evaluated = std::move(ints).value();
      with_multiple_arity(evaluated.arity(), [&]<Arity A>() {
        auto stream = std::move(evaluated).template unwrap<LaneKind::IndexedValue, A>();
        auto prepared = KeyedArgument<DynValue>::prepare(*stream, graph);
        EXPECT_TRUE(prepared.ok());
        operands.value = std::make_shared<const EvaluatedArgument<DynValue>>(
            EvaluatedArgument<DynValue>::keyed(std::move(prepared).value()));
      });
    }
    Lines lines;
    with_multiple_arity(input.arity(), [&]<Arity A>() {
      auto stream = std::move(input).template unwrap<LaneKind::IndexedValue, A>();
      stream = std::make_unique<PassThroughStream<IndexedElement<DynValue>>>(std::move(stream), !made, passed);
      const LaneRow& row = operation_row(c.policy).lanes[static_cast<int>(LaneKind::IndexedValue)];
      auto output = row.apply[0](EvalContext{graph}, OperationPayload{},
                                 DynLane::make<LaneKind::IndexedValue, A>(std::move(stream)), operands);
      EXPECT_TRUE(output.ok());
      DynLane out = std::move(output).value();
      with_multiple_arity(out.arity(), [&]<Arity B>() {
        auto result = std::move(out).template unwrap<LaneKind::IndexedValue, B>();
        for (auto& e : drain(*result)) {
          std::string line = dyn_index_to_string(resolve_dyn_index_owned(e.index, graph));
          if (e.part.failed()) {
            line += " ! " + e.part.failure()->text();
          } else {
            line += " = ";
            line += dyn_value_role_word(e.part.value());
            line += " ";
            dyn_value_display(e.part.value(), line);
          }
          lines.push_back(std::move(line));
        }
      });
    });
    return lines;
  }
};

const GapCase kGapCases[] = {
    {"drop", OperationId::OnErrorDrop, std::nullopt},
    {"replace_int", OperationId::OnErrorReplace, Value(std::int64_t{-1})},
    {"replace_float", OperationId::OnErrorReplace, Value(0.5)},
    {"replace_text", OperationId::OnErrorReplace, Value("r")},
    {"replace_bool", OperationId::OnErrorReplace, Value(true)},
    {"replace_datetime", OperationId::OnErrorReplace, Value(DateTime{1, 1, 1})},
    {"replace_duration", OperationId::OnErrorReplace, Value(Duration{1, 0})},
    {"replace_null", OperationId::OnErrorReplace, Value()},
    {"replace_keyed_failing_where_int_is_missing", OperationId::OnErrorReplace, std::nullopt},
};
const char* const kGapAttributes[] = {"int", "float", "text", "bool", "datetime", "duration", "mixed", "sparse",
                                      "sparse_text", "sparse_bool"};

TEST_P(GapTable, UnmadeFailuresGiveWhatMadeOnesGive) {
  const auto& [size, attribute, c] = GetParam();
  const Quorvel record = gapped(size);
  Passed left_unmade, made_anyway;
  const Lines unmade = run(record, attribute, c, false, left_unmade);
  const Lines made = run(record, attribute, c, true, made_anyway);
  EXPECT_EQ(unmade, made);
  EXPECT_EQ(made_anyway.unmade, 0u);
  // Unmade, or left out by a read that knows they are dropped.
  if (size > 1) {
    EXPECT_TRUE(left_unmade.unmade > 0 || left_unmade.elements < made_anyway.elements);
  }
  if (size > 1 && c.policy == OperationId::OnErrorReplace) {
    EXPECT_EQ(unmade.size(), static_cast<std::size_t>(size));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, GapTable,
    ::testing::Combine(::testing::Values(1, 255, 256, 257, 700), ::testing::ValuesIn(kGapAttributes),
                       ::testing::ValuesIn(kGapCases)),
    [](const auto& info) {
      return std::get<2>(info.param).name + std::string("_") + std::get<1>(info.param) + "_" +
             std::to_string(std::get<0>(info.param));
    });

}  // namespace
}  // namespace rozodudo::query::testing

namespace rozodudo::query::testing {
namespace {

// Attribute reads and presence over leaves of every kind with Nulls and
// missing values: runs of whole leaves, a run with an absent slot, a read
// through a filter, and one through a filter on another attribute (absent
// slots among addresses that are not consecutive), each element in its place.
class GappedReads : public ::testing::TestWithParam<ValueKind> {
 protected:
  static Value value_of(ValueKind kind, std::int64_t n) {
    switch (kind) {
      case ValueKind::Int: return Value(n - 300);
      case ValueKind::Float: return Value(static_cast<double>(n) / 4);
      case ValueKind::String: return Value(std::string(static_cast<std::size_t>(n % 5), 't'));
      case ValueKind::Bool: return Value(n % 3 == 0);
      case ValueKind::DateTime: return Value(DateTime{2020, 1, static_cast<std::uint32_t>(n)});
      default: return Value(Duration{n, 0});
    }
  }
  static bool missing(std::int64_t n) { return n == 400 || (n >= 520 && n < 530); }
  static bool null(std::int64_t n) { return n % 5 == 2 || n % 64 == 63; }
};

TEST_P(GappedReads, ValuesNullsAndPresenceKeepTheirPlaces) {
  const ValueKind kind = GetParam();
  StateRows rows;
  Lines values, present, kept, nulls, sound, even_values, even_kept;
  for (std::int64_t n = 0; n < 600; ++n) {
    const Value value = null(n) ? Value() : value_of(kind, n);
    AttributeMap a = missing(n) ? attrs({{"b", Value(n)}}) : attrs({{"a", value}});
    if (n % 2 == 0) a.emplace("even", Value(true));
    rows.nodes.push_back({Identifier(n), a});
    std::string line = std::to_string(n) + " = ";
    present.push_back(line + (missing(n) ? "false" : "true"));
    if (missing(n)) {
      values.push_back(std::to_string(n) + " ! operation `Attribute` failed at element `" + std::to_string(n) +
                       "`: no attribute `\"a\"`");
      if (n % 2 == 0) even_values.push_back(values.back());
      continue;
    }
    nulls.push_back(std::to_string(n) + " = " + (null(n) ? "true" : "false"));
    dyn_value_display(DynValue::scalar(value_view(value)), line);
    values.push_back(line);
    kept.push_back(line);
    if (!null(n)) sound.push_back(line);
    if (n % 2 == 0) {
      even_values.push_back(line);
      even_kept.push_back(line);
    }
  }
  Quorvel record = record_of(rows);
  auto first_line = [](Lines lines) {
    for (auto& line : lines) line = line.substr(0, line.find('\n'));
    return lines;
  };
  auto read = evaluate(record, call(all_nodes_expression(), "attribute", {attribute_name("a")}));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(first_line(lines_of(*read)), values);
  auto has = call(all_nodes_expression(), "has_attribute", {attribute_name("a")});
  auto presence = evaluate(record, has);
  ASSERT_TRUE(presence.ok());
  EXPECT_EQ(lines_of(*presence), present);
  auto present_nodes = call(all_nodes_expression(), "filter", {source(has)});
  auto a = call(present_nodes, "attribute", {attribute_name("a")});
  auto filtered = evaluate(record, a);
  ASSERT_TRUE(filtered.ok());
  EXPECT_EQ(lines_of(*filtered), kept);
  // The Null tests read the validity alone; the values past them are read through a selection.
  auto is_null = evaluate(record, call(a, "is_null"));
  ASSERT_TRUE(is_null.ok());
  EXPECT_EQ(lines_of(*is_null), nulls);
  auto past_nulls = evaluate(record, call(a, "filter", {source(call(call(a, "is_null"), "not"))}));
  ASSERT_TRUE(past_nulls.ok());
  EXPECT_EQ(lines_of(*past_nulls), sound);
  // Every other node, through a filter on another attribute: ascending
  // addresses, not consecutive, absent slots and Nulls among them.
  auto even_nodes = call(all_nodes_expression(), "filter",
                         {source(call(all_nodes_expression(), "has_attribute", {attribute_name("even")}))});
  auto every_other = call(even_nodes, "attribute", {attribute_name("a")});
  auto read_every_other = evaluate(record, every_other);
  ASSERT_TRUE(read_every_other.ok());
  EXPECT_EQ(first_line(lines_of(*read_every_other)), even_values);
  auto dropped_every_other = evaluate(record, call(every_other, "on_error_drop"));
  ASSERT_TRUE(dropped_every_other.ok());
  EXPECT_EQ(lines_of(*dropped_every_other), even_kept);
}

std::string kind_name(const ::testing::TestParamInfo<ValueKind>& info) {
  constexpr const char* kNames[] = {"String", "Int", "Float", "Bool", "DateTime", "Duration"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Kinds, GappedReads,
                         ::testing::Values(ValueKind::Int, ValueKind::Float, ValueKind::String, ValueKind::Bool,
                                           ValueKind::DateTime, ValueKind::Duration),
                         kind_name);

}  // namespace
}  // namespace rozodudo::query::testing
