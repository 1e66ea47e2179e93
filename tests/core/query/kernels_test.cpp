// Value kernels and capability families over dynamic values: the binary
// kernels by role and domain, their scalar cores (zero checks, wrapping, the
// edges of the integer range), and equivalence, grouping, clip, text, plain
// value, median and kind test.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/fault.hpp"
#include "query/capabilities/compare.hpp"
#include "query/capabilities/values.hpp"
#include "query/error/causes.hpp"

namespace rozodudo::query {
namespace {

using P = DynIndexView::Payload;
// The row operands sit at both ends of the 64-bit range because wrapping shows only there: kMax +
// 1 comes out as kMin, and negating kMin gives kMin again, since +9223372036854775808 has no
// signed 64-bit form.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Accepts whatever a Value can be built from, though the rows below pass only text; integers,
// floats and durations have their own helpers, so the kind of an operand is fixed by the helper
// and not by overload resolution on a literal.
DynValue s(Value v) { return dyn_scalar(std::move(v)); }
DynValue i(std::int64_t v) { return DynValue::scalar_int(v); }
DynValue f(double v) { return DynValue::scalar_float(v); }
// A negative duration keeps its nanoseconds counting upward from the seconds field: {-1,
// 500'000'000} is minus half a second, and {-1, 999'999'999} is one nanosecond below zero.
DynValue secs(std::int64_t seconds, std::int32_t nanos = 0) { return DynValue::scalar_duration(Duration{seconds, nanos}); }
DynValue name(Identifier id) { return dyn_attribute(std::move(id)); }
// The payload alternative is picked by number, so it has to agree with the domain: 1 carries an
// identifier (Node and Group here), 0 an unsigned position, 3 a whole Value. The owned reference
// lets the identifier outlive this function's parameter.
DynValue idx(IndexDomain d, Identifier id) {
  return DynValue::index(DynIndexView{d, P(std::in_place_index<1>, owned_identifier_ref(std::move(id)))});
}
DynValue pos(std::uint64_t p) { return DynValue::index(DynIndexView{IndexDomain::Positional, P(std::in_place_index<0>, p)}); }
DynValue vidx(Value v) {
  return DynValue::index(DynIndexView{IndexDomain::Value, P(std::in_place_index<3>, owned_value_ref(std::move(v)))});
}

// "=" and the debug form of the value, or "!" with the kind and the message.
std::string outcome(const DynValueOrFailure& result) {
  // Folding success and failure into one string lets a table row state either result in a single
  // expected field. The leading mark keeps a value from being mistaken for a failure with similar
  // text.
  if (result.ok()) return std::string("=").append(dyn_value_debug(dyn_value_to_owned(result.value())));
  std::string out = std::string("!").append(result.error()->kind().name).append(": ");
  result.error()->cause().write_message(out);
  return out;
}

// Operands are stored as factories rather than as values, so each one is built inside the running
// test and not while the parameter table is being set up.
struct BinaryCase {
  std::string name;
  BinaryOp op;
  std::function<DynValue()> left;
  std::function<DynValue()> right;
  std::string expected;
};

class BinaryKernels : public ::testing::TestWithParam<BinaryCase> {};

TEST_P(BinaryKernels, ComputeOrFailByRole) {
  const BinaryCase& c = GetParam();
  // The operation name "Op" shows up in no expected string, because outcome() prints the kind and
  // the cause's own message and leaves out the "operation ... failed" prefix that text() adds.
  EXPECT_EQ(outcome(binary_value_kernel(c.op, c.left(), c.right(), "Op")), c.expected);
}

// Adapts the append-to-a-buffer style of debug_dyn_index to a returned string, so that grouping
// keys can be compared inside an EXPECT_EQ.
std::string debug_of(const DynIndexOwned& index) {
  std::string out;
  debug_dyn_index(index, out);
  return out;
}
// Wraps an expression in a lambda without captures, so it can use only constants and functions at
// namespace scope. Commas in the expression must stay inside parentheses, as in
// idx(IndexDomain::Node, ...); a bare one, or one protected by braces alone, would split the macro
// argument.
#define V(expr) [] { return expr; }

using B = BinaryOp;

// Integer exponents and duration factors are read through their low 32 bits: (1 << 32) + 3 acts as
// 3, giving 8 for the power and PT3S for the product. Exponent -1 becomes 4294967295, and 2 raised
// to that wraps to 0. For durations, an integer 0 is DivisionByZero, while 0.0 and 1 << 32, whose
// low bits are zero, end in QuorvelError. Text modulo 0 also reports QuorvelError, so the operand
// kinds decide before the zero check. Datetimes add field by field: day 0 second 1 plus day 1
// second 2 is 1970-01-02 00:00:03.
INSTANTIATE_TEST_SUITE_P(
    Scalars, BinaryKernels,
    ::testing::Values(
        BinaryCase{"IntDivisionGivesAFloat", B::Divide, V(i(7)), V(i(2)), "=Scalar(Float(3.5))"},
        BinaryCase{"IntPlusFloat", B::Add, V(i(1)), V(f(1.5)), "=Scalar(Float(2.5))"},
        BinaryCase{"AdditionWraps", B::Add, V(i(kMax)), V(i(1)), "=Scalar(Int(-9223372036854775808))"},
        BinaryCase{"SubtractionWraps", B::Subtract, V(i(kMin)), V(i(1)), "=Scalar(Int(9223372036854775807))"},
        BinaryCase{"ProductWraps", B::Multiply, V(i(kMin)), V(i(-1)), "=Scalar(Int(-9223372036854775808))"},
        BinaryCase{"SmallestModuloMinusOne", B::Modulo, V(i(kMin)), V(i(-1)), "=Scalar(Int(0))"},
        BinaryCase{"SmallestOverMinusOne", B::Divide, V(i(kMin)), V(i(-1)), "=Scalar(Float(9223372036854776000))"},
        BinaryCase{"RemainderTakesTheDividendsSign", B::Modulo, V(i(-7)), V(i(2)), "=Scalar(Int(-1))"},
        BinaryCase{"PowerReadsTheLowBitsOfTheExponent", B::Power, V(i(2)), V(i((std::int64_t{1} << 32) + 3)),
                   "=Scalar(Int(8))"},
        BinaryCase{"NegativeExponentAsUnsigned", B::Power, V(i(2)), V(i(-1)), "=Scalar(Int(0))"},
        BinaryCase{"IntByZero", B::Divide, V(i(7)), V(i(0)), "!DivisionByZero: cannot divide `7` by zero"},
        BinaryCase{"IntByNegativeZero", B::Divide, V(i(7)), V(f(-0.0)), "!DivisionByZero: cannot divide `7` by zero"},
        BinaryCase{"NaNByZero", B::Divide, V(f(NAN)), V(f(0.0)), "!DivisionByZero: cannot divide `NaN` by zero"},
        BinaryCase{"ByNaN", B::Divide, V(i(7)), V(f(NAN)), "=Scalar(Float(NaN))"},
        BinaryCase{"DurationByZero", B::Divide, V(secs(5)), V(i(0)), "!DivisionByZero: cannot divide `PT5S` by zero"},
        BinaryCase{"DurationByFloatZero", B::Divide, V(secs(5)), V(f(0.0)),
                   "!QuorvelError: Cannot divide `PT5S` by `0`"},
        BinaryCase{"DurationByIntWithZeroLowBits", B::Divide, V(secs(5)), V(i(std::int64_t{1} << 32)),
                   "!QuorvelError: Cannot divide `PT5S` by `4294967296`"},
        BinaryCase{"DurationHalved", B::Divide, V(secs(5)), V(i(2)), "=Scalar(Duration(PT2.5S))"},
        BinaryCase{"IntTimesDurationReadsLowBits", B::Multiply, V(i((std::int64_t{1} << 32) + 3)), V(secs(1)),
                   "=Scalar(Duration(PT3S))"},
        BinaryCase{"FloatModuloZero", B::Modulo, V(f(7.5)), V(i(0)),
                   "!ModuloByZero: cannot calculate a remainder with a zero modulus"},
        BinaryCase{"TextModuloZero", B::Modulo, V(s("a")), V(i(0)),
                   "!QuorvelError: Cannot take `\"a\"` modulo `0`"},
        BinaryCase{"TextPlusNumber", B::Add, V(s("a")), V(i(1)), "!QuorvelError: Cannot add `1` to `\"a\"`"},
        BinaryCase{"TextsConcatenate", B::Add, V(s("a")), V(s("b")), "=Scalar(String(\"ab\"))"},
        BinaryCase{"DateTimesAddTheirTimestamps", B::Add, V(DynValue::scalar_datetime(DateTime{0, 1, 0})),
                   V(DynValue::scalar_datetime(DateTime{1, 2, 0})), "=Scalar(DateTime(1970-01-02 00:00:03))"}),
    [](const auto& info) { return info.param.name; });

// The result keeps the role and domain of its operands even when the kind inside changes: value
// indices 7 and 2 divide to Float(3.5), still a Value index. Positions are unsigned 64-bit, so 3 -
// 5 wraps to 2^64 - 2, or 18446744073709551614. An attribute of kMin modulo -1 must give 0; the
// plain machine remainder is undefined in C++ for that pair.
INSTANTIATE_TEST_SUITE_P(
    NamesAndIndices, BinaryKernels,
    ::testing::Values(
        BinaryCase{"AttributeModuloZero", B::Modulo, V(name(int64_t{7})), V(name(int64_t{0})),
                   "!ModuloByZero: cannot calculate a remainder with a zero modulus"},
        BinaryCase{"AttributeModuloText", B::Modulo, V(name(int64_t{7})), V(name("x")),
                   "!QuorvelError: Cannot take `7` modulo `\"x\"`"},
        BinaryCase{"AttributeSmallestModuloMinusOne", B::Modulo, V(name(kMin)), V(name(int64_t{-1})),
                   "=Attribute(Int(0))"},
        BinaryCase{"NodeIndicesAdd", B::Add, V(idx(IndexDomain::Node, int64_t{2})), V(idx(IndexDomain::Node, int64_t{3})),
                   "=Index(Node(Int(5)))"},
        BinaryCase{"NodeTextsConcatenate", B::Add, V(idx(IndexDomain::Node, "a")), V(idx(IndexDomain::Node, "b")),
                   "=Index(Node(String(\"ab\")))"},
        BinaryCase{"NodeTextPlusInt", B::Add, V(idx(IndexDomain::Node, "a")), V(idx(IndexDomain::Node, int64_t{1})),
                   "!QuorvelError: Cannot add `1` to `\"a\"`"},
        BinaryCase{"PositionsWrap", B::Subtract, V(pos(3)), V(pos(5)), "=Index(Positional(18446744073709551614))"},
        BinaryCase{"PositionPower", B::Power, V(pos(2)), V(pos((std::uint64_t{1} << 32) + 3)),
                   "=Index(Positional(8))"},
        BinaryCase{"PositionModuloZero", B::Modulo, V(pos(7)), V(pos(0)),
                   "!ModuloByZero: cannot calculate a remainder with a zero modulus"},
        BinaryCase{"ValueIndicesDivide", B::Divide, V(vidx(Value(int64_t{7}))), V(vidx(Value(int64_t{2}))),
                   "=Index(Value(Float(3.5)))"},
        BinaryCase{"ValueIndexByZero", B::Divide, V(vidx(Value(int64_t{1}))), V(vidx(Value(int64_t{0}))),
                   "!DivisionByZero: cannot divide `1` by zero"},
        BinaryCase{"ValueIndicesAdd", B::Add, V(vidx(Value("x"))), V(vidx(Value(int64_t{1}))),
                   "!QuorvelError: Cannot add `1` to `\"x\"`"}),
    [](const auto& info) { return info.param.name; });

// Checks the second of two error channels. Bad data comes back as a failure inside the result,
// whereas a role or domain the kernel does not serve throws InternalFault. The text must match
// exactly, and a body that returns normally fails the test as well.
void expect_fault(const std::function<void()>& body, const std::string& text) {
  try {
    body();
    ADD_FAILURE() << "expected the fault: " << text;
  } catch (const InternalFault& fault) {
    EXPECT_EQ(std::string(fault.what()), text);
  }
}

// The wording tells which check stopped the call: "dynamic value roles" when the roles do not fit
// the operation, "dynamic index domains" when both sides are indices but addition or subtraction
// does not cover their domains.
TEST(BinaryKernels, PairsTheRegistryNeverAdmitsStop) {
  expect_fault([] { (void)binary_value_kernel(B::Add, i(1), name(int64_t{1}), "Add"); },
               "registry admitted ValueAdd for incompatible dynamic value roles scalar and attribute");
  // Matching domains are not enough. Two Group indices are refused although two Node indices
  // holding text concatenate in the table above.
  expect_fault(
      [] { (void)binary_value_kernel(B::Add, idx(IndexDomain::Group, "g"), idx(IndexDomain::Group, "h"), "Add"); },
      "registry admitted ValueAdd for incompatible dynamic index domains group index and group index");
  // Both sides carry integers, yet a position and a Node index do not mix; the domains are
  // compared before the payloads matter.
  expect_fault([] { (void)binary_value_kernel(B::Subtract, pos(1), idx(IndexDomain::Node, int64_t{1}), "Sub"); },
               "registry admitted ValueSubtract for incompatible dynamic index domains positional index and node "
               "index");
  // 4 / 2 would be exact, so the refusal comes from the role and not from the numbers. Positions
  // do support modulo and power, which makes division a separate case to keep in mind when
  // changing the supported roles.
  expect_fault([] { (void)binary_value_kernel(B::Divide, pos(4), pos(2), "Div"); },
               "registry admitted ValueDivide for incompatible dynamic value roles positional index and positional "
               "index");
  // Attributes follow the same split as positions: modulo is served, division stops.
  expect_fault([] { (void)binary_value_kernel(B::Divide, name(int64_t{4}), name(int64_t{2}), "Div"); },
               "registry admitted ValueDivide for incompatible dynamic value roles attribute and attribute");
}

// Holds a plain Value with no role, since these rows call the scalar core directly and bypass the
// dispatch on roles and domains.
struct UnaryCase {
  std::string name;
  UnaryOp op;
  Value value;
  std::string expected;
};

class UnaryCores : public ::testing::TestWithParam<UnaryCase> {};

TEST_P(UnaryCores, ComputeOrFail) {
  const UnaryCase& c = GetParam();
  // The view is taken from the test parameter, which lives for the whole test, so nothing it
  // refers to can disappear during the call.
  auto result = scalar_unary_kernel(c.op, value_view(c.value), "Op");
  if (result.ok()) {
    EXPECT_EQ(std::string("=").append(value_debug(result.value())), c.expected);
  } else {
    // Only the kind name is compared for failures here; a changed message would not be noticed by
    // these rows.
    EXPECT_EQ(std::string("!").append(result.error()->kind().name), c.expected);
  }
}

using U = UnaryOp;

// 0.49999999999999994 is the largest double below one half. Rounding by adding 0.5 and taking the
// floor would give 1, because the sum itself rounds to 1.0; the expected result is 0. The sign of
// a duration must look at both fields: {0, 1} has zero seconds but is positive, and {-1,
// 500'000'000} is negative despite its positive nanoseconds. Sign turns -0.0 into 0 while the
// square root keeps it. NaN passes through the logarithm, but zero is refused.
INSTANTIATE_TEST_SUITE_P(
    Cores, UnaryCores,
    ::testing::Values(UnaryCase{"NegateSmallest", U::Negate, Value(kMin), "=Int(-9223372036854775808)"},
                      UnaryCase{"AbsoluteSmallest", U::Absolute, Value(kMin), "=Int(-9223372036854775808)"},
                      UnaryCase{"NegateDuration", U::Negate, Value(Duration{1, 500'000'000}), "=Duration(-PT1.5S)"},
                      UnaryCase{"SignOfNegativeZero", U::Sign, Value(-0.0), "=Float(0)"},
                      UnaryCase{"SignOfNaN", U::Sign, Value(double(NAN)), "=Float(NaN)"},
                      UnaryCase{"SignOfOneNanosecond", U::Sign, Value(Duration{0, 1}), "=Int(1)"},
                      UnaryCase{"SignOfMinusHalfSecond", U::Sign, Value(Duration{-1, 500'000'000}), "=Int(-1)"},
                      UnaryCase{"RootOfNegativeZero", U::SquareRoot, Value(-0.0), "=Float(-0)"},
                      UnaryCase{"RootOfMinusOne", U::SquareRoot, Value(int64_t{-1}), "!NegativeSquareRoot"},
                      UnaryCase{"LogarithmOfZero", U::Logarithm, Value(int64_t{0}), "!NonPositiveLogarithm"},
                      UnaryCase{"LogarithmOfNaN", U::Logarithm, Value(double(NAN)), "=Float(NaN)"},
                      UnaryCase{"RoundHalfAway", U::Round, Value(-0.5), "=Float(-1)"},
                      UnaryCase{"RoundJustBelowHalf", U::Round, Value(0.49999999999999994), "=Float(0)"},
                      UnaryCase{"CeilOfInt", U::Ceil, Value(int64_t{3}), "=Int(3)"},
                      UnaryCase{"CubeRoot", U::CubeRoot, Value(int64_t{-8}), "=Float(-2)"},
                      UnaryCase{"ExponentialOfDuration", U::Exponential, Value(Duration{1, 0}), "!NonNumericValue"},
                      UnaryCase{"ExponentialOfText", U::Exponential, Value("x"), "!NonNumericValue"}),
    [](const auto& info) { return info.param.name; });

TEST(Equivalence, NaNAndSignedZerosAndNumberKinds) {
  // Equal keys must also hash alike, otherwise a hash table would place equivalent values in
  // different buckets and treat them as distinct. Both halves are therefore tested together.
  auto same = [](const DynValue& a, const DynValue& b) {
    const EquivalenceKey x = value_equivalence_key(a), y = value_equivalence_key(b);
    return x == y && EquivalenceKeyHash{}(x) == EquivalenceKeyHash{}(y);
  };
  EXPECT_TRUE(same(f(NAN), f(NAN)));
  EXPECT_TRUE(same(f(-0.0), f(0.0)));
  EXPECT_TRUE(same(i(1), f(1.0)));
  EXPECT_TRUE(same(vidx(Value(int64_t{2})), vidx(Value(2.0))));
  // The role is part of the key: scalar 1 and attribute 1 stay apart, although Int 1 and Float 1.0
  // within one role fall together.
  EXPECT_FALSE(value_equivalence_key(i(1)) == value_equivalence_key(name(int64_t{1})));
  // A failure has no key at all, so asking for one throws instead of yielding a key that could
  // collide with a real value.
  expect_fault([] { value_equivalence_key(DynValue::failure(new_failure<ModuloByZeroCause>("x"))); },
               "registry admitted ValueEquivalence for dynamic value role failure");
}

TEST(Equality, IntAndFloatBothWays) {
  EXPECT_TRUE(value_equality_of(i(2), f(2.0)));
  EXPECT_FALSE(value_equality_of(i(2), f(2.5)));
  // Unlike the built-in == on doubles, this comparison treats NaN as equal to itself, in line with
  // the equivalence keys above.
  EXPECT_TRUE(value_equality_eq(f(NAN), f(NAN)));
  EXPECT_TRUE(value_equality_eq(f(-0.0), f(0.0)));
  // Comparing against a failure simply answers false; it does not throw as value_equivalence_key
  // does.
  EXPECT_FALSE(value_equality_eq(i(1), DynValue::failure(new_failure<ModuloByZeroCause>("x"))));
  // The borrowed reference below points into this string, so it needs a name and must outlive the
  // comparison. The pair shows that owned and borrowed identifiers compare by their text.
  const std::string stored = "abc";
  EXPECT_TRUE(value_equality_of(idx(IndexDomain::Node, "abc"),
                                DynValue::index(DynIndexView{IndexDomain::Node,
                                                             P(std::in_place_index<1>, IdentifierRef::borrowed_text(stored))})));
  // Two kinds are equal when their identifiers match; the display name plays no part, so
  // "OtherName" makes no difference.
  auto kind = new_failure<ModuloByZeroCause>("x")->kind();
  EXPECT_TRUE(value_equality_of(DynValue::failure_kind(kind),
                                DynValue::failure_kind(FailureKind{kind.identifier, "OtherName"})));
}

// A scalar is turned into a Value index key and an attribute into an Attribute key. That is why 1
// as a scalar and 1 as an attribute form two groups even though the numbers agree.
TEST(Grouping, KeysKeepTheDomainTheyCameFrom) {
  EXPECT_EQ(debug_of(value_grouping_key(s("a"))), "Value(String(\"a\"))");
  EXPECT_EQ(debug_of(value_grouping_key(name("a"))), "Attribute(String(\"a\"))");
  EXPECT_FALSE(value_grouping_key(i(1)) == value_grouping_key(name(int64_t{1})));
  EXPECT_TRUE(value_grouping_key(pos(3)) == value_grouping_key(pos(3)));
  expect_fault([] { value_grouping_key(DynValue::failure(new_failure<ModuloByZeroCause>("x"))); },
               "registry admitted ValueGrouping for a dynamic failure-value lane");
}

// All three operands are factories for the same reason as in BinaryCase, and are expected to share
// one role unless the row is about a failure inside that role.
struct ClipCase {
  std::string name;
  std::function<DynValue()> value, lower, upper;
  std::string expected;
};

class Clip : public ::testing::TestWithParam<ClipCase> {};

TEST_P(Clip, ClampsOrFails) {
  const ClipCase& c = GetParam();
  EXPECT_EQ(outcome(value_clip(c.value(), c.lower(), c.upper(), "Clip")), c.expected);
}

// The bounds are checked before clamping, so 4 between 5 and 3 fails rather than picking a side;
// equal bounds are allowed, and 1 clipped to 4..4 gives 4. The result is one of the three inputs
// with its kind intact: Int 3 against a lower bound of 3.0 stays Int(3), while 0.5 below the bound
// 1 becomes Int(1). When both the value and the lower bound are text, the value is the one
// reported.
INSTANTIATE_TEST_SUITE_P(
    Roles, Clip,
    ::testing::Values(
        ClipCase{"PositionAbove", V(pos(7)), V(pos(2)), V(pos(5)), "=Index(Positional(5))"},
        ClipCase{"PositionBelow", V(pos(1)), V(pos(2)), V(pos(5)), "=Index(Positional(2))"},
        ClipCase{"PositionEqualBounds", V(pos(1)), V(pos(4)), V(pos(4)), "=Index(Positional(4))"},
        ClipCase{"PositionBoundsReversed", V(pos(4)), V(pos(5)), V(pos(3)),
                 "!InvalidClipBounds: lower clip bound `5` exceeds upper clip bound `3`"},
        ClipCase{"ScalarBoundsReversed", V(i(3)), V(i(5)), V(i(1)),
                 "!InvalidClipBounds: lower clip bound `5` exceeds upper clip bound `1`"},
        ClipCase{"IntKeepsItsKind", V(i(3)), V(f(3.0)), V(f(5.0)), "=Scalar(Int(3))"},
        ClipCase{"TextFirst", V(s("x")), V(s("y")), V(i(1)), "!NonNumericValue: `\"x\"` is not a numeric value"},
        ClipCase{"DateTimeAgainstInts", V(DynValue::scalar_datetime(DateTime{})), V(i(1)), V(i(2)),
                 "!IncomparableValues: cannot compare values `1970-01-01 00:00:00` and `1`"},
        ClipCase{"NodeText", V(idx(IndexDomain::Node, "n")), V(idx(IndexDomain::Node, int64_t{1})),
                 V(idx(IndexDomain::Node, int64_t{2})), "!NonNumericValue: `\"n\"` is not a numeric value"},
        ClipCase{"AttributeName", V(name(int64_t{9})), V(name(int64_t{1})), V(name(int64_t{4})),
                 "=Attribute(Int(4))"},
        ClipCase{"ValueIndex", V(vidx(Value(0.5))), V(vidx(Value(int64_t{1}))), V(vidx(Value(int64_t{2}))),
                 "=Index(Value(Int(1)))"}),
    [](const auto& info) { return info.param.name; });

TEST(Clip, MixedRolesStop) {
  // A mismatch in any one operand names all three roles in order, so the message shows which of
  // value, lower and upper was the odd one out.
  expect_fault([] { (void)value_clip(i(1), pos(0), i(2), "Clip"); },
               "registry admitted ValueClip for incompatible dynamic value roles scalar, positional index, and scalar");
}

TEST(Text, ReadAndRebuildByRole) {
  DynValue node = idx(IndexDomain::Node, "abc");
  EXPECT_EQ(value_string_get(node, "Trim").value(), "abc");
  auto number = value_string_get(i(3), "Trim");
  ASSERT_FALSE(number.ok());
  // text() puts the operation name in front of the cause, unlike the message that outcome()
  // prints, so this is where the name passed as the second argument becomes visible.
  EXPECT_EQ(number.error()->text(), "operation `Trim` failed: `3` is not a string value");
  // A Group index passes the role check here, unlike in addition. Its integer identifier is merely
  // not text, which gives a returned failure and no fault.
  EXPECT_FALSE(value_string_get(idx(IndexDomain::Group, int64_t{4}), "Trim").ok());
  // The first argument supplies only the role and domain, and its old payload is dropped: Int(1)
  // in a Value index becomes String("x") in a Value index.
  EXPECT_EQ(dyn_value_debug(dyn_value_to_owned(value_string_with_string(vidx(Value(int64_t{1})), "x"))),
            "Index(Value(String(\"x\")))");
  EXPECT_EQ(dyn_value_debug(dyn_value_to_owned(value_string_with_string(name(int64_t{1}), "x"))),
            "Attribute(String(\"x\"))");
  // An edge index carries a pair of numbers and so can neither yield text nor be rebuilt from it;
  // reading and rebuilding both throw, each with its own wording.
  DynValue edge = DynValue::index(DynIndexView{IndexDomain::Edge, P(EdgeIndex{1, 0})});
  expect_fault([&] { (void)value_string_get(edge, "Trim"); }, "registry admitted ValueString for dynamic value role edge index");
  expect_fault([&] { value_string_with_string(edge, "x"); },
               "registry supplied ValueString::with_string with dynamic role edge index");
}

TEST(PlainValues, FromScalarsAndValueIndices) {
  EXPECT_EQ(value_debug(value_scalar_get(vidx(Value(2.5)))), "Float(2.5)");
  // Role and content come from different arguments: the Value index shape is taken from the first,
  // and the new scalar replaces 2.5 regardless of its kind.
  EXPECT_EQ(dyn_value_debug(dyn_value_to_owned(value_scalar_from_scalar(vidx(Value(2.5)), Value(int64_t{1})))),
            "Index(Value(Int(1)))");
  expect_fault([] { value_scalar_get(name(int64_t{1})); }, "registry admitted ValueScalar for dynamic value role attribute");
}

TEST(Median, ChecksAndMidpoints) {
  // The optional is filled when the value is refused and empty when it is acceptable, so
  // has_value() being true means an error. Booleans are refused; a duration passes.
  auto refused = value_median_check(vidx(Value(true)), "Median");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)->text(),
            "operation `Median` failed: cannot calculate the median of value `true`\n"
            "help: narrow the values down first using is_int(), is_float(), is_datetime() or is_duration()");
  EXPECT_FALSE(value_median_check(secs(1), "Median").has_value());
  // With no second middle value the single one is still converted, so Int 2 comes back as Float(2)
  // and the result kind does not depend on whether one or two integers were given.
  EXPECT_EQ(outcome(value_median_midpoint(i(2), std::nullopt, "Median")), "=Scalar(Float(2))");
  EXPECT_EQ(outcome(value_median_midpoint(i(1), i(2), "Median")), "=Scalar(Float(1.5))");
  // The two values are -1 ns and 0, whose exact middle is -0.5 ns. The expected zero means the
  // half is cut toward zero; rounding down would give -1 ns.
  EXPECT_EQ(outcome(value_median_midpoint(secs(-1, 999'999'999), secs(0), "Median")), "=Scalar(Duration(P0D))");
  EXPECT_EQ(outcome(value_median_midpoint(DynValue::scalar_datetime(DateTime{0, 0, 0}),
                                          DynValue::scalar_datetime(DateTime{0, 0, 1}), "Median")),
            "=Scalar(DateTime(1970-01-01 00:00:00))");
  // Adding the two largest doubles first would overflow to infinity before the halving. The
  // midpoint must be computed in a way that returns the same finite number.
  const double largest = std::numeric_limits<double>::max();
  auto high = median_midpoint(ValueRef(largest), ValueRef(largest), "Median");
  ASSERT_TRUE(high.ok());
  EXPECT_EQ(high.value().as_float(), largest);
  expect_fault([] { (void)value_median_midpoint(i(1), vidx(Value(int64_t{2})), "Median"); },
               "registry admitted ValueMedian for incompatible dynamic value roles scalar and value index");
}

