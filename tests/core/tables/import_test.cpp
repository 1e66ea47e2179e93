// Nodes and edges from hand-built Arrow record batches and streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "../arrow/raw_arrow.hpp"
#include "core/arrow/stream.hpp"
#include "core/quorvel/tables/arrow_import.hpp"
#include "core/quorvel/tables/polars.hpp"

namespace rozodudo::testing {
namespace {

using namespace arrow::testing;
using Texts = std::vector<std::string>;

// A schema field and its array, kept as plain data until batch_of turns them into C structs.
// Copies are independent, so a test can define a column once and use it in several cases.
struct Column {
  RawSchema field;
  RawArray array;
};

// The field is marked nullable whether or not the array has nulls, so the same helper serves both
// kinds of column.
Column column(std::string name, std::string format, RawArray array) {
  return Column{RawSchema{std::move(format), std::move(name), ARROW_FLAG_NULLABLE}, std::move(array)};
}

Column ints(std::string name, std::initializer_list<int64_t> values) {
  return column(std::move(name), "l", fixed(int64_t(values.size()), bytes_of(values)));
}

// There is one offset more than there are rows: {0, 1, 3} over "abc" gives the two texts "a" and
// "bc".
Column texts(std::string name, std::initializer_list<int32_t> offsets, std::string_view data) {
  return column(std::move(name), "u", strings32(offsets, data));
}

// One batch with its own schema.
arrow::ImportedBatch batch_of(int64_t rows, std::vector<Column> columns) {
  std::vector<RawSchema> fields;
  std::vector<RawArray> arrays;
  for (Column& c : columns) {
    fields.push_back(std::move(c.field));
    arrays.push_back(std::move(c.array));
  }
  ArrowSchema schema = make_schema(struct_schema(std::move(fields)));
  ArrowArray array = make_array(batch(rows, std::move(arrays)));
  // The importer gets pointers to the two C structs. A refusal here means that the test data is
  // malformed, so it is raised as a fault and not handed back as an import result that a test
  // might be expecting.
  auto imported = arrow::import_record_batch(&schema, &array);
  if (!imported.ok()) fault("test batch refused: " + imported.error().message);
  return std::move(imported).value();
}

std::string attributes_text(const AttributeMap& attributes) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [name, value] : attributes) entries.emplace_back(identifier_debug(name), value_debug(value));
  // Sorting by the printed name makes the text independent of the order in which the map yields
  // its entries. An empty map prints as {}.
  std::sort(entries.begin(), entries.end());
  std::string out = "{";
  for (const auto& [name, value] : entries) out += (out.size() > 1 ? ", " : "") + name + ": " + value;
  return out + "}";
}

Texts nodes_text(const std::vector<NodeEntry>& entries) {
  Texts out;
  for (const NodeEntry& e : entries) out.push_back(identifier_debug(e.index) + " " + attributes_text(e.attributes));
  return out;
}

Texts edges_text(const std::vector<EdgeEntry>& entries) {
  Texts out;
  for (const EdgeEntry& e : entries)
    out.push_back(identifier_debug(e.source) + "->" + identifier_debug(e.target) + " " + attributes_text(e.attributes));
  return out;
}

// Returns either the error message or the imported rows as one string, so success and failure are
// checked by the same comparison. Each row ends in "; ", which means that an import without rows
// gives an empty string.
std::string node_import(const std::vector<arrow::ImportedBatch>& batches, std::string_view index = "id") {
  auto result = node_source_from_record_batches(batches, index);
  if (!result.ok()) return result.error().message();
  Texts lines = nodes_text(**result);
  std::string out;
  for (const std::string& line : lines) out += line + "; ";
  return out;
}

// The edge counterpart of node_import, with the same string convention and two endpoint columns.
std::string edge_import(const std::vector<arrow::ImportedBatch>& batches, std::string_view source,
                        std::string_view target) {
  auto result = edge_source_from_record_batches(batches, source, target);
  if (!result.ok()) return result.error().message();
  std::string out;
  for (const std::string& line : edges_text(**result)) out += line + "; ";
  return out;
}

