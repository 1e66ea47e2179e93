// The RON reader's tokens, lists, header and recursion limit, read from whole documents.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <string_view>

#include "core/quorvel/persist/ron_reader.hpp"
#include "core/quorvel/persist/ron_records.hpp"

namespace rozodudo::testing {
namespace {

using K = RonErrorKind;
using namespace std::literals;

// The failure of reading `text` as one document whose value `read` reads.
template <class F>
std::optional<RonErrorKind> failure(std::string_view text, F&& read) {
  RonReader reader(text);
  // The value is read inside document(), so the same call also judges a header ahead of it and
  // whatever follows it. "0X10" shows this: the integer 0 reads well, then the left-over X fails
  // the document with TrailingCharacters.
  if (reader.document([&] { return read(reader); })) return std::nullopt;
  // The unchecked dereference relies on document() recording an error whenever it returns false.
  return reader.error()->kind;
}

struct U8Case {
  // GoogleTest finds this through argument-dependent lookup and names a failing case by its text
  // instead of dumping the bytes of the struct.
  friend void PrintTo(const U8Case& c, std::ostream* os) { *os << c.text; }
  const char* text;
  // Empty means that the text must read as 255, so a case carries no expected value of its own.
  std::optional<RonErrorKind> error;
};

class UnsignedByte : public ::testing::TestWithParam<U8Case> {};

TEST_P(UnsignedByte, ReadsEverySpellingOf255AndRefusesTheRest) {
  std::uint64_t value = 0;
  // 255 is both the greatest value allowed and the one expected, so the case "256" misses the
  // range by exactly one.
  const auto error = failure(GetParam().text, [&](RonReader& r) { return r.unsigned_integer(value, 255); });
  EXPECT_EQ(error, GetParam().error);
  if (!error) {
    EXPECT_EQ(value, 255u);
  }
}

// Underscores may stand between digits or after them, but one in front has a failure kind of its
// own. "1e3" fails as an integer instead of reading 1 and leaving "e3" behind as trailing
// characters.
INSTANTIATE_TEST_SUITE_P(Ron, UnsignedByte,
                         ::testing::Values(U8Case{"255", {}}, U8Case{"0xff", {}}, U8Case{"0xFF_", {}},
                                           U8Case{"0o377", {}}, U8Case{"0b1111_1111", {}}, U8Case{"2_55", {}},
                                           U8Case{"_255", K::LeadingUnderscore}, U8Case{"+255", K::ExpectedInteger},
                                           U8Case{"-1", K::ExpectedInteger}, U8Case{"1e3", K::ExpectedInteger},
                                           U8Case{"256", K::IntegerOutOfRange},
                                           U8Case{"0X10", K::TrailingCharacters}, U8Case{"", K::ExpectedInteger}));

TEST(RonReader, SignedIntegersReachBothEndsOfTheirWidth) {
  std::int64_t value = 0;
  // The two ends differ in magnitude: 9223372036854775808 fits only with a minus sign, so the
  // range can't be judged on the digits alone. Unlike the unsigned reader, this one takes a
  // leading plus.
  const auto read = [&](RonReader& r) { return r.signed_integer(value, INT64_MIN, INT64_MAX); };
  EXPECT_EQ(failure("-9223372036854775808", read), std::nullopt);
  EXPECT_EQ(value, INT64_MIN);
  EXPECT_EQ(failure("+9223372036854775807", read), std::nullopt);
  EXPECT_EQ(value, INT64_MAX);
  EXPECT_EQ(failure("9223372036854775808", read), K::IntegerOutOfRange);
  EXPECT_EQ(failure("-9223372036854775809", read), K::IntegerOutOfRange);
}

struct FloatCase {
  friend void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.text; }
  const char* text;
  // Not compared when an error is expected; the failing cases just put 0 here.
  double value;
  std::optional<RonErrorKind> error;
};

class Floats : public ::testing::TestWithParam<FloatCase> {};

TEST_P(Floats, ReadDecimalLiteralsAndWords) {
  double value = 0;
  const auto error = failure(GetParam().text, [&](RonReader& r) { return r.float64(value); });
  EXPECT_EQ(error, GetParam().error);
  if (error) return;
  // NaN compares unequal to itself, so EXPECT_EQ could not pass for it.
  if (std::isnan(GetParam().value)) {
    EXPECT_TRUE(std::isnan(value));
  } else {
    // There is no tolerance: the reader must reach the same double as the compiler does for the
    // literal. Infinities compare equal here too.
    EXPECT_EQ(value, GetParam().value);
  }
}

// "1e400" lies beyond the largest double and reads as infinity, not as a failure. Underscores,
// which integers accept, are refused in floats, and "inf" is a word of the format while "infinity"
// is not.
INSTANTIATE_TEST_SUITE_P(Ron, Floats,
                         ::testing::Values(FloatCase{"1", 1, {}}, FloatCase{"1.", 1, {}}, FloatCase{".5", 0.5, {}},
                                           FloatCase{"-2.5e-3", -2.5e-3, {}}, FloatCase{"+1E2", 100, {}},
                                           FloatCase{"inf", HUGE_VAL, {}}, FloatCase{"-inf", -HUGE_VAL, {}},
                                           FloatCase{"NaN", NAN, {}}, FloatCase{"1e400", HUGE_VAL, {}},
                                           FloatCase{"1_000.0", 0, K::FloatUnderscore},
                                           FloatCase{"infinity", 0, K::Float}, FloatCase{"1.2.3", 0, K::Float},
                                           FloatCase{"1e", 0, K::Float}, FloatCase{".", 0, K::Float}));

struct StringCase {
  friend void PrintTo(const StringCase& c, std::ostream* os) { *os << c.text; }
  const char* text;
  // A view carries its length, so the expected text with a \0 in the middle stays whole; built
  // from a plain pointer it would end at that character.
  std::string_view value;
  std::optional<RonErrorKind> error;
};

class Strings : public ::testing::TestWithParam<StringCase> {};

TEST_P(Strings, ReadQuotedAndRawForms) {
  std::string value;
  const auto error = failure(GetParam().text, [&](RonReader& r) { return r.string(value); });
  EXPECT_EQ(error, GetParam().error);
  if (!error) {
    EXPECT_EQ(value, GetParam().value);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ron, Strings,
    ::testing::Values(StringCase{R"("a\"\'\\\n\r\t\0b")", "a\"'\\\n\r\t\0b"sv, {}},
                      StringCase{R"("\u{e9}\u{1F600}")", "\u00e9\U0001F600", {}},
                      StringCase{"\"line\nbreak\"", "line\nbreak", {}},
                      StringCase{R"(r##"a"#b"##)", "a\"#b", {}}, StringCase{R"(r"")", "", {}},
                      StringCase{R"("\x")", "", K::Escape}, StringCase{R"("\u{}")", "", K::Escape},
                      StringCase{R"("\u{d800}")", "", K::Escape}, StringCase{R"("\u{1234567}")", "", K::Escape},
                      StringCase{R"("\u12")", "", K::Escape}, StringCase{R"("open)", "", K::StringEnd},
                      StringCase{R"(r#"open"##)", "", K::TrailingCharacters}, StringCase{"x", "", K::ExpectedString}));

// A sequence whose only element is a sequence, `depth` times.
std::string nested_lists(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RonReader, NestingIsBoundedByTheRecursionLimit) {
  const auto ignore = [](RonReader& r) { return r.ignore_value(); };
  // Each enclosing list takes a level for itself and one for its element.
  EXPECT_EQ(failure(nested_lists(64), ignore), std::nullopt);
  // With a budget of 128 levels, 64 lists pass because the 63 enclosing ones spend 126. Here 64
  // enclosing lists spend all 128, and the innermost has no level left.
  EXPECT_EQ(failure(nested_lists(65), ignore), K::RecursionLimit);
  // Recursing through this many lists could exhaust the call stack, so the limit has to end the
  // descent long before the closing brackets.
  EXPECT_EQ(failure(nested_lists(100000), ignore), K::RecursionLimit);
}

TEST(RonReader, IgnoresEveryFormOfValue) {
  const auto ignore = [](RonReader& r) { return r.ignore_value(); };
  EXPECT_EQ(failure(R"(Name(a: [1, -2, 0x1F, (3, 'c', '\n'), {"k": r#"v"#}], b: Some(None), c: ()) )", ignore),
            std::nullopt);
  EXPECT_EQ(failure("(1.5e3, .5, -inf, NaN, true, Unit, Tuple(1,),)", ignore), std::nullopt);
  // An ignored number without a point is held to the integer form, so this fails although "1.5e3"
  // passes above and float64() accepts exponents without a point.
  EXPECT_EQ(failure("1e5", ignore), K::ExpectedInteger);
  EXPECT_EQ(failure("'ab'", ignore), K::ExpectedCharacter);
  EXPECT_EQ(failure("@", ignore), K::UnexpectedCharacter);
  EXPECT_EQ(failure("[1 2]", ignore), K::MissingComma);
  EXPECT_EQ(failure("[,1]", ignore), K::UnexpectedCharacter);
}

TEST(RonReader, CommentsStandWhereBlanksMay) {
  std::uint64_t value = 0;
  // The && ends the read when the blanks themselves fail, before the integer reader can run.
  // Comments behind the number are left to document().
  const auto read = [&](RonReader& r) { return r.skip_blanks() && r.unsigned_integer(value, 9); };
  EXPECT_EQ(failure("/* a /* nested */ comment */ 7 // to the end", read), std::nullopt);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(failure("7 /* open", read), K::UnclosedComment);
  // A slash that opens no comment fails while blanks are being skipped, hence a different kind
  // than for the stray x below.
  EXPECT_EQ(failure("7 /x", read), K::UnexpectedCharacter);
  EXPECT_EQ(failure("7 x", read), K::TrailingCharacters);
}

TEST(RonReader, HeadersTurnOnTheNamedExtensions) {
  bool implicit = false, newtypes = false;
  // Copying the flags from within the value callback shows that a header has taken effect before
  // the value is read.
  const auto flags = [&](RonReader& r) {
    implicit = r.implicit_some;
    newtypes = r.unwrap_newtypes;
    return r.ignore_value();
  };
  EXPECT_EQ(failure("#![enable(implicit_some, unwrap_newtypes,)] 1", flags), std::nullopt);
  EXPECT_TRUE(implicit && newtypes);
  EXPECT_EQ(failure("#![enable(implicit_some)]\n#! [ enable ( unwrap_newtypes ) ] 1", flags), std::nullopt);
  // The callback overwrote both variables from a new reader, so this would fail if the second
  // header replaced the extensions of the first instead of adding to them.
  EXPECT_TRUE(implicit && newtypes);
  EXPECT_EQ(failure("#![enable()] 1", flags), K::Identifier);
  EXPECT_EQ(failure("#![enable(everything)] 1", flags), K::UnknownExtension);
  EXPECT_EQ(failure("#![enable(implicit_some unwrap_newtypes)] 1", flags), K::MissingComma);
  EXPECT_EQ(failure("#![enable(implicit_some) 1", flags), K::AttributeEnd);
  EXPECT_EQ(failure("#[enable(implicit_some)] 1", flags), K::Attribute);
  EXPECT_EQ(failure("1 #![enable(implicit_some)]", flags), K::TrailingCharacters);
}

DataType options(int layers) { return DataType::options_around(unit_data_type(DataTypeKind::Int), layers); }

TEST(RonDataTypes, ReadNestedMembersInPrefixOrder) {
  const auto read = data_type_from_ron("Option ( Union ( ( Int , Option(String) , ) ) , )");
  ASSERT_TRUE(read.ok());
  const DataType string_option = DataType::option_of(unit_data_type(DataTypeKind::String));
  EXPECT_EQ(*read, DataType::option_of(DataType::union_of(unit_data_type(DataTypeKind::Int), string_option)));
  EXPECT_TRUE(data_type_from_ron("#![enable(unwrap_variant_newtypes)] Union(Int, String)").ok());
  // Under the extension the members stand directly in the parentheses of Union, so the second "("
  // is found where the name of the first member belongs. Without it, as in the next check, the
  // members need a pair of their own.
  EXPECT_EQ(data_type_from_ron("#![enable(unwrap_variant_newtypes)] Union((Int, String))").error().kind,
            K::Identifier);
  EXPECT_EQ(data_type_from_ron("Union(Int, String)").error().kind, K::ExpectedRecord);
  // Too few members are counted once the tuple closes and give Length, whereas a third member is
  // met where the closing parenthesis must stand and gives RecordEnd.
  EXPECT_EQ(data_type_from_ron("Union((Int))").error().kind, K::Length);
  EXPECT_EQ(data_type_from_ron("Union(())").error().kind, K::Length);
  EXPECT_EQ(data_type_from_ron("Union((Int,Float,Bool))").error().kind, K::RecordEnd);
  EXPECT_EQ(data_type_from_ron("int").error().kind, K::UnknownVariant);
}

TEST(RonDataTypes, NestingSpendsTheLevelsTheWriterSpends) {
  // One level per Option, as when writing; the budget is 128.
  std::string text;
  // The unit type inside costs nothing extra: 128 Options around Int use up the budget exactly,
  // and the wrapping in the last check adds the 129th level that fails.
  for (int i = 0; i < 128; ++i) text += "Option(";
  text += "Int" + std::string(128, ')');
  const auto read = data_type_from_ron(text);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, options(128));
  EXPECT_EQ(data_type_from_ron("Option(" + text + ")").error().kind, K::RecursionLimit);
}

}  // namespace
}  // namespace rozodudo::testing