// The answer describes the content and not the role: an attribute holding 7 is Int, a Node index
// holding "a" is String, and a default-built Value is Null. A Group index is refused even though
// it holds an identifier just as a Node index does.
TEST(KindTest, CodesByRoleAndDomain) {
  EXPECT_EQ(value_kind_of(name(int64_t{7})), ValueKind::Int);
  EXPECT_EQ(value_kind_of(idx(IndexDomain::Node, "a")), ValueKind::String);
  EXPECT_EQ(value_kind_of(vidx(Value())), ValueKind::Null);
  EXPECT_EQ(value_kind_of(f(1.0)), ValueKind::Float);
  expect_fault([] { value_kind_of(idx(IndexDomain::Group, "g")); },
               "registry admitted ValueKindTest for dynamic value role group index");
}

}  // namespace
}  // namespace rozodudo::query

namespace rozodudo::query {
namespace {

// The owned form follows the same rules as the views: numbers match across Int and Float, roles do
// not mix, and failure kinds go by identifier alone.
TEST(OwnedValues, EqualityByRoleAndPayload) {
  const FailureKind kind = new_failure<ModuloByZeroCause>("x")->kind();
  EXPECT_TRUE(dyn_value_owned_eq(DynValueOwned::failure_kind(kind),
                                 DynValueOwned::failure_kind(FailureKind{kind.identifier, "Renamed"})));
  EXPECT_TRUE(dyn_value_owned_eq(DynValueOwned::scalar(Value(int64_t{1})), DynValueOwned::scalar(Value(1.0))));
  EXPECT_FALSE(dyn_value_owned_eq(DynValueOwned::scalar(Value(int64_t{1})), DynValueOwned::attribute(int64_t{1})));
  // Identifiers are not converted for comparison, so the integer 1 and the text "1" are different
  // attributes.
  EXPECT_FALSE(dyn_value_owned_eq(DynValueOwned::attribute(int64_t{1}), DynValueOwned::attribute("1")));
  EXPECT_TRUE(dyn_value_owned_eq(DynValueOwned::entity({EntityKind::Edge, EdgeIndex{3, 1}}),
                                 DynValueOwned::entity({EntityKind::Edge, EdgeIndex{3, 1}})));
  EXPECT_EQ(dyn_value_debug(DynValueOwned::entity({EntityKind::Node, Identifier(int64_t{1})})),
            "EntityReference(DynEntityReference(Node(Int(1))))");
  // This is the wording found in the fault texts above, such as "group index": for an index the
  // domain is spelled out in front of the word.
  EXPECT_EQ(dyn_value_role_word(ValueRole::Index, IndexDomain::EndpointRole), "edge-endpoint-role index");
}

}  // namespace
}  // namespace rozodudo::query