// The batch is moved into the vector with push_back, because a braced initializer list would copy
// it.
std::vector<arrow::ImportedBatch> one(arrow::ImportedBatch batch) {
  std::vector<arrow::ImportedBatch> out;
  out.push_back(std::move(batch));
  return out;
}

// Every readable type, each column holding one value and then a null row.
struct CellCase {
  const char* name;
  Column attribute;
  std::string expected;
};

class AcceptedCells : public ::testing::TestWithParam<CellCase> {};

// Covers a value and a null of the type in one import: the first row must give the expected text,
// and the second must keep the attribute with a Null value instead of dropping it.
TEST_P(AcceptedCells, ReadAsTheirValuesAndNullsAsNull) {
  const CellCase& c = GetParam();
  Column attribute = c.attribute;
  // The cases leave the name empty, so it is set here on a copy; the parameter itself is const.
  attribute.field.name = "a";
  const std::string imported = node_import(one(batch_of(2, {ints("id", {1, 2}), std::move(attribute)})));
  EXPECT_EQ(imported, "Int(1) {String(\"a\"): " + c.expected + "}; Int(2) {String(\"a\"): Null}; ");
}

template <class T>
RawArray first_then_null(T value) {
  // The second slot holds T{}, but its validity bit is cleared. A reader that ignored the bitmap
  // would import a zero instead of a null.
  return fixed(2, bytes_of<T>({value, T{}}), bitmap({1, 0}), 1);
}

std::shared_ptr<RawSchema> dictionary_of_texts() {
  return std::make_shared<RawSchema>(RawSchema{"u", "", 0});
}

