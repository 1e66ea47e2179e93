/*
 * Pins down how text is measured and cut in terminal columns instead of bytes or characters. Wide
 * characters take two columns, combining marks none and a stray byte one. display_width and
 * widest_line_width only measure, while cut_to_display_width shortens text by the same count.
 */
#include <gtest/gtest.h>

#include <string>

#include "overview/display_width.hpp"

namespace rozodudo::overview {
namespace {

struct WidthCase {
  const char* name;
  std::string text;
  std::size_t width;
};

void PrintTo(const WidthCase& c, std::ostream* os) { *os << c.name; }

class DisplayWidth : public ::testing::TestWithParam<WidthCase> {};

TEST_P(DisplayWidth, CountsTerminalColumns) { EXPECT_EQ(display_width(GetParam().text), GetParam().width); }

// Literals are split after some escapes because a hex escape takes every hex digit that follows:
// "\x81a" would be read as one escape.
INSTANTIATE_TEST_SUITE_P(
    Texts, DisplayWidth,
    ::testing::Values(WidthCase{"Empty", "", 0}, WidthCase{"Ascii", "Details", 7},
                      WidthCase{"Cjk", "\xE6\x97\xA5\xE6\x9C\xAC", 4},              // 日本
                      WidthCase{"Combining", "e\xCC\x81" "a", 2},                 // e + U+0301, a
                      WidthCase{"Emoji", "\xF0\x9F\x98\x80!", 3},                 // U+1F600
                      WidthCase{"Fullwidth", "\xEF\xBC\xA1", 2},                  // U+FF21
                      WidthCase{"StrayByte", "a\xFF" "b", 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WidestLine, TakesTheWidestOfAllLines) {
  EXPECT_EQ(widest_line_width("Min: 1\nMean: 1.5\nMax: 2"), 9u);
  EXPECT_EQ(widest_line_width("ab\n\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"), 6u);
  EXPECT_EQ(widest_line_width("\n"), 0u);
}

struct CutCase {
  const char* name;
  std::string text;
  uint64_t limit;
  std::string cut;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutToWidth : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutToWidth, KeepsTheFirstColumnsWithoutMarker) {
  EXPECT_EQ(cut_to_display_width(GetParam().text, GetParam().limit), GetParam().cut);
}

// Columns are counted afresh on each line, and the first line to reach the limit ends the text.
// With limit 8, "Min: 1" has 6 columns and stays whole, the next line is cut to "Mean: 1." and
// "Max: 2" is dropped. A wide character with only one column left becomes U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Texts, CutToWidth,
    ::testing::Values(
        CutCase{"Header", "Details", 3, "Det"}, CutCase{"Zero", "Min: 1\nMax: 2", 0, ""},
        CutCase{"ShortLineThenLongOne", "Min: 1\nMean: 1.5\nMax: 2", 8, "Min: 1\nMean: 1."},
        CutCase{"ExactLineStopsBeforeBreak", "abc\nabcdef", 3, "abc"},
        CutCase{"FirstLineOfThree", "Min: 100\nMean: 1\nMax: 2", 3, "Min"},
        CutCase{"WideCharacterCrossingTheLimit", "ab\xE6\x97\xA5" "c", 3, "ab\xEF\xBF\xBD"},
        CutCase{"WideCharacterCrossingTheFirstColumn", "\xE6\x97\xA5", 1, "\xEF\xBF\xBD"},
        CutCase{"WideCharacterFitting", "a\xE6\x97\xA5" "b", 3, "a\xE6\x97\xA5"},
        CutCase{"CombiningMarkInside", "e\xCC\x81" "abc", 2, "e\xCC\x81" "a"},
        CutCase{"ShorterThanLimit", "ab\ncd", 5, "ab\ncd"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rozodudo::overview