namespace rozodudo::query {
namespace {

// The reference does not own its text. The rows pass string literals, which last for the whole
// program, so the stored cases stay valid; a temporary string here would dangle.
struct CastCase {
  std::string name;
  IdentifierRef attribute;
  std::string expected;
};

class AttributeCastToInt : public ::testing::TestWithParam<CastCase> {};

TEST_P(AttributeCastToInt, ParsesSignedDecimalsOnly) {
  auto result = attribute_cast_to_int(GetParam().attribute, "Cast");
  // Both branches yield a string, so a row can expect either the parsed identifier or the complete
  // failure text including the operation name.
  EXPECT_EQ(result.ok() ? identifier_debug(result.value()) : result.error()->text(), GetParam().expected);
}

// The smallest integer must parse although its digits without the sign, 9223372036854775808,
// exceed the largest one; reading the digits as a positive signed number and negating afterwards
// would reject it. The same digits without the minus are refused instead of wrapping as the
// arithmetic kernels do. A leading plus is accepted, an identifier that is already an integer
// passes through, and a sign without digits, empty text or an underscore between digits fails.
INSTANTIATE_TEST_SUITE_P(
    Texts, AttributeCastToInt,
    ::testing::Values(CastCase{"Integer", IdentifierRef(int64_t{-4}), "Int(-4)"},
                      CastCase{"Plus", IdentifierRef::borrowed_text("+12"), "Int(12)"},
                      CastCase{"Smallest", IdentifierRef::borrowed_text("-9223372036854775808"),
                               "Int(-9223372036854775808)"},
                      CastCase{"LoneMinus", IdentifierRef::borrowed_text("-"),
                               "operation `Cast` failed: cannot cast `\"-\"` to Int"},
                      CastCase{"Empty", IdentifierRef::borrowed_text(""),
                               "operation `Cast` failed: cannot cast `\"\"` to Int"},
                      CastCase{"Underscore", IdentifierRef::borrowed_text("1_000"),
                               "operation `Cast` failed: cannot cast `\"1_000\"` to Int"},
                      CastCase{"OneAboveLargest", IdentifierRef::borrowed_text("9223372036854775808"),
                               "operation `Cast` failed: cannot cast `\"9223372036854775808\"` to Int"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rozodudo::query