// The integer cases use values at or near the limits of their width, and Float32 shows the exact
// widening of 0.1f to a double. The long view text has 14 bytes, more than the 12 a view stores
// inline, so it is read from byte 2 of the data buffer, whose size of 16 is given last. The
// dictionary's first index is 1, which selects bytes 1 to 3 of "xyz". The slice starts at offset
// 1, so its rows are 8 and then a null.
INSTANTIATE_TEST_SUITE_P(
    Formats, AcceptedCells,
    ::testing::Values(
        CellCase{"Int8", column("", "c", first_then_null<int8_t>(-1)), "Int(-1)"},
        CellCase{"UInt8", column("", "C", first_then_null<uint8_t>(255)), "Int(255)"},
        CellCase{"Int16", column("", "s", first_then_null<int16_t>(-300)), "Int(-300)"},
        CellCase{"UInt16", column("", "S", first_then_null<uint16_t>(65535)), "Int(65535)"},
        CellCase{"Int32", column("", "i", first_then_null<int32_t>(-70000)), "Int(-70000)"},
        CellCase{"UInt32", column("", "I", first_then_null<uint32_t>(4294967295u)), "Int(4294967295)"},
        CellCase{"Int64", column("", "l", first_then_null<int64_t>(std::numeric_limits<int64_t>::min())),
                 "Int(-9223372036854775808)"},
        CellCase{"Float32", column("", "f", first_then_null<float>(0.1f)), "Float(0.10000000149011612)"},
        CellCase{"Float64", column("", "g", first_then_null<double>(-2.5)), "Float(-2.5)"},
        CellCase{"Boolean", column("", "b", RawArray{2, 1, 0, {bitmap({1, 0}), bitmap({1, 0})}}), "Bool(true)"},
        CellCase{"Utf8", column("", "u", strings32({0, 3, 3}, "h\xC3\xA9", bitmap({1, 0}), 1)),
                 "String(\"h\xC3\xA9\")"},
        CellCase{"LargeUtf8", column("", "U", strings64({0, 3, 3}, "abc", bitmap({1, 0}), 1)), "String(\"abc\")"},
        CellCase{"Utf8ViewInline",
                 column("", "vu",
                        RawArray{2, 1, 0, {bitmap({1, 0}), concat({inline_view("short"), inline_view("")}),
                                           bytes_of<int64_t>({})}}),
                 "String(\"short\")"},
        CellCase{"Utf8ViewInBuffer",
                 column("", "vu",
                        RawArray{2, 1, 0,
                                 {bitmap({1, 0}), concat({ref_view("a longer text!", 0, 2), inline_view("")}),
                                  text_bytes("..a longer text!"), bytes_of<int64_t>({16})}}),
                 "String(\"a longer text!\")"},
        CellCase{"TimestampMillis", column("", "tsm:", first_then_null<int64_t>(1500)),
                 "DateTime(1970-01-01 00:00:01.500)"},
        CellCase{"TimestampSecondsBeforeEpoch", column("", "tss:", first_then_null<int64_t>(-1)),
                 "DateTime(1969-12-31 23:59:59)"},
        CellCase{"TimestampZoneIgnored", column("", "tsu:+05:00", first_then_null<int64_t>(1'000'001)),
                 "DateTime(1970-01-01 00:00:01.000001)"},
        CellCase{"TimestampNanos", column("", "tsn:", first_then_null<int64_t>(-1)),
                 "DateTime(1969-12-31 23:59:59.999999999)"},
        CellCase{"DurationSeconds", column("", "tDs", first_then_null<int64_t>(90)), "Duration(PT90S)"},
        CellCase{"DurationMillis", column("", "tDm", first_then_null<int64_t>(-1500)), "Duration(-PT1.5S)"},
        CellCase{"NullType", column("", "n", RawArray{2, 0, 0, {}}), "Null"},
        CellCase{"DictionaryOfTexts",
                 Column{RawSchema{"i", "", ARROW_FLAG_NULLABLE, {}, dictionary_of_texts()},
                        RawArray{2, 1, 0, {bitmap({1, 0}), bytes_of<int32_t>({1, 0})}, {},
                                 std::make_shared<RawArray>(strings32({0, 1, 3}, "xyz"))}},
                 "String(\"yz\")"},
        CellCase{"SlicedArray", column("", "l", fixed(2, bytes_of<int64_t>({7, 8, 9}), bitmap({1, 1, 0}), 1, 1)),
                 "Int(8)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The type decides, not the value: 5 would fit an Int, but as a UInt64 it is refused. The message
// shows the cell in readable form, so day 1 of a Date32 prints as 1970-01-02 and binary data as
// hex. A timestamp type is supported, and there only the out-of-range value fails.
TEST(RefusedCells, UnsupportedEntriesFailWithTheirText) {
  struct Case {
    const char* name;
    Column attribute;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"UInt64", column("a", "L", fixed(1, bytes_of<uint64_t>({5}))), "Cannot convert `5` into `Value`"},
      {"Date32", column("a", "tdD", fixed(1, bytes_of<int32_t>({1}))), "Cannot convert `1970-01-02` into `Value`"},
      {"Binary", column("a", "z", strings32({0, 2}, "\x01\xff")), "Cannot convert `01ff` into `Value`"},
      {"TimestampOutOfRange", column("a", "tss:", fixed(1, bytes_of<int64_t>({std::numeric_limits<int64_t>::max()}))),
       "Cannot convert timestamp `9223372036854775807` into a datetime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(node_import(one(batch_of(1, {ints("id", {1}), c.attribute}))), c.message);
  }
}

TEST(RefusedCells, UnsupportedColumnOfNullsImportsAsNull) {
  // The bytes 5 and 6 lie under cleared validity bits. An unsupported type is refused when a real
  // value is read, so this column passes.
  const Column uint64 = column("a", "L", fixed(2, bytes_of<uint64_t>({5, 6}), bitmap({0, 0}), 2));
  EXPECT_EQ(node_import(one(batch_of(2, {ints("id", {1, 2}), uint64}))),
            "Int(1) {String(\"a\"): Null}; Int(2) {String(\"a\"): Null}; ");
}

TEST(NodeImport, RowsInBatchOrderWithTheirOwnColumns) {
  std::vector<arrow::ImportedBatch> batches;
  batches.push_back(batch_of(2, {texts("name", {0, 1, 2}, "ab"), ints("id", {1, 2})}));
  // Two columns share the name "7". The later one wins, so the row ends up with 71, and the name
  // stays a String even though it looks like a number.
  batches.push_back(batch_of(1, {ints("id", {3}), ints("7", {70}), ints("7", {71})}));
  // A batch without rows adds nothing, but it still carries the index column that each batch
  // needs.
  batches.push_back(batch_of(0, {ints("id", {})}));
  EXPECT_EQ(node_import(batches),
            "Int(1) {String(\"name\"): String(\"a\")}; Int(2) {String(\"name\"): String(\"b\")}; "
            "Int(3) {String(\"7\"): Int(71)}; ");
}

TEST(NodeImport, TextIndicesAndNoBatches) {
  EXPECT_EQ(node_import(one(batch_of(2, {texts("id", {0, 1, 3}, "abc")}))), "String(\"a\") {}; String(\"bc\") {}; ");
  // Without batches there is no schema to search, so the missing index column is not an error.
  EXPECT_EQ(node_import({}), "");
}

TEST(NodeImport, Errors) {
  struct Case {
    const char* name;
    std::vector<Column> columns;
    int64_t rows;
    std::string message;
  };
  // The slot holds 0 under a cleared bit, so a reader that skipped the validity check would accept
  // it as the key 0.
  const Column null_index = column("id", "l", fixed(1, bytes_of<int64_t>({0}), bitmap({0}), 1));
  const Column unsupported = column("a", "L", fixed(2, bytes_of<uint64_t>({5, 6})));
  // These cases also fix the order of checks. A missing index column is found even when there are
  // no rows. Within a row the index is read before the attributes, so the null index hides the bad
  // UInt64. Rows are finished one by one, so in "earlier row first" the attribute 5 of row 1 is
  // reported before the null index of row 2.
  const std::vector<Case> cases = {
      {"missing index", {ints("other", {1})}, 1, "Cannot find column with name `id` in dataframe"},
      {"missing index without rows", {ints("other", {})}, 0, "Cannot find column with name `id` in dataframe"},
      {"null index", {null_index}, 1, "Cannot convert `Null` into `Identifier`"},
      {"float index", {column("id", "g", fixed(1, bytes_of<double>({1.5})))}, 1,
       "Cannot convert `1.5` into `Identifier`"},
      {"bool index", {column("id", "b", RawArray{1, 0, 0, {std::nullopt, bitmap({1})}})}, 1,
       "Cannot convert `true` into `Identifier`"},
      {"index before attributes", {null_index, column("a", "L", fixed(1, bytes_of<uint64_t>({5})))}, 1,
       "Cannot convert `Null` into `Identifier`"},
      {"earlier row first",
       {column("id", "l", fixed(2, bytes_of<int64_t>({1, 0}), bitmap({1, 0}), 1)), unsupported},
       2,
       "Cannot convert `5` into `Value`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(node_import(one(batch_of(c.rows, c.columns))), c.message);
  }
}

// The first batch is valid, but its row is not returned: an error in a later batch fails the whole
// import.
TEST(NodeImport, EveryBatchNeedsTheIndexColumn) {
  std::vector<arrow::ImportedBatch> batches;
  batches.push_back(batch_of(1, {ints("id", {1})}));
  batches.push_back(batch_of(1, {ints("key", {2})}));
  EXPECT_EQ(node_import(batches), "Cannot find column with name `id` in dataframe");
}

TEST(EdgeImport, EndpointsThenAttributes) {
  const auto batches = one(batch_of(2, {ints("w", {5, 6}), ints("to", {2, 3}), ints("from", {1, 2})}));
  EXPECT_EQ(edge_import(batches, "from", "to"),
            "Int(1)->Int(2) {String(\"w\"): Int(5)}; Int(2)->Int(3) {String(\"w\"): Int(6)}; ");
  // One column may serve as both endpoints. Columns used as endpoints are left out of the
  // attributes, so w disappears here while from and to become ordinary attributes.
  EXPECT_EQ(edge_import(batches, "w", "w"), "Int(5)->Int(5) {String(\"from\"): Int(1), String(\"to\"): Int(2)}; "
                                            "Int(6)->Int(6) {String(\"from\"): Int(2), String(\"to\"): Int(3)}; ");
}

TEST(EdgeImport, MissingEndpointColumns) {
  const auto batches = one(batch_of(1, {ints("from", {1})}));
  // Neither name exists, and the source is the one reported.
  EXPECT_EQ(edge_import(batches, "src", "dst"), "Cannot find column with name `src` in dataframe");
  EXPECT_EQ(edge_import(batches, "from", "dst"), "Cannot find column with name `dst` in dataframe");
}

TEST(EdgeImport, SourceBeforeTarget) {
  const Column null_ids = column("x", "l", fixed(1, bytes_of<int64_t>({0}), bitmap({0}), 1));
  const Column floats = column("y", "g", fixed(1, bytes_of<double>({0.5})));
  // The null column stands first in the batch, yet the error is about 0.5: cells are read by role,
  // source before target, and not by column position.
  EXPECT_EQ(edge_import(one(batch_of(1, {null_ids, floats})), "y", "x"), "Cannot convert `0.5` into `Identifier`");
}

// Frames read through their stream: the columns are known from the schema.
std::string frame_import(RawStream stream, std::string_view index) {
  ArrowArrayStream raw = make_stream(std::move(stream));
  auto frame = import_dataframe(&raw);
  // The prefix sets failures of the stream itself apart from failures to turn its rows into
  // records, which are returned without one.
  if (!frame.ok()) return "arrow: " + frame.error().message;
  auto records = node_records_from_dataframe(*frame, index);
  if (!records.ok()) return records.error().message();
  std::string out;
  for (const std::string& line : nodes_text(*records)) out += line + "; ";
  return out;
}

TEST(DataFrameImport, ColumnsComeFromTheSchemaEvenWithoutChunks) {
  const RawSchema schema = struct_schema({RawSchema{"l", "id", 0}, RawSchema{"u", "name", 0}});
  // A frame with no chunks still knows its columns, so a wrong index name is an error here, unlike
  // an import from an empty list of batches.
  EXPECT_EQ(frame_import(RawStream{schema, {}}, "key"), "Cannot find column with name `key` in dataframe");
  EXPECT_EQ(frame_import(RawStream{schema, {}}, "id"), "");
  // The rows of both chunks are joined in stream order under the one schema.
  RawStream two_chunks{schema,
                       {batch(1, {fixed(1, bytes_of<int64_t>({1})), strings32({0, 1}, "a")}),
                        batch(1, {fixed(1, bytes_of<int64_t>({2})), strings32({0, 1}, "b")})}};
  EXPECT_EQ(frame_import(two_chunks, "id"),
            "Int(1) {String(\"name\"): String(\"a\")}; Int(2) {String(\"name\"): String(\"b\")}; ");
}

// Even when the schema callback fails, the import has taken over the stream: it must call release
// exactly once and leave the caller's struct marked as released, so that the caller does not
// release it again.
TEST(DataFrameImport, StreamFailuresAreArrowErrorsAndReleaseOnce) {
  int releases = 0;
  RawStream failing{struct_schema({RawSchema{"l", "id", 0}}), {}};
  failing.fail_schema = true;
  ArrowArrayStream raw = make_stream(failing, &releases);
  auto frame = import_dataframe(&raw);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().message, "producer failed");
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(raw.release, nullptr);
}

// The stream has a schema with the single column a and no chunks, so these errors come from the
// column names alone. Naming a as both source and target is accepted.
TEST(DataFrameImport, EdgesNameTheSourceFirst) {
  ArrowArrayStream raw = make_stream(RawStream{struct_schema({RawSchema{"l", "a", 0}}), {}});
  auto frame = import_dataframe(&raw);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(edge_records_from_dataframe(*frame, "s", "t").error().message(),
            "Cannot find column with name `s` in dataframe");
  EXPECT_EQ(edge_records_from_dataframe(*frame, "a", "t").error().message(),
            "Cannot find column with name `t` in dataframe");
  EXPECT_TRUE(edge_records_from_dataframe(*frame, "a", "a").ok());
}

}  // namespace
}  // namespace rozodudo::testing
