// The node and edge tables of the export, inspected through the C data interface.
#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

#include "core/quorvel/state/attribute_directory.hpp"
#include "core/quorvel/state/lists.hpp"
#include "core/quorvel/state/lookups.hpp"
#include "table_fixture.hpp"

namespace rozodudo::testing {
namespace {

// The argument is in nanoseconds, and the result is dereferenced at once, so it must be a value
// that duration_from_nanos accepts. Inputs that are not whole milliseconds exercise truncation:
// 2'999'900 exports as 2 and -1'500'000 as -1.
Value ms_duration(int64_t nanos) { return *duration_from_nanos(nanos); }

// Three nodes that between them cover the column cases. On nodes 1, 2 and 3, age is an integer, an
// explicit null and an absent attribute; none is null throughout; name, score, ok, at and took
// have a value on each node. Two tests read this state, so changing a value here shifts the
// expectations of both.
GraphState typed_nodes() {
  GraphState state = make_state(
      {.nodes = {
           {1,
            attrs({{"name", "a"},
                   {"age", int64_t{3}},
                   {"score", 0.5},
                   {"ok", true},
                   {"at", datetime(1970, 1, 1, 0, 0, 1, 500'000'000)},
                   {"took", ms_duration(2'999'900)},
                   {"none", Value()}})},
           {2,
            attrs({{"name", "b\xC3\xA9"},
                   {"age", Value()},
                   {"score", -1.0},
                   {"ok", false},
                   {"at", datetime(1969, 12, 31, 23, 59, 59, 500'000'000)},
                   {"took", ms_duration(-1'500'000)},
                   {"none", Value()}})},
           {3,
            attrs({{"name", ""},
                   {"score", 2.0},
                   {"ok", true},
                   {"at", datetime(1970, 1, 1, 0, 0, 1, 999'999'000)},
                   {"took", ms_duration(0)},
                   {"none", Value()}})},
       }});
  // Declared, but held by no node.
  state.schema.make_mut().ungrouped.nodes.emplace("ghost", AttributeDataType{DataType(DataTypeKind::Int)});
  return state;
}

// The index column comes first and the attributes follow by name. ghost gets a column because the
// schema declares it, although no node has a value for it.
TEST(NodeTable, ColumnsTypesAndNullability) {
  const GraphState state = typed_nodes();
  const arrow::RecordBatch batch = ungrouped_nodes(state);
  const ExportedTable table(batch);
  EXPECT_EQ(table.rows(), 3);
  EXPECT_EQ(table.names(), (Texts{"node_index", "age", "at", "ghost", "name", "none", "ok", "score", "took"}));
  EXPECT_EQ(table.formats(), (Texts{"l", "l", "tsm:", "n", "u", "n", "b", "g", "tDm"}));
  // age alone combines real values with nulls, so it alone is nullable. ghost and none read as
  // null in each row, but they have the Null type (`n`) and are flagged as not nullable.
  EXPECT_EQ(table.nullable(), (std::vector<bool>{false, true, false, false, false, false, false, false, false}));
  // Sub-millisecond parts are dropped. 1.999999 s becomes 1999 ms, and a duration of -1.5 ms
  // becomes -1, so durations are cut toward zero where rounding down would give -2. Half a second
  // before the epoch is exactly -500.
  EXPECT_EQ(table.cells(batch), (std::vector<Texts>{
                                    {"int 1", "int 2", "int 3"},
                                    {"int 3", "null", "null"},
                                    {"ts ms 1500", "ts ms -500", "ts ms 1999"},
                                    {"null", "null", "null"},
                                    {"text a", "text b\xC3\xA9", "text "},
                                    {"null", "null", "null"},
                                    {"true", "false", "true"},
                                    {"float 0.5", "float -1", "float 2"},
                                    {"dur ms 2", "dur ms -1", "dur ms 0"},
                                }));
}

TEST(NodeTable, ValidityBitmapOnlyWhereNullsAre) {
  const GraphState state = typed_nodes();
  const arrow::RecordBatch batch = ungrouped_nodes(state);
  const ExportedTable table(batch);
  // Column 1 is age. Both the explicit null of row 1 and the missing attribute of row 2 count as
  // nulls.
  const ArrowArray& age = table.column(1);
  EXPECT_EQ(age.null_count, 2);
  ASSERT_NE(age.buffers[0], nullptr);
  // Validity bits run from the least significant upward, one per row, so 0b001 marks row 0 as
  // valid and rows 1 and 2 as null. The mask drops the bits past the three rows, which this test
  // does not pin down.
  EXPECT_EQ(static_cast<const uint8_t*>(age.buffers[0])[0] & 0b111, 0b001);
  EXPECT_EQ(static_cast<const int64_t*>(age.buffers[1])[1], 0);  // a null slot holds zero
  // Columns 3 and 5, ghost and none, are left out along with age: a Null-typed array has no
  // buffers, so there is no first buffer to look at.
  for (size_t column : {0, 2, 4, 6, 7, 8}) {
    EXPECT_EQ(table.column(column).null_count, 0) << column;
    EXPECT_EQ(table.column(column).buffers[0], nullptr) << column;
  }
  EXPECT_EQ(table.column(3).length, 3);
  EXPECT_EQ(table.column(3).n_buffers, 0);
  const ArrowArray& name = table.column(4);
  ASSERT_EQ(name.n_buffers, 3);
  const auto* offsets = static_cast<const int32_t*>(name.buffers[1]);
  // Three rows need four offsets, and they count bytes, not characters. "a" takes 1 byte, the
  // second name 3 because its accented letter takes two, and the empty text 0, which gives 0, 1,
  // 4, 4.
  EXPECT_EQ((std::vector<int32_t>(offsets, offsets + 4)), (std::vector<int32_t>{0, 1, 4, 4}));
}

// Integer attribute names are turned into text before sorting, so 10 comes before 9. The rest
// follows from the byte values: "-" sorts before digits, digits before capitals, and capitals
// before small letters.
TEST(NodeTable, AttributeColumnsInByteOrderOfTheirTextNames) {
  const GraphState state = make_state(
      {.nodes = {{1, attrs({{"b", int64_t{1}}, {"A", int64_t{2}}, {"a", int64_t{3}}, {10, int64_t{4}}, {9, int64_t{5}},
                            {-1, int64_t{6}}})}}});
  const ExportedTable table(ungrouped_nodes(state));
  EXPECT_EQ(table.names(), (Texts{"node_index", "-1", "10", "9", "A", "a", "b"}));
}

TEST(EdgeTable, EndpointColumnsFirstAndNoEdgeIndex) {
  const GraphState state = make_state({.nodes = {{"x"}, {"y"}},
                                       .edges = {{"x", "y", attrs({{"w", int64_t{1}}})},
                                                 {"y", "x", attrs({{"w", int64_t{2}}})},
                                                 {"x", "x"}}});
  const arrow::RecordBatch batch = ungrouped_edges(state);
  const ExportedTable table(batch);
  EXPECT_EQ(table.names(), (Texts{"source_node_index", "target_node_index", "w"}));
  EXPECT_EQ(table.formats(), (Texts{"u", "u", "l"}));
  // The third edge has no w, so that column is nullable and its last cell reads null. The endpoint
  // columns hold a key in each row and are not.
  EXPECT_EQ(table.nullable(), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(table.cells(batch), (std::vector<Texts>{{"text x", "text y", "text x"},
                                                    {"text y", "text x", "text x"},
                                                    {"int 1", "int 2", "null"}}));
}

// A column read through leaves that are not of its own kind.
TEST(NodeTable, LeavesOfOtherKindsStillGiveOneTypedColumn) {
  StateRows layout;
  for (int64_t key = 0; key < 300; ++key) {
    // Keys 0 to 255 fill the first leaf with integers, apart from a float at key 1. Key 256 starts
    // the second leaf with a float, and keys 257 to 299 have no attribute at all.
    if (key < 256) layout.nodes.push_back({key, attrs({{"v", key == 1 ? Value(2.5) : Value(key)}})});
    else layout.nodes.push_back({key, key == 256 ? attrs({{"v", 1.5}}) : attrs()});
  }
  GraphState state = make_state(layout);
  // Leaf 0 has turned Mixed and holds only integers again; leaf 1 is a Float leaf holding only a null.
  attribute_directory_set(state.node_attributes, "v", node_at(state, 1).value, Value(int64_t{1}));
  // With both floats overwritten, integers are the only non-null values left in v. The column must
  // therefore come out as Int; a type taken from the leaf kinds instead of the values held would
  // clash here.
  attribute_directory_set(state.node_attributes, "v", node_at(state, 256).value, Value());
  const arrow::RecordBatch batch = ungrouped_nodes(state);
  const ExportedTable table(batch);
  EXPECT_EQ(table.formats(), (Texts{"l", "l"}));
  const Texts v = table.cells(batch)[1];
  EXPECT_EQ(v[0], "int 0");
  EXPECT_EQ(v[1], "int 1");
  EXPECT_EQ(v[255], "int 255");
  EXPECT_EQ(v[256], "null");
  EXPECT_EQ(v[299], "null");
  // Rows 256 to 299 are null, one explicitly and 43 through a missing attribute, which makes 44.
  EXPECT_EQ(table.column(1).null_count, 44);
}

// Node 1 belongs to two groups and must show up in both of their tables, while node 2 belongs to
// none and is the sole ungrouped row. Group keys may be integers or texts within one state.
TEST(GroupTables, RowsPerGroupAndTheUngroupedRemainder) {
  GraphState state = make_state({.groups = {5, "g", "empty"},
                                 .nodes = {{1, attrs({{"x", int64_t{1}}}), {5, "g"}},
                                           {2, attrs({{"x", int64_t{2}}})},
                                           {3, attrs({{"x", int64_t{3}}}), {"g"}}},
                                 .edges = {{1, 2, attrs({{"w", 0.5}})}}});
  // An edge's groups are its own and do not follow from its endpoints. This edge is put into g
  // explicitly, whereas the edge from 1 to 2 stays ungrouped even though node 1 is in two groups.
  add_edges(state, {{1, 3, attrs({{"w", 1.5}})}}, group_addresses_of(state, {"g"}));
  const ArrowTables tables = ok_or_fail(record_to_arrow_tables(state));
  ASSERT_EQ(tables.groups.size(), 3u);

  const auto ungrouped = ExportedTable(tables.ungrouped.nodes).cells(tables.ungrouped.nodes);
  EXPECT_EQ(ungrouped, (std::vector<Texts>{{"int 2"}, {"int 2"}}));
  const auto& group5 = tables.groups.at(GroupIndex(5));
  EXPECT_EQ(ExportedTable(group5.nodes).cells(group5.nodes), (std::vector<Texts>{{"int 1"}, {"int 1"}}));
  const auto& g = tables.groups.at(GroupIndex("g"));
  EXPECT_EQ(ExportedTable(g.nodes).cells(g.nodes), (std::vector<Texts>{{"int 1", "int 3"}, {"int 1", "int 3"}}));
  EXPECT_EQ(ExportedTable(g.edges).cells(g.edges), (std::vector<Texts>{{"int 1"}, {"int 3"}, {"float 1.5"}}));
  EXPECT_EQ(ExportedTable(tables.ungrouped.edges).cells(tables.ungrouped.edges),
            (std::vector<Texts>{{"int 1"}, {"int 2"}, {"float 0.5"}}));

  // No members: zero rows, and even the index columns are Null-typed and not nullable.
  const auto& empty = tables.groups.at(GroupIndex("empty"));
  const ExportedTable empty_nodes(empty.nodes), empty_edges(empty.edges);
  EXPECT_EQ(empty_nodes.rows(), 0);
  EXPECT_EQ(empty_nodes.formats(), (Texts{"n"}));
  EXPECT_EQ(empty_edges.names(), (Texts{"source_node_index", "target_node_index"}));
  EXPECT_EQ(empty_edges.formats(), (Texts{"n", "n"}));
  EXPECT_EQ(empty_edges.nullable(), (std::vector<bool>{false, false}));
}

// Short tables read keys through the tree, long ones through a flat copy; a
// state whose keys mix kinds always reads through the tree.
TEST(GroupTables, KeyColumnsAgreeWhateverTheTableLength) {
  // Both passes expect the same cells, so the two ways of reading keys are held to one result. The
  // tables differ in length as well: two nodes in small against 38 in the ungrouped remainder.
  for (bool mixed_keys : {false, true}) {
    SCOPED_TRACE(mixed_keys ? "mixed keys" : "integer keys");
    StateRows rows{.groups = {"small", "text"}};
    for (int64_t key = 0; key < 40; ++key) rows.nodes.push_back({key, {}, key == 3 || key == 7 ? std::vector<GroupIndex>{"small"} : std::vector<GroupIndex>{}});
    // The text key gets a group of its own. The state then mixes key kinds, but each table still
    // sees a single kind; if "t" were ungrouped, the node_index column would fail as mixed.
    if (mixed_keys) rows.nodes.push_back({"t", {}, {"text"}});
    GraphState state = make_state(rows);
    // The edges go in as 7 to 3 and then the self-loop on 3, and the export must keep that order
    // instead of sorting by key.
    add_edges(state, {{7, 3}, {3, 3}}, group_addresses_of(state, {"small"}));
    add_edges(state, {{39, 0}});
    const ArrowTables tables = ok_or_fail(record_to_arrow_tables(state));
    const auto& small = tables.groups.at(GroupIndex("small"));
    EXPECT_EQ(ExportedTable(small.nodes).cells(small.nodes), (std::vector<Texts>{{"int 3", "int 7"}}));
    EXPECT_EQ(ExportedTable(small.edges).cells(small.edges), (std::vector<Texts>{{"int 7", "int 3"}, {"int 3", "int 3"}}));
    const auto& edges = tables.ungrouped.edges;
    EXPECT_EQ(ExportedTable(edges).cells(edges), (std::vector<Texts>{{"int 39"}, {"int 0"}}));
    const auto nodes = ExportedTable(tables.ungrouped.nodes).cells(tables.ungrouped.nodes)[0];
    // 40 integer keys less the two in small leave 38. The extra text node of the mixed pass is in
    // a group and adds nothing here.
    EXPECT_EQ(nodes.size(), 38u);
    EXPECT_EQ(nodes.back(), "int 39");
  }
}

// Rows that fill whole stretches of a leaf are copied as a block; gaps, nulls,
// grouped rows and mixed leaves fall back to one row at a time. Both must give
// the values each row holds.
TEST(NodeTable, BlockCopiesAgreeWithRowByRowReads) {
  // With base 0 a key equals its position in the insertion order. With base 5000 the two differ,
  // so code that confused an address with a key would show wrong values in the second pass.
  for (int64_t key_base : {int64_t{0}, int64_t{5000}}) {
    SCOPED_TRACE(key_base == 0 ? "keys are addresses" : "keys elsewhere");
    StateRows rows{.groups = {"g"}};
    for (int64_t i = 0; i < 700; ++i) {
      AttributeMap a = attrs({{"f", 0.25 * double(i)}, {"s", i == 510 ? Value() : Value(std::string("v").append(std::to_string(i)))}});
      // Every 97th row from row 5 on (5, 102, 199 and so on) lacks n altogether, and row 300 holds
      // an explicit null. Both must read back as null, and they break up the runs of n while f
      // stays complete.
      if (i % 97 != 5) a.insert_or_assign(AttributeName("n"), i == 300 ? Value() : Value(i * 3));
      rows.nodes.push_back({key_base + i, std::move(a), i == 450 ? std::vector<GroupIndex>{"g"} : std::vector<GroupIndex>{}});
    }
    GraphState state = make_state(rows);
    // The removal leaves a hole at position 600, in addition to the gap that the grouped row 450
    // makes in the ungrouped rows. The key has to be translated into an address first.
    remove_node(state, *lookup_node(state, NodeIndex(key_base + 600)));
    const arrow::RecordBatch batch = ungrouped_nodes(state);
    const auto cells = ExportedTable(batch).cells(batch);
    Texts keys, floats, ints, texts;
    for (int64_t i = 0; i < 700; ++i) {
      // Row 450 is exported with g and row 600 no longer exists, so 698 rows are expected.
      if (i == 450 || i == 600) continue;
      keys.push_back("int " + std::to_string(key_base + i));
      char buffer[32];
      // to_chars writes the shortest text that reads back to the same double, for example 0.25 for
      // row 1, and takes no terminator, so the string ends at the returned pointer.
      floats.push_back("float " + std::string(buffer, std::to_chars(buffer, buffer + 32, 0.25 * double(i)).ptr));
      ints.push_back(i % 97 == 5 || i == 300 ? "null" : "int " + std::to_string(i * 3));
      texts.push_back(i == 510 ? "null" : "text v" + std::to_string(i));
    }
    // The columns stand in the order node_index, f, n, s, which is why ints comes before texts.
    EXPECT_EQ(cells, (std::vector<Texts>{keys, floats, ints, texts}));
  }
}

TEST(GroupTables, GroupWithoutSchemaEntryHasOnlyIndexColumns) {
  GraphState state = make_state({.groups = {"g"}, .nodes = {{1, attrs({{"x", int64_t{1}}}), {"g"}}}});
  // Only the schema entry goes; the group and its node remain. Attribute columns are taken from
  // the schema, so x disappears from the table although node 1 still holds a value for it, and the
  // export succeeds all the same.
  state.schema.make_mut().groups.erase("g");
  const ArrowTables tables = ok_or_fail(record_to_arrow_tables(state));
  EXPECT_EQ(ExportedTable(tables.groups.at(GroupIndex("g")).nodes).names(), (Texts{"node_index"}));
  EXPECT_EQ(ExportedTable(tables.groups.at(GroupIndex("g")).edges).names(), (Texts{"source_node_index", "target_node_index"}));
}

// The ungrouped tables are produced even when there are no groups, so callers can read them
// without checking the map first.
TEST(GroupTables, NoGroupsGivesAnEmptyMap) {
  const GraphState state = make_state({.nodes = {{1}, {2}}, .edges = {{1, 2}}});
  const ArrowTables tables = ok_or_fail(record_to_arrow_tables(state));
  EXPECT_TRUE(tables.groups.empty());
  EXPECT_EQ(tables.ungrouped.nodes.num_rows(), 2);
  EXPECT_EQ(tables.ungrouped.edges.num_rows(), 1);
}

// One failing layout and the full error text it must give. The name becomes the test's parameter
// suffix, so it has to be unique within the suite and made of letters, digits or underscores. A
// message of "(ok)" stands for a successful export.
struct ExportErrorCase {
  const char* name;
  StateRows layout;
  std::string message;
};

class ExportErrors : public ::testing::TestWithParam<ExportErrorCase> {};

// The whole text is compared, so a layout with two problems also fixes which is reported first. In
// MixedSources the nodes sit in g, whose node table would itself fail on node_index; getting
// source_node_index instead shows that the ungrouped tables come before those of the groups.
TEST_P(ExportErrors, NamesTheFirstFailingTable) {
  const GraphState state = make_state(GetParam().layout);
  EXPECT_EQ(error_text(record_to_arrow_tables(state)), GetParam().message);
}

// Mixed types are listed in the order first met, with nulls skipped: Float, null, Int, String
// gives three names. A reserved name is reported before a mixed column, and a mixed column before
// colliding names, such as 7 and "7", which both become the column "7". Reservation depends on the
// side: node_index is refused on nodes but allowed on edges, and source_node_index the other way
// round. The NUL case passes an explicit length of 3, since a plain literal would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Tables, ExportErrors,
    ::testing::Values(
        ExportErrorCase{"MixedNodeIndices", {.nodes = {{1}, {"a"}}},
                        "Cannot build column `node_index` from mixed types `Int`, `String`"},
        ExportErrorCase{"MixedNodeIndicesTextFirst", {.nodes = {{"a"}, {1}}},
                        "Cannot build column `node_index` from mixed types `String`, `Int`"},
        ExportErrorCase{"MixedSources",
                        {.groups = {"g"}, .nodes = {{1, {}, {"g"}}, {"a", {}, {"g"}}}, .edges = {{1, 1}, {"a", 1}}},
                        "Cannot build column `source_node_index` from mixed types `Int`, `String`"},
        ExportErrorCase{"MixedTargetsOnly",
                        {.groups = {"g"}, .nodes = {{1, {}, {"g"}}, {"a", {}, {"g"}}}, .edges = {{1, 1}, {1, "a"}}},
                        "Cannot build column `target_node_index` from mixed types `Int`, `String`"},
        ExportErrorCase{"IntThenFloat", {.nodes = {{1, attrs({{"x", int64_t{1}}})}, {2, attrs({{"x", 2.5}})}}},
                        "Cannot build column `x` from mixed types `Int`, `Float`"},
        ExportErrorCase{"FirstSeenOrder",
                        {.nodes = {{1, attrs({{"x", 2.5}})},
                                   {2, attrs({{"x", Value()}})},
                                   {3, attrs({{"x", int64_t{1}}})},
                                   {4, attrs({{"x", "a"}})}}},
                        "Cannot build column `x` from mixed types `Float`, `Int`, `String`"},
        ExportErrorCase{"ReservedOnNodes", {.nodes = {{1, attrs({{"node_index", int64_t{1}}})}}},
                        "Attribute name `\"node_index\"` is reserved"},
        ExportErrorCase{"ReservedBeforeMixedColumns",
                        {.nodes = {{1, attrs({{"node_index", int64_t{1}}})}, {"a"}}},
                        "Attribute name `\"node_index\"` is reserved"},
        ExportErrorCase{"SourceNameOnEdges",
                        {.nodes = {{1, attrs({{"source_node_index", int64_t{1}}})}},
                         .edges = {{1, 1, attrs({{"node_index", int64_t{1}}, {"source_node_index", int64_t{2}}})}}},
                        "Attribute name `\"source_node_index\"` is reserved"},
        ExportErrorCase{"TargetNameOnEdges", {.nodes = {{1}}, .edges = {{1, 1, attrs({{"target_node_index", true}})}}},
                        "Attribute name `\"target_node_index\"` is reserved"},
        ExportErrorCase{"CollidingNamesUngrouped", {.nodes = {{1, attrs({{7, int64_t{1}}, {"7", int64_t{2}}})}}},
                        "Failed to create node DataFrame for group `ungrouped`"},
        ExportErrorCase{"CollidingNamesAfterMixedColumn",
                        {.nodes = {{1, attrs({{7, int64_t{1}}, {"7", int64_t{2}}, {"x", int64_t{1}}})},
                                   {2, attrs({{"x", 1.5}})}}},
                        "Cannot build column `x` from mixed types `Int`, `Float`"},
        ExportErrorCase{"CollidingNamesInIntGroup",
                        {.groups = {5}, .nodes = {{1, attrs({{7, int64_t{1}}, {"7", int64_t{2}}}), {5}}}},
                        "Failed to create node DataFrame for group `5`"},
        ExportErrorCase{"CollidingNamesInTextGroup",
                        {.groups = {"g"}, .nodes = {{1, attrs({{7, int64_t{1}}, {"7", int64_t{2}}}), {"g"}}}},
                        "Failed to create node DataFrame for group `\"g\"`"},
        ExportErrorCase{"CollidingEdgeNames", {.nodes = {{1}}, .edges = {{1, 1, attrs({{7, true}, {"7", false}})}}},
                        "Failed to create edge DataFrame for group `ungrouped`"},
        ExportErrorCase{"NulInEdgeName",
                        {.nodes = {{1}}, .edges = {{1, 1, attrs({{std::string("a\0b", 3), true}})}}},
                        "Failed to create edge DataFrame for group `ungrouped`"},
        ExportErrorCase{"OrdinaryNamesOnTheOtherSide",
                        {.nodes = {{1, attrs({{"source_node_index", int64_t{1}}})}},
                         .edges = {{1, 1, attrs({{"node_index", int64_t{1}}})}}},
                        "(ok)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds columns straight from value lists, without a graph state. A list of nothing but nulls
// becomes a Null-typed column whose null count is 0, in contrast to the null count of 1 for
// integers with one null between them.
TEST(ArrowColumn, FromValues) {
  struct Case {
    const char* name;
    std::vector<Value> values;
    std::string format;
    int64_t null_count;
    Texts cells;
  };
  const std::vector<Case> cases = {
      {"no rows", {}, "n", 0, {}},
      {"only nulls", {Value(), Value(), Value()}, "n", 0, {"null", "null", "null"}},
      {"ints with a null", {int64_t{1}, Value(), int64_t{3}}, "l", 1, {"int 1", "null", "int 3"}},
      {"date-times to milliseconds",
       {datetime(1970, 1, 1, 0, 0, 1, 999'999'000), datetime(1969, 12, 31, 23, 59, 59, 500'000'000),
        datetime(1970, 1, 1, 0, 0, 0, 1'500'000)},
       "tsm:",
       0,
       {"ts ms 1999", "ts ms -500", "ts ms 1"}},
      {"durations truncated", {ms_duration(-1'500'000), ms_duration(2'999'900)}, "tDm", 0, {"dur ms -1", "dur ms 2"}},
      {"texts", {"ab", Value(), ""}, "u", 1, {"text ab", "null", "text "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const arrow::ArrayRef column = ok_or_fail(build_arrow_column("c", c.values));
    // A lone column has no table to be read from, so it is wrapped in a one-column batch. The row
    // count must come from the column itself for the "no rows" case to work.
    auto batch = arrow::RecordBatch::from_columns({"c"}, {column}, column->length);
    ASSERT_TRUE(batch.ok());
    const ExportedTable table(*batch);
    EXPECT_EQ(table.formats(), Texts{c.format});
    EXPECT_EQ(column->null_count, c.null_count);
    EXPECT_EQ(table.cells(*batch), std::vector<Texts>{c.cells});
  }
}

TEST(ArrowColumn, TextOffsetsRepeatOverNulls) {
  const std::vector<Value> values = {"ab", Value(), ""};
  const arrow::ArrayRef column = ok_or_fail(build_arrow_column("c", values));
  const auto* offsets = column->values->as<int32_t>();
  // A null takes no bytes, so its end offset repeats the previous one: 2 after "ab", and 2 again
  // after the null and after the empty text.
  EXPECT_EQ((std::vector<int32_t>(offsets, offsets + 4)), (std::vector<int32_t>{0, 2, 2, 2}));
  // The offsets cannot tell the null from the empty text; the validity bits do, with row 1 cleared
  // and row 2 set.
  EXPECT_EQ(column->validity->data()[0] & 0b111, 0b101);
}

// A column without nulls has no bitmap at all, not one with all bits set, so readers must treat a
// null validity pointer as "all rows valid".
TEST(ArrowColumn, WithoutNullsHasNoValidity) {
  const std::vector<Value> values = {int64_t{1}, int64_t{2}};
  const arrow::ArrayRef column = ok_or_fail(build_arrow_column("c", values));
  EXPECT_EQ(column->validity, nullptr);
  EXPECT_EQ(column->null_count, 0);
}

TEST(ArrowColumn, MixedTypesNameTheColumn) {
  const std::vector<Value> values = {int64_t{1}, 2.5};
  // The error carries the name passed to the builder, and the types follow the order of the
  // values.
  EXPECT_EQ(error_text(build_arrow_column("col", values)), "Cannot build column `col` from mixed types `Int`, `Float`");
}

}  // namespace
}  // namespace rozodudo::testing
