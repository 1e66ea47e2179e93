/*
 * Pins the text form of values, one table for each group of kinds, and the debug form at the end.
 * Each row gives a value and its exact text, and the owned value and its borrowed view must both
 * produce it. Display text leaves out the kind and escapes nothing; debug text names the variant
 * and escapes strings.
 */
#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "builders.hpp"
#include "core/quorvel/datatypes/value.hpp"

namespace rozodudo {
namespace {

using namespace testing;

// One row: a value and its full text, with a name that is also used as the test's name and so must
// be unique within its table.
struct DisplayCase {
  const char* name;
  Value value;
  std::string text;
};

void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class ValueDisplay : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(ValueDisplay, WritesTheTextForm) {
  EXPECT_EQ(value_to_string(GetParam().value), GetParam().text);
  // The view takes a separate overload, which must not drift from the owned one.
  EXPECT_EQ(value_to_string(value_view(GetParam().value)), GetParam().text);
}

// Floats are written with the fewest digits that read back to the same double, and without an
// exponent however long that gets. The smallest subnormal needs 323 zeros after the point, and the
// largest double has 17 digits followed by 292 zeros. A whole number has no decimal point, so
// Float 1.0 prints like Int 1. The sign of zero is kept, while the sign and payload of a NaN are
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Floats, ValueDisplay,
    ::testing::Values(
        DisplayCase{"One", F(1.0), "1"}, DisplayCase{"Tenth", F(0.1), "0.1"},
        DisplayCase{"SevenPlaces", F(1e-7), "0.0000001"},
        DisplayCase{"Big", F(1e21), "1000000000000000000000"},
        DisplayCase{"NegZero", F(-0.0), "-0"}, DisplayCase{"Zero", F(0.0), "0"},
        DisplayCase{"Nan", F(kNaN), "NaN"}, DisplayCase{"NegNan", F(-kNaN), "NaN"},
        DisplayCase{"NanPayload", F(std::bit_cast<double>(0xfff0000000000001ULL)), "NaN"},
        DisplayCase{"Inf", F(kInf), "inf"}, DisplayCase{"NegInf", F(-kInf), "-inf"},
        DisplayCase{"Fraction", F(-123.456), "-123.456"}, DisplayCase{"Third", F(0.3), "0.3"},
        DisplayCase{"Hundred", F(100.0), "100"}, DisplayCase{"TwoPow53", F(9007199254740992.0), "9007199254740992"},
        DisplayCase{"Rounded", F(0.1 + 0.2), "0.30000000000000004"},
        DisplayCase{"Subnormal", F(5e-324), "0." + std::string(323, '0') + "5"},
        DisplayCase{"Max", F(1.7976931348623157e308), "17976931348623157" + std::string(292, '0')}),
    [](const auto& info) { return std::string(info.param.name); });

// The fraction takes three, six or nine digits, whichever is the shortest that loses nothing:
// 1'500'000 ns is .001500. Nanoseconds of a full second or more are a leap second, so second 59
// with 1'500'000'000 ns prints as 60.500. Years from 0 to 9999 have four digits and no sign; later
// ones get a plus, and negative ones a minus.
INSTANTIATE_TEST_SUITE_P(
    DateTimes, ValueDisplay,
    ::testing::Values(
        DisplayCase{"Epoch", Value(dt(1970, 1, 1)), "1970-01-01 00:00:00"},
        DisplayCase{"Millis", Value(dt(2024, 2, 29, 13, 5, 9, 500'000'000)), "2024-02-29 13:05:09.500"},
        DisplayCase{"Micros", Value(dt(2024, 1, 1, 0, 0, 0, 1'500'000)), "2024-01-01 00:00:00.001500"},
        DisplayCase{"Nanos", Value(dt(2024, 1, 1, 0, 0, 0, 1)), "2024-01-01 00:00:00.000000001"},
        DisplayCase{"LeapSecond", Value(dt(2016, 12, 31, 23, 59, 59, 1'500'000'000)),
                    "2016-12-31 23:59:60.500"},
        DisplayCase{"WholeLeapSecond", Value(dt(2016, 12, 31, 23, 59, 59, 1'000'000'000)),
                    "2016-12-31 23:59:60"},
        DisplayCase{"YearZero", Value(dt(0, 3, 1)), "0000-03-01 00:00:00"},
        DisplayCase{"YearOne", Value(dt(1, 1, 1)), "0001-01-01 00:00:00"},
        DisplayCase{"Year9999", Value(dt(9999, 12, 31, 23, 59, 59)), "9999-12-31 23:59:59"},
        DisplayCase{"Year10000", Value(dt(10000, 1, 1)), "+10000-01-01 00:00:00"},
        DisplayCase{"YearMinusOne", Value(dt(-1, 12, 31)), "-0001-12-31 00:00:00"},
        DisplayCase{"Earliest", Value(dt(-262143, 1, 1)), "-262143-01-01 00:00:00"},
        DisplayCase{"Latest", Value(dt(262142, 12, 31, 23, 59, 59, 999'999'999)),
                    "+262142-12-31 23:59:59.999999999"}),
    [](const auto& info) { return std::string(info.param.name); });

// The stored pair is turned into a sign and a magnitude: -2 s plus 500'000'000 ns is -1.5 s,
// printed as -PT1.5S. Seconds are not split into minutes, so 90 stays PT90S, and trailing zeros of
// the fraction go. Zero has a form of its own, P0D.
INSTANTIATE_TEST_SUITE_P(
    Durations, ValueDisplay,
    ::testing::Values(
        DisplayCase{"Zero", Value(dur(0)), "P0D"}, DisplayCase{"Seconds", Value(dur(90)), "PT90S"},
        DisplayCase{"Fraction", Value(dur(0, 50'000'000)), "PT0.05S"},
        DisplayCase{"MinusOneAndAHalf", Value(dur(-2, 500'000'000)), "-PT1.5S"},
        DisplayCase{"MinusOne", Value(dur(-1)), "-PT1S"},
        DisplayCase{"MinusOneNano", Value(dur(-1, 999'999'999)), "-PT0.000000001S"},
        DisplayCase{"OneNano", Value(dur(0, 1)), "PT0.000000001S"},
        DisplayCase{"Max", Value(kMaxDuration), "PT9223372036854775.807S"},
        DisplayCase{"Min", Value(kMinDuration), "-PT9223372036854775.807S"}),
    [](const auto& info) { return std::string(info.param.name); });

// Quotes and backslashes inside a text come out unchanged, so this form cannot be parsed back
// reliably.
INSTANTIATE_TEST_SUITE_P(
    Others, ValueDisplay,
    ::testing::Values(DisplayCase{"Text", S("ab"), "\"ab\""},
                      DisplayCase{"TextWithQuote", S("a\"b\\"), "\"a\"b\\\""},
                      DisplayCase{"Empty", S(""), "\"\""}, DisplayCase{"Int", I(-5), "-5"},
                      DisplayCase{"IntMin", I(kMin), "-9223372036854775808"},
                      DisplayCase{"True", B(true), "true"}, DisplayCase{"False", B(false), "false"},
                      DisplayCase{"Null", N(), "Null"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValueDebug, NamesTheVariant) {
  EXPECT_EQ(value_debug(I(1)), "Int(1)");
  // Here the inner quote is escaped, unlike in the display form.
  EXPECT_EQ(value_debug(S("a\"b")), "String(\"a\\\"b\")");
  EXPECT_EQ(value_debug(N()), "Null");
}

}  // namespace
}  // namespace rozodudo
