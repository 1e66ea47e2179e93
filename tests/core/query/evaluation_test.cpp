/*
 * Builds query expressions by operation name, evaluates them against small records and compares
 * the flattened lines, or checks the expressions themselves without a record. A call that fits no
 * kernel is refused while the expression is built, whereas a value that an operation cannot handle
 * fails later, at its own element, and leaves the evaluation as a whole ok. Tests that expect a
 * refusal therefore use `invoke_dynamic` directly, because the `call` helper reports a refusal as
 * a test failure.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace rozodudo::query::testing {
namespace {

using Lines = std::vector<std::string>;

// The failure keeps the operation and element where it arose, so the same text is expected after
// `filter` and `greater_than` have passed it on.
const std::string kMissingAge =
    "operation `Attribute` failed at element `3`: no attribute `\"age\"`\n"
    "help: filter the elements using `has_attribute(...)` first or handle missing attributes with `on_error(...)`";

class AgesTest : public ::testing::Test {
 protected:
  // Nodes 1 and 2 hold integers on either side of the threshold 30; node 3 has no `age`, which
  // puts one failing element into each evaluated result.
  Quorvel record = record_of({.nodes = {{1, attrs({{"age", Value(int64_t{25})}})},
                                         {2, attrs({{"age", Value(int64_t{40})}})},
                                         {3, attrs({{"name", Value("c")}})}}});
  // Only an expression: no attribute is read until a test evaluates it against `record`.
  DynExpressionHandle ages = call(all_nodes_expression(), "attribute", {attribute_name("age")});
};

TEST_F(AgesTest, AttributeReadsEachNodeAndFailsWhereTheAttributeIsMissing) {
  auto result = evaluate(record, ages);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->kind(), LaneKind::IndexedValue);
  EXPECT_EQ(result->arity(), Arity::Unordered);
  EXPECT_EQ(lines_of(*result), (Lines{"1 = 25", "2 = 40", "3 ! " + kMissingAge}));
}

// The mask is false for 25, true for 40 and failed for node 3. So node 1 is dropped, node 2 stays,
// and node 3 stays as a failure instead of being dropped silently.
TEST_F(AgesTest, FilterKeepsTrueElementsAndPutsTheMaskFailureInPlace) {
  auto over_thirty = call(ages, "greater_than", {literal(Value(int64_t{30}))});
  auto kept = call(all_nodes_expression(), "filter", {source(over_thirty)});
  auto result = evaluate(record, kept);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->kind(), LaneKind::IndexedUnit);
  EXPECT_EQ(lines_of(*result), (Lines{"2", "3 ! " + kMissingAge}));
}

// Both sides read the same ages, matched by node: 25 > 25 and 40 > 40 are false because the
// comparison is strict. Node 3 fails on both sides but yields one failure.
TEST_F(AgesTest, GreaterThanAcceptsAnExpressionArgumentAlignedByIndex) {
  auto doubled_threshold = call(ages, "greater_than", {source(ages)});
  auto result = evaluate(record, doubled_threshold);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(lines_of(*result), (Lines{"1 = false", "2 = false", "3 ! " + kMissingAge}));
}

TEST_F(AgesTest, IncomparableValuesFailAtTheElement) {
  auto compared = call(ages, "greater_than", {literal(Value("x"))});
  auto result = evaluate(record, compared);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(lines_of(*result)[0],
            "1 ! operation `GreaterThan` failed at element `1`: cannot compare values `25` and `\"x\"`\n"
            "help: narrow the values down first using is_string(), is_int(), is_float(), is_bool(), is_datetime() "
            "or is_duration()");
}

// `ages` already holds scalars, and `attribute` has no kernel for those, so the refusal comes
// before any record is involved.
TEST_F(AgesTest, NoKernelGivesOperationNotApplicable) {
  std::vector<CallArgument> args{attribute_name("x")};
  auto result = invoke_dynamic(ages, "attribute", args);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error()->kind().name, "OperationNotApplicable");
  EXPECT_EQ(result.error()->text(),
            "operation `dynamic invocation` failed: operation `attribute` is not applicable to an unordered Scalar "
            "values indexed by NodeIndex with arguments a field of type AttributeName\n"
            "help: choose an operation and arguments this expression supports");
}

}  // namespace
}  // namespace rozodudo::query::testing

namespace rozodudo::query::testing {
namespace {

using Lines = std::vector<std::string>;

TEST(EntityRoots, EdgesAndGroupsWalkTheirEntities) {
  Quorvel record = record_of({.groups = {"g", 7},
                              .nodes = {{1}, {2}},
                              .edges = {{1, 2, attrs({{"w", Value(1.5)}})}, {2, 1, {}}}});
  auto weights = evaluate(record, call(all_edges_expression(), "attribute", {attribute_name("w")}));
  ASSERT_TRUE(weights.ok());
  const Lines lines = lines_of(*weights);
  ASSERT_EQ(lines.size(), 2u);
  // The edge's index is not pinned here; only the text from the separator onwards is compared.
  EXPECT_EQ(lines[0].substr(lines[0].find(" = ")), " = 1.5");
  EXPECT_NE(lines[1].find("no attribute `\"w\"`"), std::string::npos);
  auto groups = evaluate(record, all_groups_expression());
  ASSERT_TRUE(groups.ok());
  EXPECT_EQ(lines_of(*groups), (Lines{"\"g\"", "7"}));
}

TEST(EntityRoots, GroupsCarryNoAttributes) {
  std::vector<CallArgument> args{attribute_name("a")};
  auto result = invoke_dynamic(all_groups_expression(), "attribute", args);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error()->kind().name, "OperationNotApplicable");
}

// The tree starts at the outermost operation and labels its arguments, while the line runs from
// the root selection outwards and puts the mask's own chain in brackets.
TEST(Plans, ExplainWritesTreesAndChains) {
  auto mask = call(call(all_nodes_expression(), "attribute", {attribute_name("age")}), "greater_than",
                   {literal(Value(int64_t{30}))});
  auto kept = call(all_nodes_expression(), "filter", {source(mask)});
  EXPECT_EQ(expression_tree(kept),
            "Filter\n├─ AllNodes\n└─ mask: GreaterThan\n   ├─ Attribute attribute=\"age\"\n   │  └─ AllNodes\n"
            "   └─ argument: 30");
  EXPECT_EQ(expression_line(kept),
            "AllNodes → Filter mask=(AllNodes → Attribute attribute=\"age\" → GreaterThan argument=(30))");
}

TEST(Identity, EqualTreesBuiltSeparatelyAreEqualAndHashAlike) {
  auto build = [](std::int64_t threshold) {
    auto mask = call(call(all_nodes_expression(), "attribute", {attribute_name("age")}), "greater_than",
                     {literal(Value(threshold))});
    return call(all_nodes_expression(), "filter", {source(mask)});
  };
  // `a` and `b` come from separate calls with equal thresholds; `c` differs in the threshold
  // alone. The hash of `c` is not compared, since unequal trees may collide.
  auto a = build(30), b = build(30), c = build(31);
  auto hash = [](const DynExpressionHandle& h) {
    Hasher hasher;
    h.root()->dyn_hash(hasher);
    return hasher.finish();
  };
  EXPECT_TRUE(a.root()->dyn_eq(*b.root()));
  EXPECT_EQ(hash(a), hash(b));
  EXPECT_FALSE(a.root()->dyn_eq(*c.root()));
  auto dropping = call(all_nodes_expression(), "filter",
                       {DynArgument::drop_missing(call(call(all_nodes_expression(), "attribute", {attribute_name("age")}),
                                                       "greater_than", {literal(Value(int64_t{30}))}))});
  // Dropping missing mask entries changes the type of the filter node itself, not just a field in
  // it.
  EXPECT_FALSE(a.root()->type_id() == dropping.root()->type_id());
  // As arguments, a plain and a dropping source differ by kind alone: unequal, hashed alike.
  const auto ages = call(all_nodes_expression(), "attribute", {attribute_name("age")});
  // The last argument states whether the source drops missing entries, and it matches how each
  // `DynArgument` was made.
  const ArgumentRef plain = convert_argument_corner(*DynArgument::from_source(ages), ArgumentElement::Value, Alignment::Keyed, false);
  const ArgumentRef dropped = convert_argument_corner(*DynArgument::drop_missing(ages), ArgumentElement::Value,
                                                      Alignment::Keyed, true);
  auto argument_hash = [](const ArgumentRef& argument) {
    Hasher hasher;
    argument->dyn_hash(hasher);
    return hasher.finish();
  };
  EXPECT_FALSE(plain->dyn_eq(*dropped));
  EXPECT_EQ(argument_hash(plain), argument_hash(dropped));
}

// Filtering can remove the one element of a definite lane, which leaves at most one. Expanding in
// order gives an ordered lane only if the input has an order to keep, so an unordered input stays
// unordered.
TEST(Arities, FilterOfADefiniteLaneIsSingle) {
  // The registry's output arity and the node's agree for every emission.
  EXPECT_EQ(emitted_arity(Emission::Dropping, Arity::Definite), Arity::Single);
  EXPECT_EQ(emitted_arity(Emission::Dropping, Arity::Unordered), Arity::Unordered);
  EXPECT_EQ(emitted_arity(Emission::ExpandingOrdered, Arity::Single), Arity::Ordered);
  EXPECT_EQ(emitted_arity(Emission::ExpandingOrdered, Arity::Unordered), Arity::Unordered);
  EXPECT_EQ(emitted_arity(Emission::ExpandingUnordered, Arity::Definite), Arity::Unordered);
}

}  // namespace
}  // namespace rozodudo::query::testing
