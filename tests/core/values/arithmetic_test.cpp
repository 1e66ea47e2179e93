/*
 * Runs the value and identifier operators over tables of cases and compares printed results or
 * exact error messages. A case holds the function to call, its operands and the expected text;
 * each INSTANTIATE_TEST_SUITE_P hands its cases to the TEST_P body of the suite it names. The
 * plain TESTs check what such a text can't show well: the operands kept inside an error, the sign
 * of a NaN, and the lengths repeat_text refuses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "builders.hpp"
#include "core/quorvel/datatypes/arithmetic.hpp"

namespace rozodudo {
namespace {

using namespace testing;

using BinaryOp = ValueResult (*)(Value, Value);

// `expected` is the result's debug form, or the error's message when `fails`.
struct ArithmeticCase {
  // Becomes the end of the test's name through name_of, so it must be unique within its
  // instantiation and a valid GoogleTest name, without spaces or punctuation.
  const char* name;
  BinaryOp op;
  Value left;
  Value right;
  std::string expected;
  bool fails = false;
};

ArithmeticCase ok(const char* name, BinaryOp op, Value l, Value r, std::string expected) {
  return {name, op, std::move(l), std::move(r), std::move(expected), false};
}
ArithmeticCase fails(const char* name, BinaryOp op, Value l, Value r, std::string message) {
  return {name, op, std::move(l), std::move(r), std::move(message), true};
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const ArithmeticCase& c, std::ostream* os) { *os << c.name; }

class ValueArithmetic : public ::testing::TestWithParam<ArithmeticCase> {};

TEST_P(ValueArithmetic, GivesTheResultOrTheErrorText) {
  const ArithmeticCase& c = GetParam();
  // The operator takes its operands by value and the case is const, so both are copied and the
  // shared case stays as it was.
  ValueResult result = c.op(c.left, c.right);
  if (c.fails) {
    // ASSERT stops here when the call succeeded, before error() is asked of a result that has
    // none; the message shows the value that came back instead.
    ASSERT_FALSE(result.ok()) << value_debug(result.value());
    EXPECT_EQ(result.error().message(), c.expected);
  } else {
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(value_debug(result.value()), c.expected);
  }
}

// Generic, so that the same lambda serves all three case types; each has a name field.
const auto name_of = [](const auto& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(
    Add, ValueArithmetic,
    ::testing::Values(
        ok("IntWraps", value_add, I(kMax), I(1), "Int(-9223372036854775808)"),
        ok("IntFloat", value_add, I(1), F(0.5), "Float(1.5)"),
        ok("FloatInt", value_add, F(0.5), I(1), "Float(1.5)"),
        ok("Texts", value_add, S("ab"), S("cd"), "String(\"abcd\")"),
        ok("DateTimes", value_add, Value(dt(1970, 1, 1, 0, 0, 1)), Value(dt(1970, 1, 1, 0, 0, 2)),
           "DateTime(1970-01-01 00:00:03)"),
        ok("DateTimesDropSubMicros", value_add, Value(dt(1970, 1, 1, 0, 0, 0, 999)),
           Value(dt(1970, 1, 1, 0, 0, 0, 1'999)), "DateTime(1970-01-01 00:00:00.000001)"),
        ok("DateTimesBeforeEpoch", value_add, Value(dt(1969, 12, 31, 23, 59, 59)),
           Value(dt(1970, 1, 1, 0, 0, 0, 500'000'000)), "DateTime(1969-12-31 23:59:59.500)"),
        ok("DateTimeDuration", value_add, Value(dt(2000, 1, 1)), Value(dur(-2, 500'000'000)),
           "DateTime(1999-12-31 23:59:58.500)"),
        ok("Durations", value_add, Value(dur(1, 600'000'000)), Value(dur(0, 500'000'000)),
           "Duration(PT2.1S)"),
        fails("DurationDateTime", value_add, Value(dur(1)), Value(dt(1970, 1, 1)),
              "Cannot add `1970-01-01 00:00:00` to `PT1S`"),
        fails("IntBool", value_add, I(1), B(true), "Cannot add `true` to `1`"),
        fails("TextInt", value_add, S("a"), I(1), "Cannot add `1` to `\"a\"`"),
        fails("Nulls", value_add, N(), N(), "Cannot add `Null` to `Null`"),
        fails("DateTimePastRange", value_add, Value(dt(262'142, 12, 31)), Value(dur(86'400)),
              "Invalid timestamp"),
        fails("DateTimesPastRange", value_add, Value(dt(200'000, 1, 1)), Value(dt(200'000, 1, 1)),
              "Invalid timestamp"),
        fails("DateTimesOverflow", value_add, Value(dt(262'142, 12, 31)), Value(dt(262'142, 12, 31)),
              "Invalid timestamp"),
        fails("DurationsPastRange", value_add, Value(kMaxDuration), Value(dur(0, 1'000'000)),
              "Cannot add `PT0.001S` to `PT9223372036854775.807S`")),
    name_of);

// The difference of two datetimes keeps its nanoseconds, unlike their sum: from 28 February to 1
// March 2024 is two days, as the year is a leap year, so 172800 s plus 1 ns. WholeRange spans
// about 1.65e19 microseconds, more than a signed 64-bit count holds, and still has to be exact.
// One nanosecond before the earliest datetime is already an error.
INSTANTIATE_TEST_SUITE_P(
    Subtract, ValueArithmetic,
    ::testing::Values(
        ok("IntWraps", value_sub, I(kMin), I(1), "Int(9223372036854775807)"),
        ok("FloatInt", value_sub, F(0.5), I(1), "Float(-0.5)"),
        ok("DateTimes", value_sub, Value(dt(1970, 1, 1)), Value(dt(1970, 1, 1, 0, 0, 1, 500'000'000)),
           "Duration(-PT1.5S)"),
        ok("DateTimesNanos", value_sub, Value(dt(2024, 3, 1, 0, 0, 0, 1)), Value(dt(2024, 2, 28)),
           "Duration(PT172800.000000001S)"),
        ok("DateTimeDuration", value_sub, Value(dt(1970, 1, 2)), Value(dur(1)),
           "DateTime(1970-01-01 23:59:59)"),
        ok("Durations", value_sub, Value(dur(1)), Value(dur(2)), "Duration(-PT1S)"),
        fails("Texts", value_sub, S("a"), S("a"), "Cannot subtract `\"a\"` from `\"a\"`"),
        fails("DurationDateTime", value_sub, Value(dur(1)), Value(dt(1970, 1, 1)),
              "Cannot subtract `1970-01-01 00:00:00` from `PT1S`"),
        ok("WholeRange", value_sub, Value(dt(262'142, 12, 31, 23, 59, 59, 999'999'999)),
           Value(dt(-262'143, 1, 1)), "Duration(PT16544868105599.999999999S)"),
        fails("DateTimeBeforeRange", value_sub, Value(dt(-262'143, 1, 1)), Value(dur(0, 1)),
              "Invalid timestamp")),
    name_of);

// Text and durations may stand on either side of an integer, but a float factor is refused for
// both. A duration's factor counts only by its low 32 bits: 4294967298 is 2^32 + 2, so -1.5 s
// becomes -3 s. Integers wrap, so kMax times 2 is 2^64 - 2, read as -2. A negative repeat count
// and a text too long to build both give the ordinary operand error.
INSTANTIATE_TEST_SUITE_P(
    Multiply, ValueArithmetic,
    ::testing::Values(
        ok("TextTimesInt", value_mul, S("ab"), I(3), "String(\"ababab\")"),
        ok("TextTimesZero", value_mul, S("ab"), I(0), "String(\"\")"),
        ok("IntTimesText", value_mul, I(3), S("ab"), "String(\"ababab\")"),
        fails("TextTimesNegative", value_mul, S("ab"), I(-1), "Cannot multiply `\"ab\"` with `-1`"),
        fails("NegativeTimesText", value_mul, I(-1), S("ab"), "Cannot multiply `-1` with `\"ab\"`"),
        fails("TextTimesFloat", value_mul, S("ab"), F(2.0), "Cannot multiply `\"ab\"` with `2`"),
        fails("TextTooLong", value_mul, S("ab"), I(kMax), "Cannot multiply `\"ab\"` with `9223372036854775807`"),
        ok("IntWraps", value_mul, I(kMax), I(2), "Int(-2)"),
        ok("IntFloat", value_mul, I(3), F(0.5), "Float(1.5)"),
        ok("DurationLow32Factor", value_mul, Value(dur(-2, 500'000'000)), I(4'294'967'298), "Duration(-PT3S)"),
        ok("IntDuration", value_mul, I(3), Value(dur(1, 500'000'000)), "Duration(PT4.5S)"),
        ok("DurationNegativeFactor", value_mul, Value(dur(1, 500'000'000)), I(-1), "Duration(-PT1.5S)"),
        fails("DurationFloat", value_mul, Value(dur(1)), F(2.0), "Cannot multiply `PT1S` with `2`"),
        fails("DurationPastRange", value_mul, Value(kMaxDuration), I(2),
              "Cannot multiply `PT9223372036854775.807S` with `2`")),
    name_of);

// Integers divide as floats, so division by zero gives inf or NaN and not an error. Durations
// divide by integers only and cut toward zero: 5.999999999 s by -2 is -2.9999999995, kept as
// -2.999999999. The divisor counts by its low 32 bits, which are zero for 4294967296, so that case
// is refused like a zero. The shortest duration negates without overflow because the range is
// symmetric.
INSTANTIATE_TEST_SUITE_P(
    Divide, ValueArithmetic,
    ::testing::Values(
        ok("IntsGiveFloat", value_div, I(7), I(2), "Float(3.5)"),
        ok("ByZeroInt", value_div, I(1), I(0), "Float(inf)"),
        ok("ZeroByZero", value_div, F(0.0), I(0), "Float(NaN)"),
        ok("FloatInt", value_div, F(-7.5), I(2), "Float(-3.75)"),
        ok("Duration", value_div, Value(dur(3)), I(2), "Duration(PT1.5S)"),
        ok("NegativeDuration", value_div, Value(dur(-2, 500'000'000)), I(2), "Duration(-PT0.75S)"),
        ok("NegativeDivisor", value_div, Value(dur(5, 999'999'999)), I(-2), "Duration(-PT2.999999999S)"),
        ok("MinByMinusOne", value_div, Value(kMinDuration), I(-1), "Duration(PT9223372036854775.807S)"),
        fails("DurationLow32Zero", value_div, Value(dur(1)), I(4'294'967'296),
              "Cannot divide `PT1S` by `4294967296`"),
        fails("Durations", value_div, Value(dur(1)), Value(dur(1)), "Cannot divide `PT1S` by `PT1S`"),
        fails("IntText", value_div, I(1), S("a"), "Cannot divide `1` by `\"a\"`")),
    name_of);

// With an integer base, the exponent is its low 32 bits read as unsigned. So -1 means 4294967295:
// 2 to that power wraps to 0, and 3 to that power leaves 830436559519656619 modulo 2^64. An
// exponent of 4294967296 has low bits 0 and gives 1. With a float base the low 32 bits keep their
// sign, so 2.0 to the -2 is 0.25, and 4294967298 acts as 2, giving 2.25 for 1.5.
INSTANTIATE_TEST_SUITE_P(
    Power, ValueArithmetic,
    ::testing::Values(
        ok("Ints", value_pow, I(2), I(10), "Int(1024)"),
        ok("IntsWrap", value_pow, I(2), I(64), "Int(0)"),
        ok("NegativeExponentIsLarge", value_pow, I(2), I(-1), "Int(0)"),
        ok("ThreeToMinusOne", value_pow, I(3), I(-1), "Int(830436559519656619)"),
        ok("ZeroToZero", value_pow, I(0), I(0), "Int(1)"),
        ok("Low32Exponent", value_pow, I(3), I(4'294'967'296), "Int(1)"),
        ok("IntFloat", value_pow, I(2), F(0.5), "Float(1.4142135623730951)"),
        ok("FloatNegativeInt", value_pow, F(2.0), I(-2), "Float(0.25)"),
        ok("FloatLow32Exponent", value_pow, F(1.5), I(4'294'967'298), "Float(2.25)"),
        ok("NanToZero", value_pow, F(kNaN), I(0), "Float(1)"),
        // Repeated squaring, not pow: pow gives 2.5937424601000023 here.
        ok("FloatIntBySquaring", value_pow, F(1.1), I(10), "Float(2.593742460100002)"),
        ok("FloatNegIntBySquaring", value_pow, F(1.01), I(-3), "Float(0.9705901479276445)"),
        ok("Floats", value_pow, F(2.0), F(10.0), "Float(1024)"),
        fails("Bool", value_pow, B(true), I(1), "Cannot raise `true` to the power of `1`")),
    name_of);

// The remainder takes the sign of the left operand, for floats too: -7 modulo 2 is -1, and 7
// modulo -3 is 1. kMin by -1 needs care because the built-in % is undefined there, its quotient
// 2^63 not fitting in 64 bits; the answer must be 0. An integer zero on the right is an error.
INSTANTIATE_TEST_SUITE_P(
    Modulo, ValueArithmetic,
    ::testing::Values(
        ok("SignOfLeft", value_rem, I(-7), I(2), "Int(-1)"),
        ok("NegativeRight", value_rem, I(7), I(-3), "Int(1)"),
        ok("MinByMinusOne", value_rem, I(kMin), I(-1), "Int(0)"),
        ok("FloatInt", value_rem, F(-7.5), I(2), "Float(-1.5)"),
        ok("IntFloat", value_rem, I(7), F(2.5), "Float(2)"),
        fails("ByZero", value_rem, I(1), I(0), "Cannot take `1` modulo `0`"),
        fails("Text", value_rem, S("a"), I(1), "Cannot take `\"a\"` modulo `1`")),
    name_of);

TEST(ValueArithmeticError, CarriesTheOperationAndBothOperands) {
  ValueResult result = value_add(Value(dur(1)), Value(dt(1970, 1, 1)));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), QuorvelErrorKind::IncompatibleValueOperands);
  // get_if gives null for another kind of error, so the ASSERT guards the reads below. The fields
  // keep the order of the call, though the message for an addition names the right operand first.
  const auto* error = result.error().get_if<IncompatibleValueOperands>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->operation, ArithmeticOperation::Add);
  EXPECT_EQ(error->left.as_duration(), dur(1));
  EXPECT_EQ(error->right.as_datetime(), dt(1970, 1, 1));
  // Here both kinds may be added and only the result is out of range, which is a different error
  // kind from operands that don't go together.
  EXPECT_EQ(value_add(Value(dt(262'142, 12, 31)), Value(dur(86'400))).error().kind(),
            QuorvelErrorKind::InvalidTimestamp);
}

using UnaryOp = Value (*)(Value);

// There is no fails field, as these operators return a plain Value. An input they have no meaning
// for comes back unchanged.
struct UnaryCase {
  const char* name;
  UnaryOp op;
  Value input;
  std::string expected;  // debug form
};

void PrintTo(const UnaryCase& c, std::ostream* os) { *os << c.name; }

class ValueUnary : public ::testing::TestWithParam<UnaryCase> {};

TEST_P(ValueUnary, GivesTheResult) {
  EXPECT_EQ(value_debug(GetParam().op(GetParam().input)), GetParam().expected);
}

// The absolute value of kMin wraps to itself, since 2^63 doesn't fit. Halves round away from zero,
// so 2.5 gives 3 and -2.5 gives -3. The expected text tells -0 from 0, which a comparison with ==
// would not. Integers pass through round and ceil as integers, but sqrt turns them into floats.
INSTANTIATE_TEST_SUITE_P(
    Unary, ValueUnary,
    ::testing::Values(
        UnaryCase{"AbsMinInt", value_abs, I(kMin), "Int(-9223372036854775808)"},
        UnaryCase{"AbsInt", value_abs, I(-3), "Int(3)"},
        UnaryCase{"AbsNegZero", value_abs, F(-0.0), "Float(0)"},
        UnaryCase{"AbsFloat", value_abs, F(-2.5), "Float(2.5)"},
        UnaryCase{"AbsText", value_abs, S("x"), "String(\"x\")"},
        UnaryCase{"RoundToNegZero", value_round, F(-0.4), "Float(-0)"},
        UnaryCase{"RoundHalfUp", value_round, F(2.5), "Float(3)"},
        UnaryCase{"RoundHalfDown", value_round, F(-2.5), "Float(-3)"},
        UnaryCase{"RoundInt", value_round, I(5), "Int(5)"},
        UnaryCase{"Ceil", value_ceil, F(1.2), "Float(2)"},
        UnaryCase{"CeilNegative", value_ceil, F(-0.5), "Float(-0)"},
        UnaryCase{"CeilInt", value_ceil, I(5), "Int(5)"},
        UnaryCase{"Floor", value_floor, F(-1.2), "Float(-2)"},
        UnaryCase{"FloorNull", value_floor, N(), "Null"},
        UnaryCase{"SqrtInt", value_sqrt, I(4), "Float(2)"},
        UnaryCase{"SqrtNegative", value_sqrt, F(-1.0), "Float(NaN)"},
        UnaryCase{"SqrtBool", value_sqrt, B(true), "Bool(true)"}),
    name_of);

TEST(ValueUnary, AbsClearsTheSignOfNan) {
  // The sign is read with signbit because a NaN compares false with everything, zero included.
  EXPECT_FALSE(std::signbit(value_abs(F(-kNaN)).as_float()));
  EXPECT_TRUE(std::isnan(value_abs(F(-kNaN)).as_float()));
}

TEST(RepeatText, MatchesNaiveRepetitionAndRefusesImpossibleLengths) {
  // The counts lie on both sides of powers of two (3, 4, 5 and 7, 8, 9), where repetition by
  // doubling would go wrong first.
  for (uint64_t count : {0, 1, 2, 3, 4, 5, 7, 8, 9, 1'000}) {
    std::string naive;
    for (uint64_t i = 0; i < count; ++i) naive += "xyz";
    EXPECT_EQ(repeat_text("xyz", count), naive) << count;
  }
  // Empty text has length 0 at any count, so even the largest count is allowed and must not be
  // looped over.
  EXPECT_EQ(repeat_text("", UINT64_MAX), "");
  // Twice 2^64 - 1 overflows the 64-bit length. In the next check twice 2^62 is 2^63, which
  // doesn't overflow but is still longer than a string can be.
  EXPECT_EQ(repeat_text("ab", UINT64_MAX), std::nullopt);
  EXPECT_EQ(repeat_text("ab", uint64_t{1} << 62), std::nullopt);
}

using IdentifierOp = IdentifierResult (*)(Identifier, Identifier);

struct IdentifierCase {
  const char* name;
  IdentifierOp op;
  Identifier left;
  Identifier right;
  std::string expected;  // the result's text form, or the error's message
  bool fails = false;
};

void PrintTo(const IdentifierCase& c, std::ostream* os) { *os << c.name; }

class IdentifierArithmetic : public ::testing::TestWithParam<IdentifierCase> {};

TEST_P(IdentifierArithmetic, GivesTheResultOrTheErrorText) {
  const IdentifierCase& c = GetParam();
  IdentifierResult result = c.op(c.left, c.right);
  // Settles which side the result holds before value() or error() is called on it.
  ASSERT_EQ(result.ok(), !c.fails);
  if (c.fails) {
    // Each refusal has this one kind, modulo by zero included, and carries both operands in call
    // order.
    EXPECT_EQ(result.error().kind(), QuorvelErrorKind::IncompatibleIdentifierOperands);
    EXPECT_EQ(result.error().message(), c.expected);
    const auto* error = result.error().get_if<IncompatibleIdentifierOperands>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->left, c.left);
    EXPECT_EQ(error->right, c.right);
  } else {
    EXPECT_EQ(identifier_to_string(result.value()), c.expected);
  }
}

// Integers follow the rules of the values above: they wrap, and 3 to the power -1 uses the
// exponent 4294967295. Text is narrower here: two texts can be added, but "a" times 2 is refused,
// where value_mul would repeat it. Text results are expected in quotes, integers without.
INSTANTIATE_TEST_SUITE_P(
    Identifiers, IdentifierArithmetic,
    ::testing::Values(
        IdentifierCase{"AddWraps", identifier_add, kMax, 1, "-9223372036854775808"},
        IdentifierCase{"AddTexts", identifier_add, "ab", "cd", "\"abcd\""},
        IdentifierCase{"AddTextInt", identifier_add, "ab", 1, "Cannot add `1` to `\"ab\"`", true},
        IdentifierCase{"AddIntText", identifier_add, 1, "ab", "Cannot add `\"ab\"` to `1`", true},
        IdentifierCase{"SubtractWraps", identifier_subtract, kMin, 1, "9223372036854775807"},
        IdentifierCase{"SubtractTexts", identifier_subtract, "a", "b", "Cannot subtract `\"b\"` from `\"a\"`", true},
        IdentifierCase{"MultiplyWraps", identifier_multiply, kMax, 2, "-2"},
        IdentifierCase{"MultiplyText", identifier_multiply, "a", 2, "Cannot multiply `\"a\"` with `2`", true},
        IdentifierCase{"Power", identifier_power, 2, 10, "1024"},
        IdentifierCase{"PowerWraps", identifier_power, 2, 64, "0"},
        IdentifierCase{"PowerMinusOne", identifier_power, 3, -1, "830436559519656619"},
        IdentifierCase{"PowerZeroZero", identifier_power, 0, 0, "1"},
        IdentifierCase{"PowerTexts", identifier_power, "a", "b", "Cannot raise `\"a\"` to the power of `\"b\"`", true},
        IdentifierCase{"ModuloSignOfLeft", identifier_modulo, -7, 3, "-1"},
        IdentifierCase{"ModuloNegativeRight", identifier_modulo, 7, -3, "1"},
        IdentifierCase{"ModuloMinByMinusOne", identifier_modulo, kMin, -1, "0"},
        IdentifierCase{"ModuloByZero", identifier_modulo, 1, 0, "Cannot take `1` modulo `0`", true},
        IdentifierCase{"ModuloText", identifier_modulo, "a", 1, "Cannot take `\"a\"` modulo `1`", true}),
    name_of);

}  // namespace
}  // namespace rozodudo
