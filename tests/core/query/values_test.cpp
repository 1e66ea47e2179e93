// Dynamic indices and values: texts, comparisons, hashing, the capability
// checks and their stops, failure texts and lane descriptions.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "core/fault.hpp"
#include "query/capabilities/compare.hpp"
#include "query/capabilities/values.hpp"
#include "query/error/causes.hpp"
#include "query/registry/descriptor.hpp"

namespace rozodudo::query {
namespace {

using P = DynIndexOwned::Payload;

// The payload alternative is chosen by its position in the variant. Node and group both use
// alternative 1, an identifier, so the domain alone tells them apart; reordering the alternatives
// would break these helpers.
DynIndexOwned node(Identifier id) { return DynIndexOwned{IndexDomain::Node, P(std::in_place_index<1>, std::move(id))}; }
DynIndexOwned group(Identifier id) { return DynIndexOwned{IndexDomain::Group, P(std::in_place_index<1>, std::move(id))}; }
DynIndexOwned positional(std::uint64_t p) { return DynIndexOwned{IndexDomain::Positional, P(std::in_place_index<0>, p)}; }
DynIndexOwned boolean(bool b) { return DynIndexOwned{IndexDomain::Bool, P(std::in_place_index<4>, b)}; }
// Without a child the index stands for the parent itself and displays as parent(7); with one it
// displays as child(7, "x").
DynIndexOwned expanded(DynIndexOwned parent, std::optional<DynIndexOwned> child) {
  return DynIndexOwned{IndexDomain::Expanded,
                       P(std::in_place_index<7>, ResolvedPair<Identifier, Value>{std::move(parent), std::move(child)})};
}

// The name becomes part of the test name, so googletest wants it unique within the suite and made
// of letters, digits or underscores.
struct DisplayCase {
  std::string name;
  DynIndexOwned index;
  std::string text;
};

class IndexDisplay : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(IndexDisplay, WritesTheIndexText) { EXPECT_EQ(dyn_index_to_string(GetParam().index), GetParam().text); }

// Texts are quoted and integers are not, which keeps node 7 and a node named "7" distinguishable
// in messages.
INSTANTIATE_TEST_SUITE_P(
    Indices, IndexDisplay,
    ::testing::Values(DisplayCase{"IntegerNode", node(7), "7"}, DisplayCase{"TextNode", node("a"), "\"a\""},
                      DisplayCase{"Positional", positional(12), "12"}, DisplayCase{"Boolean", boolean(false), "false"},
                      DisplayCase{"EndpointRole", DynIndexOwned{IndexDomain::EndpointRole, P(EndpointRole::Target)},
                                  "target"},
                      DisplayCase{"ParentOnly", expanded(node(7), std::nullopt), "parent(7)"},
                      DisplayCase{"ParentAndChild", expanded(node(7), node("x")), "child(7, \"x\")"}),
    [](const auto& info) { return info.param.name; });

struct OrderCase {
  std::string name;
  DynIndexOwned a;
  DynIndexOwned b;
  PartialOrder order;
};

class IndexOrder : public ::testing::TestWithParam<OrderCase> {};

// The views refer to indices owned by the test parameter, which outlives the comparison.
TEST_P(IndexOrder, ComparesWithinOneOrderableDomain) {
  EXPECT_EQ(compare_dyn_index(view_dyn_index_owned(GetParam().a), view_dyn_index_owned(GetParam().b)),
            GetParam().order);
}

// Edge indices have no order, not even against themselves: comparing this one with itself gives
// Incomparable and not Equal.
const DynIndexOwned kEdge{IndexDomain::Edge, P(EdgeIndex{1, 2})};

// Different domains do not compare, nor do an integer and a text inside one domain. Texts compare
// byte by byte, so "b" is greater than "abc" despite being shorter, while a text that is a prefix
// of the other comes first. An expanded index without a child precedes one with the same parent
// and a child.
INSTANTIATE_TEST_SUITE_P(
    Indices, IndexOrder,
    ::testing::Values(OrderCase{"PositionalAgainstNode", positional(1), node(1), PartialOrder::Incomparable},
                      OrderCase{"EqualEdges", kEdge, kEdge, PartialOrder::Incomparable},
                      OrderCase{"IntegerAgainstText", node(3), node("3"), PartialOrder::Incomparable},
                      OrderCase{"PrefixFirst", node("ab"), node("abc"), PartialOrder::Less},
                      OrderCase{"BytewiseFirst", node("b"), node("abc"), PartialOrder::Greater},
                      OrderCase{"IntegersBySign", group(-2), group(1), PartialOrder::Less},
                      OrderCase{"AbsentChildFirst", expanded(node(1), std::nullopt), expanded(node(1), node(0)),
                                PartialOrder::Less},
                      OrderCase{"FalseBeforeTrue", boolean(false), boolean(true), PartialOrder::Less}),
    [](const auto& info) { return info.param.name; });

// Integer 2 and float 2.0 are one index of the value domain, so their hashes must agree. The
// domain is part of equality: node 1 is not edge 1.
TEST(DynIndex, EqualValuesOfTheValueDomainHashAlike) {
  const DynIndex two = DynIndex::value(Value(int64_t{2}));
  const DynIndex two_float = DynIndex::value(Value(2.0));
  EXPECT_TRUE(two == two_float);
  EXPECT_EQ(hash_dyn_index(two), hash_dyn_index(two_float));
  EXPECT_FALSE(DynIndex::node(1) == DynIndex::edge(1));
}

// The result is made from a view of the argument, so the tests pass named values that live as long
// as it is used.
DynValue scalar(const Value& v) { return DynValue::scalar(value_view(v)); }

// The lenient form answers false for a scalar against an attribute name, where the strict form
// stops. It also holds NaN equal to itself, which built-in == does not.
TEST(Capabilities, LenientEqualityAcrossRoles) {
  const Value one(int64_t{1}), one_float(1.0), nan(std::nan(""));
  EXPECT_TRUE(value_equality_eq(scalar(one), scalar(one_float)));
  EXPECT_TRUE(value_equality_eq(scalar(nan), scalar(nan)));
  EXPECT_FALSE(value_equality_eq(scalar(one), DynValue::attribute(IdentifierRef(int64_t{1}))));
}

// Passes when the body throws an InternalFault with exactly this text. A body that returns
// normally fails the test, and another kind of exception leaves the helper and is reported by
// googletest.
void expect_fault(const std::function<void()>& body, const std::string& text) {
  try {
    body();
    ADD_FAILURE() << "expected the fault: " << text;
  } catch (const InternalFault& f) {
    EXPECT_EQ(f.what(), text);
  }
}

// The strict forms treat mismatched roles as a fault of the registry, which should have refused
// the operation earlier, and they throw instead of returning an answer.
TEST(Capabilities, StrictChecksStopForRolesTheRegistryNeverAdmits) {
  const Value one(int64_t{1});
  expect_fault([&] { value_equality_of(scalar(one), DynValue::attribute(IdentifierRef(int64_t{1}))); },
               "registry admitted ValueEquality for incompatible dynamic value roles scalar and attribute");
  const DynIndexOwned n = node(1), g = group(1);
  // For index values the role named in the message includes the domain, so a node index and a
  // group index count as incompatible even though both are indices.
  expect_fault([&] { value_ordering_compare(DynValue::index(view_dyn_index_owned(n)), DynValue::index(view_dyn_index_owned(g))); },
               "registry admitted ValueOrdering for incompatible dynamic value roles node index and group index");
  // The same pair given to the lenient comparison is merely Incomparable.
  EXPECT_EQ(compare_dyn_value(DynValue::index(view_dyn_index_owned(n)), DynValue::index(view_dyn_index_owned(g))),
            PartialOrder::Incomparable);
}

TEST(Capabilities, AttributeNamesOrderWithinTheirKind) {
  auto name = [](IdentifierRef id) { return DynValue::attribute(std::move(id)); };
  // Integer names compare as numbers: 2 comes before 10, while as texts "10" would come before
  // "2".
  EXPECT_EQ(value_ordering_compare(name(int64_t{2}), name(int64_t{10})), PartialOrder::Less);
  EXPECT_EQ(value_ordering_compare(name(IdentifierRef::borrowed_text("ab")), name(IdentifierRef::borrowed_text("abc"))),
            PartialOrder::Less);
  // The integer 10 and the text "10" are different kinds of name and have no order.
  EXPECT_EQ(value_ordering_compare(name(int64_t{10}), name(IdentifierRef::borrowed_text("10"))),
            PartialOrder::Incomparable);
}

TEST(Capabilities, AGroupingKeyCannotBeAFailureValue) {
  // No element in, no key out: the absence is passed on.
  EXPECT_FALSE(grouping_key_value(std::nullopt));
  const FailureRef failure = new_failure<MissingAttributeCause>("Attribute", Identifier("a"));
  // An element that has already failed keeps its own failure, the very same object, and gets no
  // new one about grouping.
  EXPECT_EQ(grouping_key_value(Part<DynValue>::failed_with(failure))->failure(), failure);
  EXPECT_EQ(grouping_key_value(Part<DynValue>(DynValue::scalar_int(3)))->value().as_scalar().as_int(), 3);
  // Here the element succeeded and its value happens to be a failure. That is not the same as a
  // failed element, and it is turned into one with a new cause and a hint.
  auto refused = grouping_key_value(Part<DynValue>(DynValue::failure(failure)));
  // Asserted and not just expected, because the next check reads through the optional.
  ASSERT_TRUE(refused && refused->failed());
  EXPECT_EQ(refused->failure()->text(),
            "operation `grouping key` failed: a failure value does not support `grouping`\n"
            "help: handle the failing elements with `on_error(...)` before using them for grouping");
}

TEST(Failures, TextWithAndWithoutElementAndHint) {
  // The help line comes from the cause. The unresolved index below has none, and its text ends
  // after the first line.
  auto missing = new_failure<ArgumentMissingCause>("Add", ArgumentMissingReason::Empty);
  EXPECT_EQ(missing->text(),
            "operation `Add` failed: argument provided no value for this lookup\n"
            "help: make the argument cover the subject's elements or state a policy with `on_missing(...)`");
  auto unresolved = new_failure<UnresolvedIndexCause>("IsIn", node("a"));
  EXPECT_EQ(unresolved->text(), "operation `IsIn` failed: index `\"a\"` does not exist");
  // An element set later replaces the earlier one: the text names element 2 and no longer mentions
  // 1.
  auto at = failure_with_element(failure_with_element(unresolved, node(1)), node(2));
  EXPECT_EQ(at->text(), "operation `IsIn` failed at element `2`: index `\"a\"` does not exist");
  // Attaching an element changes the text but not the kind, so failures can still be matched by
  // kind afterwards.
  EXPECT_EQ(at->kind(), unresolved->kind());
}

// A kind is more than its name: an unresolved node and an unresolved group share the name yet are
// different kinds. Comparing names alone would mix them up.
TEST(Failures, KindsWithOneNameButAnotherPayloadAreDistinct) {
  auto on_node = new_failure<UnresolvedIndexCause>("x", node(1));
  auto on_group = new_failure<UnresolvedIndexCause>("x", group(1));
  EXPECT_EQ(on_node->kind().name, on_group->kind().name);
  EXPECT_FALSE(on_node->kind() == on_group->kind());
}

// The hint depends on which record error is wrapped: a missing group brings a help line, a missing
// node does not.
TEST(Failures, RecordErrorsCarryTheirVariantsHint) {
  auto group_missing = new_failure<QuorvelErrorCause>("InGroup", QuorvelError(quorvel_error::GroupNotFound{"g"}));
  EXPECT_EQ(group_missing->text(),
            "operation `InGroup` failed: Cannot find group with index `\"g\"`\n"
            "help: add the group first or check `groups()` before querying");
  auto node_missing = new_failure<QuorvelErrorCause>("x", QuorvelError(quorvel_error::NodeNotFound{1}));
  EXPECT_EQ(node_missing->text(), "operation `x` failed: Cannot find node with index `1`");
}

struct LaneTextCase {
  std::string name;
  LaneDescriptor lane;
  std::string text;
};

class LaneText : public ::testing::TestWithParam<LaneTextCase> {};

TEST_P(LaneText, DescribesTheLane) {
  // describe_lane writes into the string it is given, so the test starts from an empty one and
  // compares the whole text.
  std::string out;
  describe_lane(GetParam().lane, out);
  EXPECT_EQ(out, GetParam().text);
}

// A mask lane over nodes with the arity left open, shared by the ordered and unordered cases and
// by the group that nests it.
LaneDescriptor masks_by_node(Arity a) {
  return LaneDescriptor::lane(
      ShapeDescriptor::indexed_by(IndexDescriptor::of(Domain::NodeIndex), ValueDescriptor::value(Domain::Mask)), a);
}

// The text opens with the arity, goes on to the values and ends with the index, if there is one. A
// group names its members and key first and then describes its inner lane in the same way, article
// included. An expanded index reads parent first: NodeIndex expanded by AttributeName.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, LaneText,
    ::testing::Values(
        LaneTextCase{"Ordered", masks_by_node(Arity::Ordered), "an ordered Mask values indexed by NodeIndex"},
        LaneTextCase{"Unordered", masks_by_node(Arity::Unordered), "an unordered Mask values indexed by NodeIndex"},
        LaneTextCase{"BareUnits", LaneDescriptor::lane(ShapeDescriptor::bare(ValueDescriptor::unit()), Arity::Single),
                     "a single-element bare values of unit values"},
        LaneTextCase{"References",
                     LaneDescriptor::lane(ShapeDescriptor::indexed_by(IndexDescriptor::of(Domain::Positional),
                                                                      ValueDescriptor::entity_reference(
                                                                          IndexDescriptor::of(Domain::EdgeIndex))),
                                          Arity::Definite),
                     "a definite EdgeIndex entity references indexed by Positional"},
        LaneTextCase{"Group",
                     LaneDescriptor::group(IndexDescriptor::of(Domain::NodeIndex), IndexDescriptor::of(Domain::Value),
                                           masks_by_node(Arity::Ordered)),
                     "a group of NodeIndex members keyed by Value containing an ordered Mask values indexed by "
                     "NodeIndex"},
        LaneTextCase{"Expanded",
                     LaneDescriptor::lane(
                         ShapeDescriptor::indexed_by(
                             IndexDescriptor::expanded(IndexDescriptor::of(Domain::NodeIndex),
                                                       IndexDescriptor::of(Domain::AttributeName)),
                             ValueDescriptor::value(Domain::AttributeName)),
                         Arity::Unordered),
                     "an unordered AttributeName values indexed by NodeIndex expanded by AttributeName"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rozodudo::query

namespace rozodudo::query {
namespace {

TEST(DynValueHash, EqualValuesHashAlikeAcrossNumberKinds) {
  const Value two(int64_t{2}), two_float(2.0);
  EXPECT_EQ(hash_dyn_value(scalar(two)), hash_dyn_value(scalar(two_float)));
  // The same number wrapped as an index of the value domain. The equality of 2 and 2.0 has to hold
  // through the wrapping, and the hash with it.
  auto as_index = [](const Value& v) {
    return DynValue::index(DynIndexView{IndexDomain::Value, DynIndexView::Payload(std::in_place_index<3>, value_view(v))});
  };
  EXPECT_TRUE(value_equality_eq(as_index(two), as_index(two_float)));
  EXPECT_EQ(hash_dyn_value(as_index(two)), hash_dyn_value(as_index(two_float)));
  auto failure = DynValue::failure(new_failure<ArgumentMissingCause>("x", ArgumentMissingReason::Empty));
  auto other = DynValue::failure(new_failure<UnresolvedIndexCause>("y", node(1)));
  // Two failures with different causes hash alike, so the hash of a failure value cannot be used
  // to tell failures apart.
  EXPECT_EQ(hash_dyn_value(failure), hash_dyn_value(other));
}

TEST(DynValueCopies, BorrowedTextStaysBorrowedAndOwnedTextIsShared) {
  const std::string stored = "kept";
  DynValue borrowed = DynValue::scalar(ValueRef::borrowed_text(stored));
  // The same address shows that no text was copied; stored has to outlive the borrowed value.
  EXPECT_EQ(borrowed.as_scalar().text().data(), stored.data());
  DynValue owned = DynValue::scalar(ValueRef(MaybeOwnedText::owned("mine")));
  DynValue copy = owned;
  EXPECT_EQ(copy.as_scalar().text(), "mine");
  // Copying an owned value shares its text buffer: both point to the same bytes, and no second
  // "mine" is made.
  EXPECT_EQ(copy.as_scalar().text().data(), owned.as_scalar().text().data());
  DynValueOwned made_owned = dyn_value_to_owned(borrowed);
  // Making the value owned does copy the text, so the result no longer depends on stored.
  EXPECT_NE(made_owned.as_scalar().text().data(), stored.data());
}

// The record error puts "Query failed: " in front of the text of the failure and changes nothing
// else in it.
TEST(Failures, BoxedIntoTheRecordErrorQueryFailure) {
  auto failure = new_failure<UnresolvedIndexCause>("IsIn", node(4));
  QuorvelError error = box_failure_payload(failure);
  EXPECT_EQ(error.kind(), QuorvelErrorKind::QueryFailure);
  EXPECT_EQ(error.message(), "Query failed: operation `IsIn` failed: index `4` does not exist");
}

}  // namespace
}  // namespace rozodudo::query
