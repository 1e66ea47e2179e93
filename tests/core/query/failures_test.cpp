// Failure kinds: the message and hint of every kind, element texts, debug forms,
// sources, and record errors carried inside failures and back.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../graph/fixture.hpp"
#include "core/quorvel/datatypes/arithmetic.hpp"
#include "query/dynamic/bucket_arity.hpp"
#include "query/error/causes.hpp"
#include "query/registry/registry.hpp"

namespace rozodudo::query {
namespace {

using P = DynIndexOwned::Payload;

// The payload alternative is picked by position, so reordering the alternatives of `Payload` would
// change what this builds. Integers and strings both convert to `Identifier`, as in `node(1)` and
// `node("n")`.
DynIndexOwned node(Identifier id) { return DynIndexOwned{IndexDomain::Node, P(std::in_place_index<1>, std::move(id))}; }
// Written out, the tag is padded to sixteen digits and followed by the offset: `edge(3, 0)` reads
// `0000000000000003:0`.
DynIndexOwned edge(std::uint64_t tag, std::uint32_t offset) {
  return DynIndexOwned{IndexDomain::Edge, P(EdgeIndex{tag, offset})};
}
// A failure to put inside lists. Its cause has no hint, so it takes up exactly one line in the
// expected texts.
FailureRef inner(std::string_view operation, Identifier id) {
  return failure_with_element(new_failure<ModuloByZeroCause>(operation), node(std::move(id)));
}

// Shared by the comparison kinds and by the arithmetic error that is carried as a record error
// further down.
constexpr std::string_view kNarrowAll =
    "narrow the values down first using is_string(), is_int(), is_float(), is_bool(), is_datetime() or is_duration()";
// The same hint serves an element's own attribute and one on a traversed element.
constexpr std::string_view kMissingAttribute =
    "filter the elements using `has_attribute(...)` first or handle missing attributes with `on_error(...)`";

// One row of the catalogue. `kind` also becomes the test's name, so it has to be unique within the
// suite and made of characters that GoogleTest accepts in names.
struct KindCase {
  std::string kind;
  // A function rather than a finished failure, so that the failure is built inside the running
  // test and not while the suite is being registered.
  std::function<FailureRef()> make;
  std::string message;
  std::string hint;  // empty: the kind has no hint
};

class KindTexts : public ::testing::TestWithParam<KindCase> {};

// Checks the message and the hint on the cause alone, then the full text in which the failure
// joins them to its operation.
TEST_P(KindTexts, MessageAndHintOfTheKind) {
  const KindCase& c = GetParam();
  FailureRef failure = c.make();
  EXPECT_EQ(failure->kind().name, c.kind);
  std::string message;
  failure->cause().write_message(message);
  EXPECT_EQ(message, c.message);
  auto hint = failure->cause().hint();
  EXPECT_EQ(hint.value_or(""), c.hint);
  // The line above treats an absent hint and an empty one alike; this one tells them apart, so a
  // kind without a hint must return no value at all.
  EXPECT_EQ(hint.has_value(), !c.hint.empty());
  const std::string expected_text =
      "operation `Op` failed: " + c.message + (c.hint.empty() ? "" : "\nhelp: " + c.hint);
  // Some factories set an operation of their own, such as `Variance` or `dynamic invocation`. The
  // expected text assumes `Op`, so those rows are checked by message and hint only.
  if (failure->operation() == "Op") { EXPECT_EQ(failure->text(), expected_text); }
}

// The payload is captured by copy and handed over as const values, so the function can be called
// repeatedly. Types are deduced by value, which is why rows spell out `std::string_view(...)` or
// `std::string(...)`: a bare literal would arrive as a `const char*`.
template <class C, class... A>
std::function<FailureRef()> make(A... payload) {
  return [=] { return new_failure<C>("Op", payload...); };
}

// Receiver for the `OperationNotApplicable` row, whose message describes it as an unordered unit
// lane indexed by NodeIndex.
const LaneDescriptor kNodeUnits = LaneDescriptor::lane(
    ShapeDescriptor::indexed_by(IndexDescriptor::of(Domain::NodeIndex), ValueDescriptor::unit()), Arity::Unordered);

// Rows use `make` where a cause is built directly from its payload. They use a lambda where a
// factory function builds the failure, for instance because a braced list of failures cannot be
// deduced through a template parameter pack. The last argument names each test after its kind, so
// a second row for the same kind would clash; further payload types of one kind are covered by
// separate tests below.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, KindTexts,
    ::testing::Values(
        KindCase{"InvalidMedianValue", make<InvalidMedianValueCause>(Value("x")),
                 "cannot calculate the median of value `\"x\"`",
                 "narrow the values down first using is_int(), is_float(), is_datetime() or is_duration()"},
        KindCase{"InvalidStandardDeviationValue", make<InvalidStandardDeviationValueCause>(Value(true)),
                 "cannot calculate standard deviation of value `true`",
                 "narrow the values down first using is_int() or is_float()"},
        KindCase{"InvalidVarianceValue", [] { return new_invalid_variance_failure(Value(true)); },
                 "cannot calculate variance of value `true`", "narrow the values down first using is_int() or is_float()"},
        KindCase{"ArgumentMissing", make<ArgumentMissingCause>(ArgumentMissingReason::Uncovered),
                 "argument did not cover this index",
                 "make the argument cover the subject's elements or state a policy with `on_missing(...)`"},
        KindCase{"DivisionByZero", make<DivisionByZeroCause>(Value(int64_t{35})), "cannot divide `35` by zero", ""},
        KindCase{"ModuloByZero", make<ModuloByZeroCause>(), "cannot calculate a remainder with a zero modulus", ""},
        KindCase{"IncomparableValues", make<IncomparableValuesOf<ValueForm>>(Value(int64_t{1}), Value("a")),
                 "cannot compare values `1` and `\"a\"`", std::string(kNarrowAll)},
        KindCase{"IncomparableValuesAt",
                 make<IncomparableValuesAtCause>(DynValueOwned::scalar(Value(int64_t{1})),
                                                 DynValueOwned::scalar(Value("b")), node(1), node("n")),
                 "cannot compare value `1` at element `1` with value `\"b\"` at element `\"n\"`",
                 std::string(kNarrowAll)},
        KindCase{"InvalidCast", make<InvalidCastOf<ValueForm>>(Value("x"), DataType(DataTypeKind::Int)),
                 "cannot cast `\"x\"` to Int", ""},
        KindCase{"InvalidTransition",
                 make<InvalidTransitionOf<RoleWordForm>>(std::string_view("node entity reference"),
                                                         std::string_view("Scalar")),
                 "cannot represent `node entity reference` as Scalar", ""},
        KindCase{"UnsupportedValueRole",
                 make<UnsupportedValueRoleCause>(std::string_view("GroupBy"), std::string_view("failure")),
                 "a failure value does not support `GroupBy`",
                 "handle the failing elements with `on_error(...)` before using them for GroupBy"},
        KindCase{"EvaluationCacheQuorvelMismatch", [] { return new_evaluation_cache_mismatch_failure("Op"); },
                 "the evaluation cache belongs to a different quorvel", ""},
        KindCase{"InvalidPartitionBucketArity",
                 make<InvalidPartitionBucketArityCause>(std::string_view("at most one"), std::uint64_t{3}),
                 "partition bucket requires at most one element(s), but received 3", ""},
        KindCase{"MissingGroupAggregate", make<MissingGroupAggregateCause>(),
                 "no aggregate value for the element's group",
                 "ensure every group produces a value or handle the gap with `on_error(...)`"},
        KindCase{"MissingGroupBucket", make<MissingGroupBucketCause>(), "no group for the element's key",
                 "broadcast over keys the partition holds"},
        KindCase{"UnresolvedBucketFailures",
                 [] { return new_unresolved_bucket_failures("Op", {inner("A", 1), inner("B", 2)}); },
                 "2 unresolved bucket failure(s) cannot be represented by this exit",
                 "resolve retained bucket failures with `on_bucket_error(...)` before this exit"},
        KindCase{"UnresolvedGroupKeyFailures", [] { return new_unresolved_group_key_failures("Op", {}); },
                 "0 unresolved grouping-key failure(s) cannot be represented by this exit",
                 "resolve retained key failures with `on_key_error(...)` before this exit"},
        KindCase{"DuplicateExpandedChildIndex", make<DuplicateExpandedChildIndexCause>(node(3)),
                 "expanded child index `3` occurs more than once under one parent",
                 "emit each child index at most once for one expanded parent"},
        KindCase{"DuplicateIndex", [] { return new_duplicate_index_failure("Op", node("a")); },
                 "index `\"a\"` occurs more than once", "provide each index at most once"},
        KindCase{"NoChildIndex", make<NoChildIndexCause>(node(7)), "address `parent(7)` has no child component",
                 "parent(...) addresses mark parents whose expansion failed; handle those elements with on_error "
                 "before projecting child indices"},
        KindCase{"UncoveredIndices",
                 make<UncoveredIndicesCause>(std::vector<DynIndexOwned>{node(1), node("b"), node(3)}),
                 "3 uncovered element(s)\nindex `1` is not covered\nindex `\"b\"` is not covered\nindex `3` is not "
                 "covered",
                 "ignore the uncovered elements with `on_missing(Drop)`"},
        KindCase{"UnresolvedIndex", make<UnresolvedIndexCause>(node(9)), "index `9` does not exist", ""},
        KindCase{"InvalidClipBounds", make<InvalidClipBoundsOf<PositionForm>>(std::uint64_t{5}, std::uint64_t{3}),
                 "lower clip bound `5` exceeds upper clip bound `3`",
                 "provide a lower bound that does not exceed the upper bound"},
        KindCase{"NegativeSquareRoot", make<NegativeSquareRootCause>(Value(int64_t{-1})),
                 "cannot take the square root of negative `-1`", ""},
        KindCase{"NonNumericValue", make<NonNumericValueOf<AttributeNameForm>>(Identifier("n")),
                 "`\"n\"` is not a numeric value", ""},
        KindCase{"NonPositiveLogarithm", make<NonPositiveLogarithmCause>(Value(0.0)),
                 "cannot take the logarithm of non-positive `0`", ""},
        KindCase{"RaisedFailures", [] { return new_raised_failures("Op", {inner("A", 1), inner("B", "b")}); },
                 "2 failing element(s)\n"
                 "operation `A` failed at element `1`: cannot calculate a remainder with a zero modulus\n"
                 "operation `B` failed at element `\"b\"`: cannot calculate a remainder with a zero modulus",
                 "drop the failing elements with `on_error(Drop)` or replace them with `on_error(Replace(...))`"},
        KindCase{"EmptySplitDelimiter", make<EmptySplitDelimiterCause>(), "split delimiter cannot be empty", ""},
        KindCase{"InvalidPaddingCharacter", make<InvalidPaddingCharacterCause>(std::string("ab")),
                 "padding requires exactly one character, got `ab`", ""},
        KindCase{"InvalidRegexPattern", make<InvalidRegexPatternCause>(std::string("("), std::string("unclosed group")),
                 "`(` is not a valid regular expression: unclosed group", ""},
        KindCase{"InvalidStringSlice",
                 make<InvalidStringSliceCause>(std::uint64_t{2}, std::uint64_t{9}, std::uint64_t{4}),
                 "character range 2..9 is invalid for a string of length 4", ""},
        KindCase{"NonStringValue", make<NonStringValueOf<NodeIndexForm>>(Identifier(int64_t{7})),
                 "`7` is not a string value", ""},
        KindCase{"StringLengthOverflow", make<StringLengthOverflowCause>(std::uint64_t{5}),
                 "string character count `5` does not fit in an integer value", ""},
        KindCase{"StringPaddingOverflow", make<StringPaddingOverflowCause>(std::uint64_t{7}),
                 "padded string width `7` exceeds the supported capacity", ""},
        KindCase{"MissingAttribute", make<MissingAttributeCause>(Identifier("age")), "no attribute `\"age\"`",
                 std::string(kMissingAttribute)},
        KindCase{"MissingTraversedAttribute", make<MissingTraversedAttributeCause>(Identifier(int64_t{7}), edge(3, 0)),
                 "no attribute `7` on the traversed element `0000000000000003:0`", std::string(kMissingAttribute)},
        KindCase{"External", make<ExternalCause>(std::string("memory allocation failed")), "memory allocation failed",
                 ""},
        KindCase{"QuorvelError",
                 [] { return new_quorvel_error_failure("Op", QuorvelError(quorvel_error::GroupNotFound{"g"})); },
                 "Cannot find group with index `\"g\"`", "add the group first or check `groups()` before querying"},
        KindCase{"OperationNotApplicable", [] { return operation_not_applicable("sum", kNodeUnits, {}); },
                 "operation `sum` is not applicable to an unordered unit values indexed by NodeIndex without "
                 "arguments",
                 "choose an operation and arguments this expression supports"}),
    [](const auto& info) { return info.param.kind; });

// The codes are taken as consecutive from 0 up to `kFailureKindCount`, so a new kind needs its
// enumerator and its name at the same position.
TEST(FailureKinds, TheTableCoversEveryKindInCatalogueOrder) {
  for (int i = 0; i < kFailureKindCount; ++i)
    EXPECT_EQ(failure_kind_name(static_cast<FailureKindCode>(i)), kFailureKindNames[i]);
  // The loop only compares names by number. These two checks tie actual enumerators to their
  // names, which would expose a table shifted against the enum.
  EXPECT_EQ(failure_kind_name(FailureKindCode::InvalidMedianValue), "InvalidMedianValue");
  EXPECT_EQ(failure_kind_name(FailureKindCode::OperationNotApplicable), "OperationNotApplicable");
}

// Equality of kinds takes the payload type into account, not the name alone. Code that wants all
// forms of a kind has to compare names, while code that compares kinds sees each form separately.
TEST(FailureKinds, OneNameOverSeveralPayloadTypesIsSeveralKinds) {
  auto values = new_failure<IncomparableValuesOf<ValueForm>>("x", Value(int64_t{1}), Value(int64_t{2}));
  auto nodes = new_failure<IncomparableValuesOf<NodeIndexForm>>("x", Identifier(int64_t{1}), Identifier(int64_t{2}));
  auto dynamic = new_failure<IncomparableValuesCause>("x", DynValueOwned::scalar(Value(int64_t{1})),
                                                      DynValueOwned::scalar(Value(int64_t{2})));
  EXPECT_EQ(values->kind().name, nodes->kind().name);
  EXPECT_FALSE(values->kind() == nodes->kind());
  EXPECT_FALSE(values->kind() == dynamic->kind());
  // The hint depends on what went wrong and not on the payload's type, so it stays the same across
  // the forms.
  EXPECT_EQ(values->cause().hint(), nodes->cause().hint());
  // One cause type can also give several kinds: here the payload is an edge index in one failure
  // and a node index in the other.
  auto on_edge = new_failure<UnresolvedIndexCause>("x", edge(1, 0));
  EXPECT_FALSE(on_edge->kind() == new_failure<UnresolvedIndexCause>("y", node(1))->kind());
}

// The hint is the same for both reasons, so the reason shows in the message and in the source. For
// `Empty` the source reads `argument provided no value for this lookup`; the catalogue row above
// holds the wording for `Uncovered`.
TEST(FailureKinds, ArgumentMissingReasonsShareTheHintAndAreTheSource) {
  auto empty = new_failure<ArgumentMissingCause>("x", ArgumentMissingReason::Empty);
  auto uncovered = new_failure<ArgumentMissingCause>("x", ArgumentMissingReason::Uncovered);
  EXPECT_EQ(empty->cause().hint(), uncovered->cause().hint());
  // Stops the test here if there is no source, because the next line dereferences it.
  ASSERT_NE(empty->cause().source(), nullptr);
  EXPECT_EQ(empty->cause().source()->message(), "argument provided no value for this lookup");
}

TEST(FailureKinds, ListsHaveTheirFirstFailureAsSource) {
  auto first = inner("A", 1);
  // Compared by address: the list holds the very failure it was given and not a copy. An empty
  // list has nothing to point at and returns null.
  EXPECT_EQ(new_raised_failures("Raise", {first, inner("B", 2)})->cause().source(), first.get());
  EXPECT_EQ(new_raised_failures("Raise", {})->cause().source(), nullptr);
  // The older names of the interface: the source again and a fixed text.
  const auto listed = new_raised_failures("Raise", {first});
  EXPECT_EQ(listed->cause().cause(), listed->cause().source());
  EXPECT_EQ(listed->cause().description(), "description() is deprecated; use Display");
  // With no failures the count reads 0 and the hint follows directly, with no blank line where the
  // list would be.
  auto raised = new_raised_failures("Raise", {});
  EXPECT_EQ(raised->text(),
            "operation `Raise` failed: 0 failing element(s)\nhelp: drop the failing elements with `on_error(Drop)` or "
            "replace them with `on_error(Replace(...))`");
}

// The catalogue's lists use failures without hints. Here the inner failure has one, so the text
// holds two `help:` lines: the inner one straight after its failure, and the list's own at the
// very end.
TEST(FailureKinds, RaisedFailuresWriteEachFailureWithItsHintBeforeTheirOwn) {
  auto missing = failure_with_element(new_failure<MissingAttributeCause>("Attribute", Identifier("age")), node(4));
  std::string text = new_raised_failures("Raise", {missing})->text();
  EXPECT_EQ(text,
            "operation `Raise` failed: 1 failing element(s)\n"
            "operation `Attribute` failed at element `4`: no attribute `\"age\"`\n"
            "help: " + std::string(kMissingAttribute) +
                "\nhelp: drop the failing elements with `on_error(Drop)` or replace them with `on_error(Replace(...))`");
}

// Debug forms name the type around each value, such as `Int(1)` or `Node(Int(1))`, where messages
// show a plain `1`. The one string is reused, so it is cleared before each new form is written.
TEST(FailureDebug, StructuralFormsOfCausesFailuresAndKinds) {
  std::string out;
  // The failure is a temporary that lives until the end of the full statement, so the cause
  // reached through it is still valid while it writes.
  new_failure<IncomparableValuesAtCause>("Max", DynValueOwned::scalar(Value(int64_t{1})),
                                         DynValueOwned::scalar(Value("b")), node(1), node(2))
      ->cause()
      .write_debug(out);
  EXPECT_EQ(out,
            "IncomparableValuesAt { first: Scalar(Int(1)), second: Scalar(String(\"b\")), first_element: "
            "Node(Int(1)), second_element: Node(Int(2)) }");
  out.clear();
  // A cause without payload writes its bare name, with no braces.
  new_failure<EmptySplitDelimiterCause>("Split")->cause().write_debug(out);
  EXPECT_EQ(out, "EmptySplitDelimiter");
  out.clear();
  auto failure = new_failure<InvalidStringSliceCause>("Slice", std::uint64_t{2}, std::uint64_t{9}, std::uint64_t{4});
  failure->write_debug(out);
  // The kind's identifier sits between the two checked ends and is left out of the comparison, so
  // the test does not depend on its value.
  EXPECT_TRUE(out.starts_with("Failure { operation: \"Slice\", element: None, kind: FailureKind { identifier: "))
      << out;
  EXPECT_TRUE(out.ends_with("name: \"InvalidStringSlice\" }, cause: InvalidStringSlice { start: 2, end: 9, length: 4 } }"))
      << out;
  out.clear();
  new_failure<ArgumentMissingCause>("x", ArgumentMissingReason::Empty)->cause().write_debug(out);
  EXPECT_EQ(out, "ArgumentMissing { cause: Empty }");
}

TEST(FailureElements, BuiltAtALaneElementResolvedAgainstTheState) {
  using rozodudo::testing::attrs;
  // The rows take addresses in order, so address 0 is the node `"a"` and address 1 is the node
  // `7`. `DynIndex::node` takes such an address and not an identifier.
  GraphState state = rozodudo::testing::make_state({.nodes = {{"a", attrs({})}, {int64_t{7}, attrs({})}}});
  // The state is needed to turn the address into the identifier shown to the user:
  // `DynIndex::node(0)` appears in the text as `"a"`.
  auto failure = new_failure_at<InvalidMedianValueCause>("Median", state, DynIndex::node(0), Value("x"));
  EXPECT_EQ(failure->text(),
            "operation `Median` failed at element `\"a\"`: cannot calculate the median of value `\"x\"`\n"
            "help: narrow the values down first using is_int(), is_float(), is_datetime() or is_duration()");
  // Places the same failure at another element: the operation and the kind stay, and only the
  // element in the text changes, from `"a"` to `7`.
  auto moved = failure_at_element(failure, state, DynIndex::node(1));
  EXPECT_TRUE(moved->text().starts_with("operation `Median` failed at element `7`: "));
  EXPECT_EQ(moved->kind(), failure->kind());
  // This factory takes no operation name and supplies `Variance` itself.
  auto variance = new_invalid_variance_failure(Value(true), state, DynIndex::node(1));
  EXPECT_EQ(variance->operation(), "Variance");
  EXPECT_TRUE(variance->text().starts_with("operation `Variance` failed at element `7`: "));
}

TEST(RecordErrorsInFailures, HintsAndSourcesByVariant) {
  // `NodeNotFound` has no hint, unlike `GroupNotFound` in the catalogue, so its text ends after
  // the message.
  auto node_missing = new_quorvel_error_failure("x", QuorvelError(quorvel_error::NodeNotFound{int64_t{1}}));
  EXPECT_EQ(node_missing->text(), "operation `x` failed: Cannot find node with index `1`");
  EXPECT_EQ(node_missing->cause().source(), nullptr);
  // Adding an integer to a string gives a real arithmetic error to carry, which brings the
  // narrowing hint with it.
  auto added = value_add(Value("a"), Value(int64_t{1}));
  ASSERT_FALSE(added.ok());
  // Moves the error out of `added`, which must not be read afterwards.
  auto refused = new_quorvel_error_failure("Add", std::move(added).error());
  EXPECT_EQ(refused->cause().source(), nullptr);
  EXPECT_EQ(refused->cause().hint().value_or(""), kNarrowAll);
  auto inner_failure = new_failure<ModuloByZeroCause>("Mod");
  // The round trip: a failure is boxed into a record error, and that error is wrapped in a failure
  // again. The source is the original object, compared by address, so boxing keeps the failure
  // itself and not just its text.
  auto wrapped = new_quorvel_error_failure("Select", box_failure_payload(inner_failure));
  EXPECT_EQ(wrapped->cause().source(), inner_failure.get());
  // Each layer adds its own prefix: `Select` for the outer failure, `Query failed` for the record
  // error, then the full text of the inner failure. No help line follows, since the inner cause
  // has none.
  EXPECT_EQ(wrapped->text(),
            "operation `Select` failed: Query failed: operation `Mod` failed: cannot calculate a remainder with a "
            "zero modulus");
}

// A bucket's elements back in a single or definite lane: every count against both rules.
TEST(BucketArity, SingleTakesAtMostOneDefiniteExactlyOne) {
  using E = IndexedElement<Mask>;
  // Makes `n` elements at addresses 0 to n-1 whose masks are true at even addresses. A bucket of
  // one therefore holds address 0 with the mask true, which the checks below rely on.
  auto bucket = [](std::size_t n) {
    std::vector<E> elements;
    for (std::uint32_t i = 0; i < n; ++i) elements.push_back(E{DynIndex::node(i), Part<Mask>(i % 2 == 0)});
    return elements;
  };
  // For a single lane an empty bucket is a valid result: the check succeeds and holds no element.
  auto none = partition_bucket_arity_check<Arity::Single>(bucket(0));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
  auto one = partition_bucket_arity_check<Arity::Single>(bucket(1));
  // Both conditions are asserted together because the next line reads through the result and the
  // optional inside it.
  ASSERT_TRUE(one.ok() && one.value().has_value());
  EXPECT_EQ(one.value()->index.address(), 0u);
  // A definite lane always has its element, so the result holds the element directly and not an
  // optional.
  auto definite = partition_bucket_arity_check<Arity::Definite>(bucket(1));
  ASSERT_TRUE(definite.ok());
  EXPECT_TRUE(definite.value().part.value());
  // Zero appears only with the definite rule, because the single rule accepts it.
  const struct {
    bool single;
    std::size_t count;
    const char* text;
  } failing[] = {
      {true, 3, "partition bucket requires at most one element(s), but received 3"},
      {false, 3, "partition bucket requires exactly one element(s), but received 3"},
      {false, 0, "partition bucket requires exactly one element(s), but received 0"},
  };
  for (const auto& c : failing) {
    // The arity is a template argument and has to be chosen by a branch, not passed as a value.
    // The two checks return different result types, so `error()` is taken inside each branch to
    // give both the same type.
    FailureRef failure = c.single ? partition_bucket_arity_check<Arity::Single>(bucket(c.count)).error()
                                  : partition_bucket_arity_check<Arity::Definite>(bucket(c.count)).error();
    EXPECT_EQ(failure->kind().name, "InvalidPartitionBucketArity");
    // The operation name comes from the check itself, and no help line follows because this kind
    // has no hint.
    EXPECT_EQ(failure->text(), "operation `partition construction` failed: " + std::string(c.text));
  }
}

}  // namespace
}  // namespace rozodudo::query
