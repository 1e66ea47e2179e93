#include <gtest/gtest.h>

#include <string>

#include "overview/text_table.hpp"

namespace rozodudo::overview {
namespace {

std::string drawn(TextTable table) {
  std::string out;
  draw_text_table(std::move(table), out);
  return out;
}

TEST(TextTable, MergedCellTallerThanItsRowsGrowsTheLastRow) {
  // A label with line breaks (a text group index may hold them) keeps every line.
  TextTable table{"T", 2, {"k", "v", "a\nb\nc\nd", "1", "a\nb\nc\nd", "2"}, {0}, std::nullopt};
  EXPECT_EQ(drawn(table), R"txt(┌───────┐
│ T     │
├───┬───┤
│ k │ v │
├───┼───┤
│ a │ 1 │
│ b ├───┤
│ c │ 2 │
│ d │   │
└───┴───┘)txt");
}

TEST(TextTable, TitleWiderThanTheGridWidensTheLastColumn) {
  TextTable table{"Long title", 2, {"a", "b"}, {}, std::nullopt};
  EXPECT_EQ(drawn(table), R"txt(┌────────────┐
│ Long title │
├───┬────────┤
│ a │ b      │
└───┴────────┘)txt");
}

}  // namespace
}  // namespace rozodudo::overview
