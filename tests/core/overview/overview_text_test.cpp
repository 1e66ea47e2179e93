/*
 * Builds small overview records, renders them to text and compares the result with literal
 * box-drawn tables, so a change in padding, borders, row order or cell merging shows up as a
 * failed comparison. The helpers form a path: side and attribute fill a record, text_of picks the
 * renderer by the record's type, and lines_of cuts the text so that single rows can be checked by
 * index. Further tests set the details limit at different levels, measure columns by display width
 * rather than bytes, and run format_details alone over a list of cases. No state is shared between
 * tests apart from constant samples.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "overview/display_width.hpp"
#include "overview/overview_text.hpp"

namespace rozodudo::overview {
namespace {

using Attributes = std::vector<std::pair<AttributeName, AttributeOverview>>;

// The parameter has the variant's own type, so a caller can pass CategoricalData, ContinuousData,
// TemporalData or UnstructuredData directly and have it converted.
AttributeOverview attribute(DataTypeKind kind, AttributeOverviewData data) {
  return AttributeOverview{DataType(kind), std::move(data)};
}

// Serves node and edge records alike, since it relies just on the members count, truncate_details
// and attributes. Side appears in no parameter, so callers must name it. Leaving out the limit is
// not the same as passing 0: without a limit the Details column keeps its full width, while a
// limit of 0 leaves it empty.
template <class Side>
Side side(uint64_t count, Attributes attributes = {}, std::optional<uint64_t> truncate_details = {}) {
  Side out;
  out.count = count;
  out.truncate_details = truncate_details;
  // The parameter is this function's own copy, so its summaries may be moved out. The order of the
  // list is not the order drawn: the record's container decides that, as when "a", "b" and 5 go in
  // and 5 is expected first.
  for (auto& [name, summary] : attributes) out.attributes.emplace(name, std::move(summary));
  return out;
}

// The choice must be made with if constexpr, because each renderer takes its own record type and
// the branches that don't match must not be compiled for this Side. A type other than the first
// three falls through to render_overview, so a new kind of record needs its own branch.
template <class Side>
std::string text_of(const Side& overview) {
  std::string out;
  if constexpr (std::is_same_v<Side, NodeGroupOverview>) {
    render_node_group_overview(overview, out);
  } else if constexpr (std::is_same_v<Side, EdgeGroupOverview>) {
    render_edge_group_overview(overview, out);
  } else if constexpr (std::is_same_v<Side, GroupOverview>) {
    render_group_overview(overview, out);
  } else {
    render_overview(overview, out);
  }
  return out;
}

// Splits at each newline and drops the newline itself. Text that ends in a newline gives no extra
// empty line, but empty lines in between are kept: "a\n" gives one line, and "a\n\nb" gives "a",
// "" and "b". A last line without a newline is added after the loop.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The literal ends with a newline after the bottom border, so the renderer must write one too. The
// column widths come from the header texts here, as the "-" placeholders are narrower.
constexpr const char* kNodeSample = R"txt(┌───────────────────────────────────────────────────────────────┐
│ Node Overview                                                 │
├────────────┬───────────┬────────────────┬───────────┬─────────┤
│ Node Count │ Attribute │ Attribute Type │ Data Type │ Details │
├────────────┼───────────┼────────────────┼───────────┼─────────┤
│ 2          │ -         │ -              │ -         │ -       │
└────────────┴───────────┴────────────────┴───────────┴─────────┘
)txt";

// A count above zero with no attributes still needs a row to carry the count, so the attribute
// cells are filled with "-".
TEST(SideTable, MembersWithoutAttributesShowOnePlaceholderRow) {
  EXPECT_EQ(text_of(side<NodeGroupOverview>(2)), kNodeSample);
  std::string edges = kNodeSample;
  // "Node" and "Edge" both have four letters, so swapping them in the title and in the count
  // header leaves all widths and borders valid. Each replacement searches for the longer phrase to
  // hit the right occurrence.
  edges.replace(edges.find("Node Overview"), 4, "Edge");
  edges.replace(edges.find("Node Count"), 4, "Edge");
  EXPECT_EQ(text_of(side<EdgeGroupOverview>(2)), edges);
}

// With a count of zero and no attributes there is nothing to put in a row. The placeholder row
// therefore depends on the count, not just on the empty attribute list.
TEST(SideTable, NoMembersAndNoAttributesLeaveTitleAndHeader) {
  EXPECT_EQ(text_of(side<EdgeGroupOverview>(0)), R"txt(┌───────────────────────────────────────────────────────────────┐
│ Edge Overview                                                 │
├────────────┬───────────┬────────────────┬───────────┬─────────┤
│ Edge Count │ Attribute │ Attribute Type │ Data Type │ Details │
└────────────┴───────────┴────────────────┴───────────┴─────────┘
)txt");
}

// An attribute is enough to earn a row even when no member exists. The seven lines are top border,
// title, rule, header, rule, data row and bottom border, which puts the data row at index 5.
TEST(SideTable, DeclaredAttributesShowWithCountZero) {
  auto lines = lines_of(text_of(side<NodeGroupOverview>(0, {{"a", attribute(DataTypeKind::Int, UnstructuredData{0})}})));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[5], R"txt(│ 0          │ "a"       │ Unstructured   │ Int       │ Distinct value count: 0 │)txt");
}

// Three one-line rows and the two rules between them make the count cell five lines high, so its
// text lands on the third. The rules start to the right of that cell and don't cut through it. The
// integer name 5 is given last but drawn before the texts, and without quotes.
TEST(SideTable, CountCellSpansTheRowsOfItsSide) {
  auto unstructured = [](uint64_t n) { return attribute(DataTypeKind::String, UnstructuredData{n}); };
  auto overview = side<NodeGroupOverview>(3, {{"a", unstructured(1)}, {"b", unstructured(2)}, {int64_t{5}, unstructured(3)}});
  EXPECT_EQ(text_of(overview), R"txt(┌───────────────────────────────────────────────────────────────────────────────┐
│ Node Overview                                                                 │
├────────────┬───────────┬────────────────┬───────────┬─────────────────────────┤
│ Node Count │ Attribute │ Attribute Type │ Data Type │ Details                 │
├────────────┼───────────┼────────────────┼───────────┼─────────────────────────┤
│            │ 5         │ Unstructured   │ String    │ Distinct value count: 3 │
│            ├───────────┼────────────────┼───────────┼─────────────────────────┤
│ 3          │ "a"       │ Unstructured   │ String    │ Distinct value count: 1 │
│            ├───────────┼────────────────┼───────────┼─────────────────────────┤
│            │ "b"       │ Unstructured   │ String    │ Distinct value count: 2 │
└────────────┴───────────┴────────────────┴───────────┴─────────────────────────┘
)txt");
}

// The rows are three, two and one lines high, which with two rules gives the count cell eight
// lines. When the spare lines are odd in number the text takes the upper place: "4" stands on the
// fourth of eight lines, level with text of the first rule's neighbourhood, and "y" on the first
// of two.
TEST(SideTable, TallRowsCentreTheirCellsVertically) {
  auto option = DataType::option_of(DataType::union_of(DataType(DataTypeKind::Int), DataType(DataTypeKind::String)));
  auto overview = side<NodeGroupOverview>(
      4, {{"x", attribute(DataTypeKind::Int, ContinuousData{Value(int64_t{1}), Value(1.5), Value(int64_t{2})})},
          {"y", attribute(DataTypeKind::DateTime, TemporalData{Value(), Value()})},
          {"z", AttributeOverview{option, CategoricalData{}}}});
  EXPECT_EQ(text_of(overview), R"txt(┌────────────────────────────────────────────────────────────────────────────────────────────┐
│ Node Overview                                                                              │
├────────────┬───────────┬────────────────┬────────────────────────────┬─────────────────────┤
│ Node Count │ Attribute │ Attribute Type │ Data Type                  │ Details             │
├────────────┼───────────┼────────────────┼────────────────────────────┼─────────────────────┤
│            │           │                │                            │ Min: 1              │
│            │ "x"       │ Continuous     │ Int                        │ Mean: 1.5           │
│            │           │                │                            │ Max: 2              │
│ 4          ├───────────┼────────────────┼────────────────────────────┼─────────────────────┤
│            │ "y"       │ Temporal       │ DateTime                   │ Min: Null           │
│            │           │                │                            │ Max: Null           │
│            ├───────────┼────────────────┼────────────────────────────┼─────────────────────┤
│            │ "z"       │ Categorical    │ Option[Union[Int, String]] │ Distinct values: [] │
└────────────┴───────────┴────────────────┴────────────────────────────┴─────────────────────┘
)txt");
}

// Neighbouring rows with equal counts share one count cell even when they belong to different
// groups: the ungrouped nodes and group 7 both have 2, so "2" is drawn once, level with the rule
// between them. The edge table does the same with 1 for its two groups. Changing either count here
// would split the cell.
TEST(OverviewTable, UngroupedFirstThenGroupsWithSharedCountCells) {
  Overview overview;
  overview.ungrouped_overview.node_overview = side<NodeGroupOverview>(2);
  overview.grouped_overviews.emplace(
      int64_t{7}, GroupOverview{side<NodeGroupOverview>(2, {{"x", attribute(DataTypeKind::Int, UnstructuredData{1})}}),
                                side<EdgeGroupOverview>(1)});
  // A group whose text index is "Ungrouped" must stay distinct from the label for ungrouped
  // members, so the index is drawn in quotes and the label without. Having no nodes and no node
  // attributes, this group gets no row in the node table, though it does get one in the edge
  // table.
  overview.grouped_overviews.emplace(
      "Ungrouped",
      GroupOverview{side<NodeGroupOverview>(0),
                    side<EdgeGroupOverview>(1, {{"w", attribute(DataTypeKind::Float,
                                                                ContinuousData{Value(0.5), Value(0.5), Value(0.5)})}})});
  EXPECT_EQ(text_of(overview), R"txt(┌───────────────────────────────────────────────────────────────────────────────────────────┐
│ Node Overview                                                                             │
├───────────┬────────────┬───────────┬────────────────┬───────────┬─────────────────────────┤
│ Group     │ Node Count │ Attribute │ Attribute Type │ Data Type │ Details                 │
├───────────┼────────────┼───────────┼────────────────┼───────────┼─────────────────────────┤
│ Ungrouped │            │ -         │ -              │ -         │ -                       │
├───────────┤ 2          ├───────────┼────────────────┼───────────┼─────────────────────────┤
│ 7         │            │ "x"       │ Unstructured   │ Int       │ Distinct value count: 1 │
└───────────┴────────────┴───────────┴────────────────┴───────────┴─────────────────────────┘
┌───────────────────────────────────────────────────────────────────────────────┐
│ Edge Overview                                                                 │
├─────────────┬────────────┬───────────┬────────────────┬───────────┬───────────┤
│ Group       │ Edge Count │ Attribute │ Attribute Type │ Data Type │ Details   │
├─────────────┼────────────┼───────────┼────────────────┼───────────┼───────────┤
│ 7           │            │ -         │ -              │ -         │ -         │
├─────────────┤            ├───────────┼────────────────┼───────────┼───────────┤
│             │ 1          │           │                │           │ Min: 0.5  │
│ "Ungrouped" │            │ "w"       │ Continuous     │ Float     │ Mean: 0.5 │
│             │            │           │                │           │ Max: 0.5  │
└─────────────┴────────────┴───────────┴────────────────┴───────────┴───────────┘
)txt");
}

// Both tables are drawn even when there is nothing to show, and the Group column stays in place
// without any groups.
TEST(OverviewTable, EmptyRecordGivesTwoHeaderOnlyTables) {
  EXPECT_EQ(text_of(Overview{}), R"txt(┌───────────────────────────────────────────────────────────────────────┐
│ Node Overview                                                         │
├───────┬────────────┬───────────┬────────────────┬───────────┬─────────┤
│ Group │ Node Count │ Attribute │ Attribute Type │ Data Type │ Details │
└───────┴────────────┴───────────┴────────────────┴───────────┴─────────┘
┌───────────────────────────────────────────────────────────────────────┐
│ Edge Overview                                                         │
├───────┬────────────┬───────────┬────────────────┬───────────┬─────────┤
│ Group │ Edge Count │ Attribute │ Attribute Type │ Data Type │ Details │
└───────┴────────────┴───────────┴────────────────┴───────────┴─────────┘
)txt");
}

// Each side already ends with its own newline, so the extra "\n" makes the blank line. The closing
// corner is therefore followed by two newlines at the very end.
TEST(GroupText, IsTheNodeSideThenTheEdgeSideEachWithABlankLine) {
  GroupOverview group{side<NodeGroupOverview>(2), side<EdgeGroupOverview>(0)};
  std::string text = text_of(group);
  EXPECT_EQ(text, text_of(group.node_overview) + "\n" + text_of(group.edge_overview) + "\n");
  EXPECT_TRUE(text.ends_with("┘\n\n"));
}

// The limit applies to the header cell as well as the data, so the column shrinks to zero width
// and just its two margin spaces remain. The edge table has no rows, yet its header is emptied
// too.
TEST(Truncation, ZeroEmptiesEveryDetailsCellHeaderIncluded) {
  Overview overview;
  overview.truncate_details = 0;
  overview.ungrouped_overview.node_overview =
      side<NodeGroupOverview>(3, {{"n", attribute(DataTypeKind::String, CategoricalData{{Value("a"), Value("b")}})}});
  EXPECT_EQ(text_of(overview), R"txt(┌────────────────────────────────────────────────────────────────────┐
│ Node Overview                                                      │
├───────────┬────────────┬───────────┬────────────────┬───────────┬──┤
│ Group     │ Node Count │ Attribute │ Attribute Type │ Data Type │  │
├───────────┼────────────┼───────────┼────────────────┼───────────┼──┤
│ Ungrouped │ 3          │ "n"       │ Categorical    │ String    │  │
└───────────┴────────────┴───────────┴────────────────┴───────────┴──┘
┌────────────────────────────────────────────────────────────────┐
│ Edge Overview                                                  │
├───────┬────────────┬───────────┬────────────────┬───────────┬──┤
│ Group │ Edge Count │ Attribute │ Attribute Type │ Data Type │  │
└───────┴────────────┴───────────┴────────────────┴───────────┴──┘
)txt");
}

// The Details column of the header line, padding stripped.
std::string details_header(const std::string& text) {
  // Index 3 is the header, after the top border, the title and the first rule.
  std::string line = lines_of(text)[3];
  // The bar takes three bytes in UTF-8, so the closing one starts at size - 3, and searching back
  // from size - 4 finds the one before it. The text then starts four bytes later, past bar and
  // space, and ends four bytes before the line does. For "│ Det │", 11 bytes long, last is 0 and
  // the length is 11 - 0 - 8 = 3. Fill spaces inside the cell are kept, so the result's length
  // gives the column width.
  std::size_t last = line.rfind("│", line.size() - 4);
  return line.substr(last + 4, line.size() - last - 4 - 4);
}

// Covers a cut inside one long line, a cut of a cell with several lines, and a limit that is wide
// enough to change nothing.
TEST(Truncation, CutsOnlyCellsWiderThanTheLimit) {
  std::vector<Value> letters;
  for (char c = 'a'; c <= 'z'; ++c) letters.emplace_back(std::string(1, c));
  auto categorical = attribute(DataTypeKind::String, CategoricalData{letters});
  std::string full = format_details(categorical);
  // Guards the premise of the cut: the text is 18 columns up to the bracket, 26 quoted letters of
  // 3, 25 separators of 2 and the closing bracket, 147 in all. It is plain ASCII, so taking 80
  // bytes below equals taking 80 columns.
  ASSERT_GT(display_width(full), 80u);

  std::string cut80 = text_of(side<NodeGroupOverview>(1, {{"c", categorical}}, 80));
  EXPECT_NE(cut80.find("│ " + full.substr(0, 80) + " │"), std::string::npos);
  // The header is narrower than the limit and stays whole, padded to the cut cell's width: 7 + 73
  // = 80.
  EXPECT_EQ(details_header(cut80), "Details" + std::string(73, ' '));

  auto continuous = attribute(DataTypeKind::Int, ContinuousData{Value(int64_t{100}), Value(int64_t{1}), Value(int64_t{2})});
  // The details would be three lines, "Min: 100", "Mean: 1" and "Max: 2". Seven lines in the table
  // mean that the row is one line high, so the later lines are dropped rather than each being cut
  // to three columns.
  auto lines3 = lines_of(text_of(side<NodeGroupOverview>(1, {{"c", continuous}}, 3)));
  EXPECT_EQ(details_header(text_of(side<NodeGroupOverview>(1, {{"c", continuous}}, 3))), "Det");
  // The first line is already too wide: the cut keeps its first columns only.
  ASSERT_EQ(lines3.size(), 7u);
  EXPECT_TRUE(lines3[5].ends_with("│ Continuous     │ Int       │ Min │")) << lines3[5];

  // 23 columns fit a limit of 30: nothing is cut, the header neither.
  std::string text = text_of(side<NodeGroupOverview>(1, {{"c", attribute(DataTypeKind::Int, UnstructuredData{7})}}, 30));
  EXPECT_NE(text.find("│ Distinct value count: 7 │"), std::string::npos);
  // The column is as wide as its widest cell, not as wide as the limit: 7 + 16 = 23.
  EXPECT_EQ(details_header(text), "Details" + std::string(16, ' '));
}

// The same node record is drawn with a limit of 2 as part of the overview and without one by
// itself. Rendering an overview takes the limit from the overview, so the absent value in the
// inner record does not lift it.
TEST(Truncation, EachRendererReadsItsOwnRecordsValue) {
  Overview overview;
  overview.truncate_details = 2;
  overview.ungrouped_overview.node_overview = side<NodeGroupOverview>(1, {}, std::nullopt);
  EXPECT_NE(text_of(overview).find("│ De │"), std::string::npos);
  EXPECT_NE(text_of(overview.ungrouped_overview.node_overview).find("│ Details │"), std::string::npos);
}

TEST(WideText, ColumnsAlignByDisplayWidth) {
  // 日本語 (wide), e + combining acute, a grinning face (wide), fullwidth A.
  auto values = CategoricalData{{Value("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"), Value("e\xCC\x81"),
                                 Value("\xF0\x9F\x98\x80"), Value("\xEF\xBC\xA1")}};
  // The name in wide script is listed first but drawn second, since its bytes are greater than
  // those of "plain". That is why its row is looked up at index 7 below.
  auto overview = side<NodeGroupOverview>(
      2, {{"\xE5\x90\x8D", attribute(DataTypeKind::String, values)}, {"plain", attribute(DataTypeKind::Int, UnstructuredData{1})}});
  std::string text = text_of(overview);
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 9u);
  // Every line is as wide as the frame, and every column line sits where the
  // header's does.
  auto junctions = [](const std::string& line) {
    // Gathers the display column of each vertical line or crossing, then the line's total width,
    // so comparing two results checks both the inner borders and the right edge.
    std::vector<std::size_t> columns;
    std::size_t column = 0;
    for (std::size_t pos = 0; pos < line.size();) {
      // Takes one UTF-8 character at a time: continuation bytes have 10 as their top two bits, so
      // bytes grows until the next byte starts a new character.
      std::size_t bytes = 1;
      while (pos + bytes < line.size() && (static_cast<unsigned char>(line[pos + bytes]) & 0xC0) == 0x80) ++bytes;
      std::string piece = line.substr(pos, bytes);
      if (piece == "│" || piece == "┼" || piece == "├" || piece == "┤") columns.push_back(column);
      // The position advances by columns, not bytes: a wide character such as 日 has three bytes
      // but covers two columns.
      column += display_width(piece);
      pos += bytes;
    }
    columns.push_back(column);
    return columns;
  };
  // Starts at the header because the lines above it have no matching crossings, and stops before
  // the bottom border, whose joints are not among the characters collected.
  for (std::size_t i = 3; i + 1 < lines.size(); ++i) EXPECT_EQ(junctions(lines[i]), junctions(lines[3])) << lines[i];
  EXPECT_EQ(display_width(lines[0]), display_width(lines[3]));
  // The name takes four columns with its quotes, two of them for the wide character, so five fill
  // spaces bring it to the nine columns of "Attribute".
  EXPECT_EQ(lines[7], "│            │ \"名\"      │ Categorical    │ String    │ Distinct values: [\"日本語\", \"e\xCC\x81\", \"😀\", \"Ａ\"] │");
}

struct DetailsCase {
  const char* name;
  AttributeOverviewData data;
  std::string text;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in messages
// instead of a dump of the object, so it must stay in the namespace of DetailsCase.
void PrintTo(const DetailsCase& c, std::ostream* os) { *os << c.name; }

class Details : public ::testing::TestWithParam<DetailsCase> {};

// The data type is fixed to Any for all cases, which shows that the text follows the data variant
// and not the declared type.
TEST_P(Details, WritesTheSummaryByItsVariant) {
  EXPECT_EQ(format_details(AttributeOverview{DataType(DataTypeKind::Any), GetParam().data}), GetParam().text);
}

// Text values are put in quotes but not escaped, so b"c keeps its bare quote inside. Summaries
// without values write Null for each bound. The duration texts are built with value_to_string, so
// this suite checks the labels and leaves the duration format open. The last case is the largest
// uint64_t, which would show a signed or floating conversion. Names become part of the test names,
// so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Variants, Details,
    ::testing::Values(
        DetailsCase{"CategoricalEmpty", CategoricalData{}, "Distinct values: []"},
        DetailsCase{"CategoricalMixed",
                    CategoricalData{{Value(), Value(true), Value(1.5), Value(int64_t{2}), Value("a"), Value("b\"c")}},
                    "Distinct values: [Null, true, 1.5, 2, \"a\", \"b\"c\"]"},
        DetailsCase{"Continuous", ContinuousData{Value(int64_t{1}), Value(1.5), Value(int64_t{2})},
                    "Min: 1\nMean: 1.5\nMax: 2"},
        DetailsCase{"ContinuousWithoutValues", ContinuousData{}, "Min: Null\nMean: Null\nMax: Null"},
        DetailsCase{"Temporal", TemporalData{Value(Duration{60, 0}), Value(Duration{90, 0})},
                    "Min: " + value_to_string(Value(Duration{60, 0})) + "\nMax: " +
                        value_to_string(Value(Duration{90, 0}))},
        DetailsCase{"TemporalWithoutValues", TemporalData{}, "Min: Null\nMax: Null"},
        DetailsCase{"Unstructured", UnstructuredData{18446744073709551615u},
                    "Distinct value count: 18446744073709551615"}),
    [](const auto& info) { return std::string(info.param.name); });

// The three counts differ, so swapped arguments would change the text.
TEST(RecordCountsText, NamesTheThreeCounts) {
  EXPECT_EQ(record_counts_text(4, 3, 1), "PyQuorvel(nodes=4, edges=3, groups=1)");
}

}  // namespace
}  // namespace rozodudo::overview
