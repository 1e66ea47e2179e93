/*
 * Pins the three ways to compare values: value_eq, the partial order that leaves some pairs
 * incomparable, and the total order used for sorting. A table of pairs runs through all three, in
 * both argument orders and on borrowed views. Separate tests then check that the total order ranks
 * the kinds, is a strict weak order and places NaNs by sign. The rest covers attribute map
 * equality, views and which variant a constructor picks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <cmath>
#include <vector>

#include "builders.hpp"
#include "core/quorvel/datatypes/value.hpp"

namespace rozodudo {
namespace {

using namespace testing;
using enum PartialOrder;

// From 2^53 upward a double cannot hold each integer: 2^53 + 1 rounds to 2^53.
constexpr double k2p53 = 9007199254740992.0;
// 2^63 is exact as a double but one above the largest int64, so it has no integer equal to it.
constexpr double k2p63 = 9223372036854775808.0;

// One pair with its three expected answers, given for left against right. They are separate fields
// because they can disagree: two NaNs of opposite sign are equal, yet one sorts before the other.
struct CompareCase {
  const char* name;
  Value left;
  Value right;
  bool equal;
  PartialOrder partial;
  std::weak_ordering total;
};

// Swaps Less and Greater; Equal and Incomparable read the same from both sides.
PartialOrder reversed(PartialOrder order) {
  return order == Less ? Greater : order == Greater ? Less : order;
}

void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.name; }

class ValueCompare : public ::testing::TestWithParam<CompareCase> {};

// Every row is checked in both argument orders, on owned values and on views.
TEST_P(ValueCompare, EqualityPartialAndTotalOrder) {
  const CompareCase& c = GetParam();
  EXPECT_EQ(value_eq(c.left, c.right), c.equal);
  EXPECT_EQ(value_eq(c.right, c.left), c.equal);
  EXPECT_EQ(value_partial_cmp(c.left, c.right), c.partial);
  EXPECT_EQ(value_partial_cmp(c.right, c.left), reversed(c.partial));
  EXPECT_EQ(value_total_cmp(c.left, c.right), c.total);
  // Comparing 0 with an ordering flips it: less becomes greater, and equivalent stays.
  EXPECT_EQ(value_total_cmp(c.right, c.left), 0 <=> c.total);

  // The views borrow from the row, which lives as long as the test. Mixing an owned value with a
  // view must give the same equality too.
  const ValueRef l = value_view(c.left), r = value_view(c.right);
  EXPECT_EQ(value_eq(l, r), c.equal);
  EXPECT_EQ(value_eq(c.left, r), c.equal);
  EXPECT_EQ(value_partial_cmp(l, r), c.partial);
  EXPECT_EQ(value_total_cmp(l, r), c.total);
}

// Short names for the last column of the table.
const auto lt = std::weak_ordering::less;
const auto eq = std::weak_ordering::equivalent;
const auto gt = std::weak_ordering::greater;

// Integers and floats compare by exact value: 2^53 + 1 is greater than the float 2^53 although it
// would round to it. In the IntMaxFloat2p63 row value_eq holds while both orders say less, so
// equality cannot be derived from the order. Different kinds, numbers aside, are incomparable in
// the partial order but ranked in the total one. An integer 0 ranks with +0.0, above -0.0. Strings
// compare as unsigned bytes, which puts 0xc3 after z.
INSTANTIATE_TEST_SUITE_P(
    Values, ValueCompare,
    ::testing::Values(
        CompareCase{"IntFloatSame", I(1), F(1.0), true, Equal, eq},
        CompareCase{"NanNan", F(kNaN), F(kNaN), true, Equal, eq},
        CompareCase{"NanNumber", F(kNaN), F(1.0), false, Incomparable, gt},
        CompareCase{"NegNanNumber", F(-kNaN), F(-kInf), false, Incomparable, lt},
        CompareCase{"NegNanPosNan", F(-kNaN), F(kNaN), true, Equal, lt},
        CompareCase{"NegZeroZero", F(-0.0), F(0.0), true, Equal, lt},
        CompareCase{"NegZeroIntZero", F(-0.0), I(0), true, Equal, lt},
        CompareCase{"NegZeroIntMinusOne", F(-0.0), I(-1), false, Greater, gt},
        CompareCase{"ZeroIntZero", F(0.0), I(0), true, Equal, eq},
        CompareCase{"IntAboveRoundedFloat", I(9007199254740993), F(k2p53), false, Greater, gt},
        CompareCase{"IntBelowFloat", I(9007199254740991), F(k2p53), false, Less, lt},
        CompareCase{"IntMaxFloat2p63", I(kMax), F(k2p63), true, Less, lt},
        CompareCase{"IntMinFloatMinus2p63", I(kMin), F(-k2p63), true, Equal, eq},
        CompareCase{"IntMaxInf", I(kMax), F(kInf), false, Less, lt},
        CompareCase{"IntMinNegInf", I(kMin), F(-kInf), false, Greater, gt},
        CompareCase{"IntNan", I(kMax), F(kNaN), false, Incomparable, lt},
        CompareCase{"IntNegNan", I(kMin), F(-kNaN), false, Incomparable, gt},
        CompareCase{"IntFraction", I(-5), F(0.5), false, Less, lt},
        CompareCase{"FloatFraction", F(0.5), I(0), false, Greater, gt},
        CompareCase{"IntInt", I(-3), I(2), false, Less, lt},
        CompareCase{"IntString", I(1), S("1"), false, Incomparable, lt},
        CompareCase{"BoolInt", B(true), I(1), false, Incomparable, lt},
        CompareCase{"BoolBool", B(false), B(true), false, Less, lt},
        CompareCase{"NullNull", N(), N(), true, Equal, eq},
        CompareCase{"NullInt", N(), I(0), false, Incomparable, lt},
        CompareCase{"NullBool", N(), B(false), false, Incomparable, lt},
        CompareCase{"StringPrefix", S("a"), S("ab"), false, Less, lt},
        CompareCase{"StringBytes", S("b"), S("ab"), false, Greater, gt},
        CompareCase{"StringEmpty", S(""), S(""), true, Equal, eq},
        CompareCase{"StringHighByte", S("\xc3\xa9"), S("z"), false, Greater, gt},
        CompareCase{"DateTimeOrder", Value(dt(1969, 12, 31, 23, 59, 59, 999'999'999)),
                    Value(dt(1970, 1, 1)), false, Less, lt},
        CompareCase{"DateTimeNanos", Value(dt(2024, 2, 29, 1, 2, 3, 5)),
                    Value(dt(2024, 2, 29, 1, 2, 3, 5)), true, Equal, eq},
        CompareCase{"DurationNegative", Value(dur(-2, 500'000'000)), Value(dur(-1)), false, Less, lt},
        CompareCase{"DurationNanos", Value(dur(1, 1)), Value(dur(1, 0)), false, Greater, gt},
        CompareCase{"DateTimeDuration", Value(dt(1970, 1, 1)), Value(dur(0)), false, Incomparable, lt},
        CompareCase{"StringDateTime", S("z"), Value(dt(1, 1, 1)), false, Incomparable, lt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValueTotalOrder, FollowsTheKindRanks) {
  // The ranks are Null, Bool, numbers, String, DateTime, Duration, with Int and Float sharing one.
  // Kind decides before content, so a negative duration still follows the year 9999.
  const std::vector<Value> ascending = {
      N(), B(false), B(true), I(-5), F(0.5), S(""), S("a"), S("ab"),
      Value(dt(9999, 12, 31)), Value(dur(-100))};
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_EQ(value_total_cmp(ascending[i], ascending[i + 1]), std::weak_ordering::less) << i;
  }
}

// The total order drives sorts, so it must be a strict weak order over every mix
// of Int and Float, NaNs of both signs and payloads, and signed zeros.
TEST(ValueTotalOrder, IsAStrictWeakOrder) {
  // These NaNs differ from kNaN and -kNaN only in their low bits, which shows whether a payload
  // upsets the order.
  const double nan_payload = std::bit_cast<double>(0x7ff8000000000123ULL);
  const double neg_nan_payload = std::bit_cast<double>(0xfff8000000000123ULL);
  // The integers around 2^53 are the hard part. If they were rounded before comparing, 2^53 and
  // 2^53 + 1 would both be equivalent to the float 2^53 but not to each other, and equivalence
  // would stop being transitive.
  std::vector<Value> values = {
      I(0), I(1), I(-1), I(kMax), I(kMax - 1), I(kMin), I(kMin + 1),
      I(9007199254740992), I(9007199254740993), I(9007199254740994), I(-9007199254740993),
      F(0.0), F(-0.0), F(1.0), F(-1.0), F(0.5), F(k2p53), F(k2p53 + 2), F(-k2p53),
      F(k2p63), F(-k2p63), F(kInf), F(-kInf), F(kNaN), F(-kNaN), F(nan_payload),
      F(neg_nan_payload), F(1e300), F(-1e-300), N(), B(true), B(false), S("x"), S(""),
      Value(dt(2000, 1, 1)), Value(dur(3))};
  const size_t n = values.size();
  auto less = [](const Value& a, const Value& b) { return value_total_cmp(a, b) < 0; };
  // Two values are equivalent when neither is less, which is how std::sort sees them.
  auto same = [&](const Value& a, const Value& b) { return !less(a, b) && !less(b, a); };
  for (size_t i = 0; i < n; ++i) {
    // No value may be less than itself.
    EXPECT_FALSE(less(values[i], values[i])) << i;
    for (size_t j = 0; j < n; ++j) {
      for (size_t k = 0; k < n; ++k) {
        // Less must carry over from i to j to k.
        if (less(values[i], values[j]) && less(values[j], values[k])) {
          EXPECT_TRUE(less(values[i], values[k])) << i << " " << j << " " << k;
        }
        // Equivalence must carry over as well; a partial order would pass the check above and
        // could fail here.
        if (same(values[i], values[j]) && same(values[j], values[k])) {
          EXPECT_TRUE(same(values[i], values[k])) << i << " " << j << " " << k;
        }
      }
    }
  }
  // Sorting comes after the checks because std::sort has undefined behaviour when its comparison
  // is not a strict weak order.
  std::sort(values.begin(), values.end(), less);
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end(), less));
}

TEST(ValueTotalOrder, NegativeNanFirstPositiveNanLastAmongNumbers) {
  std::vector<Value> values = {F(kNaN), I(kMax), F(-kInf), F(-kNaN), I(kMin), F(kInf)};
  std::sort(values.begin(), values.end(),
            [](const Value& a, const Value& b) { return value_total_cmp(a, b) < 0; });
  // NaN compares unequal to itself as a double, so the ends are recognised by isnan, and signbit
  // tells the two apart.
  EXPECT_TRUE(std::isnan(values.front().as_float()) && std::signbit(values.front().as_float()));
  EXPECT_EQ(value_to_string(values[1]), "-inf");
  EXPECT_EQ(values[2].as_int(), kMin);
  EXPECT_EQ(values[3].as_int(), kMax);
  EXPECT_EQ(value_to_string(values[4]), "inf");
  EXPECT_TRUE(std::isnan(values.back().as_float()) && !std::signbit(values.back().as_float()));
}

TEST(AttributeMapsEq, ComparesSizesAndValuesByValueEq) {
  using Map = std::map<std::string, Value>;
  // Int 1 equals Float 1.0 and NaN equals NaN here, because the values are compared with value_eq.
  EXPECT_TRUE(attribute_maps_eq(Map{{"a", I(1)}, {"b", F(kNaN)}}, Map{{"b", F(kNaN)}, {"a", F(1.0)}}));
  // The first map is contained in the second, so only the size tells them apart.
  EXPECT_FALSE(attribute_maps_eq(Map{{"a", I(1)}}, Map{{"a", I(1)}, {"b", N()}}));
  EXPECT_FALSE(attribute_maps_eq(Map{{"a", I(1)}}, Map{{"b", I(1)}}));
  EXPECT_FALSE(attribute_maps_eq(Map{{"a", I(1)}}, Map{{"a", S("1")}}));
}

TEST(ValueView, BorrowsTextAndConvertsBack) {
  const Value text = S("abc");
  const ValueRef view = value_view(text);
  EXPECT_TRUE(std::get<MaybeOwnedText>(view).is_borrowed());
  // Same data pointer, so the view copied nothing and is valid only while text lives.
  EXPECT_EQ(view.text().data(), text.text().data());
  EXPECT_EQ(value_ref_to_owned(view).text(), "abc");
  EXPECT_EQ(value_ref_to_owned(ValueRef(MaybeOwnedText::owned("xyz"))).text(), "xyz");
  // The temporary Value lasts until the end of the full expression, so the view may point into it.
  EXPECT_EQ(value_ref_to_owned(value_view(Value(dur(-2, 5)))).as_duration(), dur(-2, 5));
  EXPECT_TRUE(value_ref_to_owned(ValueRef()).is_null());
}

TEST(ValueConstruction, PicksTheIntendedVariant) {
  EXPECT_EQ(Value(5).kind(), ValueKind::Int);
  EXPECT_EQ(Value(true).kind(), ValueKind::Bool);
  EXPECT_EQ(Value(2.5).kind(), ValueKind::Float);
  // A string literal converts to bool more readily than to std::string, so without a suitable
  // constructor this would become a Bool.
  EXPECT_EQ(Value("x").kind(), ValueKind::String);
  EXPECT_EQ(Value().kind(), ValueKind::Null);
}

}  // namespace
}  // namespace rozodudo
