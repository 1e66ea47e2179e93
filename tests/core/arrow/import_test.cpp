/*
 * Imports well-formed arrays and checks every cell, using the texts that column_texts makes from a
 * view. A table covers the formats with nulls, offsets and unknown null counts, and counts
 * releases to show that the buffers live exactly as long as the imported value. The remaining
 * tests look at type details, borrowed text, row bounds and record batches, where the struct's
 * offset must reach each column. Raw arrays are written by hand, so nothing here depends on the
 * exporter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/arrow/import.hpp"
#include "cell_text.hpp"
#include "raw_arrow.hpp"

namespace rozodudo::arrow {
namespace {

using namespace testing;
using Texts = std::vector<std::string>;

// The expected cells carry the kind in front of the value, so a number read as the wrong kind
// fails even when its digits match.
struct ImportCase {
  std::string name;
  RawSchema schema;
  RawArray array;
  Texts cells;
};

// Used by GoogleTest to print the parameter; the name alone identifies the case.
std::ostream& operator<<(std::ostream& out, const ImportCase& row) { return out << row.name; }

RawSchema flat(std::string format) { return RawSchema{.format = std::move(format), .name = "c"}; }

RawArray int64_values(std::initializer_list<int64_t> values) { return fixed(int64_t(values.size()), bytes_of(values)); }

std::vector<ImportCase> cases() {
  // An offset counts rows, also in bit-packed data: offset 3 with three rows reads bits 3, 4 and 5
  // of both values and validity, giving true, null, true. A null count of -1 means unknown, so the
  // bitmap has to be consulted. uint64 keeps its own kind even for a small 5, and the float 0.1f
  // shows its widened digits because it is read as a double.
  std::vector<ImportCase> rows = {
      {"null", flat("n"), RawArray{.length = 3, .null_count = 3}, {"null", "null", "null"}},
      // One validity buffer, as some producers export it; its bits are never read.
      {"null_with_null_buffer", flat("n"), RawArray{.length = 2, .null_count = 2, .buffers = {std::nullopt}},
       {"null", "null"}},
      {"null_with_ignored_buffer", flat("n"), RawArray{.length = 2, .null_count = 2, .buffers = {bitmap({1, 1})}},
       {"null", "null"}},
      {"boolean", flat("b"), fixed(3, bitmap({1, 0, 0}), bitmap({1, 0, 1}), 1), {"true", "null", "false"}},
      {"boolean_bit_offset", flat("b"), fixed(3, bitmap({0, 0, 0, 1, 0, 1}), bitmap({1, 1, 1, 1, 0, 1}), 1, 3),
       {"true", "null", "true"}},
      {"int8", flat("c"), fixed(3, bytes_of<int8_t>({-1, 127, -128})), {"int -1", "int 127", "int -128"}},
      {"int16", flat("s"), fixed(2, bytes_of<int16_t>({-32768, 7})), {"int -32768", "int 7"}},
      {"int32", flat("i"), fixed(2, bytes_of<int32_t>({-5, 2147483647})), {"int -5", "int 2147483647"}},
      {"int64", flat("l"), int64_values({INT64_MIN, 1}), {"int -9223372036854775808", "int 1"}},
      {"uint8", flat("C"), fixed(1, bytes_of<uint8_t>({255})), {"int 255"}},
      {"uint16", flat("S"), fixed(1, bytes_of<uint16_t>({65535})), {"int 65535"}},
      {"uint32", flat("I"), fixed(1, bytes_of<uint32_t>({4294967295u})), {"int 4294967295"}},
      {"uint64", flat("L"), fixed(2, bytes_of<uint64_t>({5, UINT64_MAX})), {"uint 5", "uint 18446744073709551615"}},
      {"float32_widened", flat("f"), fixed(1, bytes_of<float>({0.1f})), {"float 0.10000000149011612"}},
      {"float64", flat("g"), fixed(2, bytes_of<double>({2.5, -0.0})), {"float 2.5", "float -0"}},
      {"int32_offset_and_nulls", flat("i"),
       fixed(3, bytes_of<int32_t>({10, 20, 30, 40, 50}), bitmap({0, 0, 1, 0, 1}), 1, 2), {"int 30", "null", "int 50"}},
      {"null_count_unknown", flat("i"), fixed(2, bytes_of<int32_t>({1, 2}), bitmap({0, 1}), -1), {"null", "int 2"}},
      // A zero null count rules, whatever the bitmap says.
      {"null_count_zero_ignores_bitmap", flat("i"), fixed(2, bytes_of<int32_t>({1, 2}), bitmap({0, 0}), 0),
       {"int 1", "int 2"}},
      {"utf8", flat("u"), strings32({0, 2, 2, 4, 4}, "ab\xC3\xA9", bitmap({1, 0, 1, 1}), 1),
       {"text ab", "null", "text \xC3\xA9", "text "}},
      {"utf8_offset", flat("u"), strings32({0, 1, 3, 6}, "abbccc", std::nullopt, 0, 1), {"text bb", "text ccc"}},
      {"large_utf8", flat("U"), strings64({0, 3, 3, 5}, "abcde", bitmap({1, 0, 1}), 1),
       {"text abc", "null", "text de"}},
      {"large_utf8_offset", flat("U"), strings64({0, 1, 3}, "abb", std::nullopt, 0, 1), {"text bb"}},
      {"timestamp_s", flat("tss:"), int64_values({-1}), {"ts s -1"}},
      {"timestamp_ms", flat("tsm:"), int64_values({1999}), {"ts ms 1999"}},
      {"timestamp_us_zone", flat("tsu:+05:00"), int64_values({7}), {"ts us 7"}},
      {"timestamp_ns_zone", flat("tsn:Europe/Paris"), int64_values({8}), {"ts ns 8"}},
      {"duration_s", flat("tDs"), int64_values({-3}), {"dur s -3"}},
      {"duration_ms", flat("tDm"), int64_values({4}), {"dur ms 4"}},
      {"duration_us", flat("tDu"), int64_values({5}), {"dur us 5"}},
      {"duration_ns", flat("tDn"), int64_values({6}), {"dur ns 6"}},
      // Types without a reading give Other, but their null rows are still null.
      {"date32", flat("tdD"), fixed(2, bytes_of<int32_t>({1, 2}), bitmap({1, 0}), 1), {"other", "null"}},
      {"float16", flat("e"), fixed(1, bytes_of<uint16_t>({0x3C00})), {"other"}},
      {"unknown_format", flat("?x"), RawArray{.length = 2}, {"other", "other"}},
  };

  // String views: inline up to 12 bytes, longer ones in data buffers; a null
  // row's view is never looked at, and the array offset skips the first view.
  std::string long_a = "a text longer than twelve";
  std::string long_b = "another long text, in buffer 1";
  // Six views for five rows, as the array offset drops the first. The long text starts at 3
  // because "xyz" precedes it in buffer 0. The 0xEE bytes under the null would read as a negative
  // length, so the import would refuse the array if it looked at them.
  Bytes views = concat({inline_view("skipped"), inline_view("twelve bytes"), ref_view(long_a, 0, 3),
                        Bytes(16, 0xEE), ref_view(long_b, 1, 0), inline_view("")});
  // The bitmap also covers the skipped view: bit 3 is zero, which is row 2 after the offset of 1.
  // The last buffer states the size of each data buffer, including the three bytes of "xyz".
  RawArray view_array{.length = 5,
                      .null_count = 1,
                      .offset = 1,
                      .buffers = {bitmap({1, 1, 1, 0, 1, 1}), views, text_bytes("xyz" + long_a), text_bytes(long_b),
                                  bytes_of<int64_t>({int64_t(3 + long_a.size()), int64_t(long_b.size())})}};
  rows.push_back({"utf8_view", flat("vu"), view_array,
                  {"text twelve bytes", "text " + long_a, "null", "text " + long_b, "text "}});
  // Without long texts there are no data buffers, but the buffer of sizes is still there, with
  // nothing in it.
  rows.push_back({"utf8_view_inline_only", flat("vu"),
                  RawArray{.length = 1, .buffers = {std::nullopt, inline_view("short"), bytes_of<int64_t>({})}},
                  {"text short"}});

  // Index 77 is far outside the two-entry dictionary, but its row is null and so must not be
  // checked. The other indices 1, 0, 1 read "b", "a", "b".
  RawArray dictionary{.length = 4,
                      .null_count = 1,
                      .buffers = {bitmap({1, 1, 0, 1}), bytes_of<int32_t>({1, 0, 77, 1})},
                      .dictionary = std::make_shared<RawArray>(strings32({0, 1, 2}, "ab"))};
  RawSchema dictionary_schema = flat("i");
  dictionary_schema.dictionary = std::make_shared<RawSchema>(flat("u"));
  rows.push_back({"dictionary_utf8", dictionary_schema, dictionary, {"text b", "text a", "null", "text b"}});
  return rows;
}

class ArrowImportCells : public ::testing::TestWithParam<ImportCase> {};

TEST_P(ArrowImportCells, ReadsEveryRow) {
  const ImportCase& row = GetParam();
  // Kept outside the block so the callbacks can still write to them while the imported value is
  // destroyed.
  int schema_releases = 0, array_releases = 0;
  {
    ArrowSchema schema = make_schema(row.schema, &schema_releases);
    ArrowArray array = make_array(row.array, &array_releases);
    auto imported = import_array(&schema, &array);
    // Ownership has moved: the caller's structures are marked released, so nobody can release the
    // same buffers a second time through them.
    EXPECT_EQ(schema.release, nullptr);
    EXPECT_EQ(array.release, nullptr);
    ASSERT_TRUE(imported.ok()) << imported.error().message;
    EXPECT_EQ(column_texts(imported->view()), row.cells);
    // Nothing may be released while the imported value lives, since its view reads straight from
    // those buffers.
    EXPECT_EQ(schema_releases + array_releases, 0);
  }
  // The end of the block destroyed the imported value, and that is what releases both structures.
  EXPECT_EQ(schema_releases, 1);
  EXPECT_EQ(array_releases, 1);
}

INSTANTIATE_TEST_SUITE_P(Formats, ArrowImportCells, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// Shortens tests that expect success. ADD_FAILURE is used because an ASSERT cannot stand in a
// function that returns a value. The caller gets ownership and must keep the result alive while
// using its view.
ImportedArray import_ok(RawSchema schema_spec, RawArray array_spec) {
  ArrowSchema schema = make_schema(std::move(schema_spec));
  ArrowArray array = make_array(std::move(array_spec));
  auto imported = import_array(&schema, &array);
  if (!imported.ok()) ADD_FAILURE() << imported.error().message;
  return std::move(imported).value();
}

TEST(ArrowImport, TypesCarryUnitZoneAndFormat) {
  // Unit and zone belong to the type. A cell shows the unit but not the zone, so the zone is
  // checked here.
  auto stamp = import_ok(flat("tsu:+05:00"), int64_values({1}));
  EXPECT_EQ(stamp.view().type(), DataType::timestamp(TimeUnit::Microsecond, "+05:00"));
  EXPECT_EQ(stamp.view().name(), "c");

  // A union imports without error and keeps its format string, although its entries have no
  // reading as cells.
  auto unknown = import_ok(flat("+ud:0,1"), RawArray{.length = 1});
  EXPECT_EQ(unknown.view().type().id, TypeId::Union);
  EXPECT_EQ(unknown.view().format(), "+ud:0,1");

  // A decimal of 100 bits is not a width the importer knows. It does not refuse the array but
  // marks the type as Unsupported and keeps the format word for word.
  auto odd = import_ok(flat("d:5,2,100"), fixed(1, Bytes(16, 0)));
  EXPECT_EQ(odd.view().type().id, TypeId::Unsupported);
  EXPECT_EQ(odd.view().format(), "d:5,2,100");
}

// Validity does not depend on understanding the values, so null checks work for a date column
// whose cells read as "other".
TEST(ArrowImport, UnsupportedTypeReportsNullCountOfItsBitmap) {
  auto dates = import_ok(flat("tdD"), fixed(3, bytes_of<int32_t>({1, 2, 3}), bitmap({0, 0, 1}), 2));
  EXPECT_EQ(dates.view().null_count(), 2);
  EXPECT_TRUE(dates.view().is_null(0));
  EXPECT_FALSE(dates.view().is_null(2));
}

TEST(ArrowImport, TextBorrowsFromTheImportedBuffers) {
  auto texts = import_ok(flat("u"), strings32({0, 3}, "abc"));
  Cell cell = texts.view().cell_at(0);
  auto offsets = texts.view().bytes_at(0);
  // Equal pointers show that the text is not copied. It stays valid just as long as the imported
  // array does.
  EXPECT_EQ(cell.text.data(), offsets.data());
  EXPECT_EQ(cell.text, "abc");
}

// A bad row number is a mistake by the calling code, not bad input, so it throws instead of
// returning an error. Both ends are tried: 1 is one past the single row, and -1 lies before it.
TEST(ArrowImport, RowPastTheEndIsAnInternalFault) {
  auto ints = import_ok(flat("l"), int64_values({1}));
  EXPECT_THROW((void)ints.view().cell_at(1), InternalFault);
  EXPECT_THROW((void)ints.view().cell_at(-1), InternalFault);
}

// The first and third fields are both named "c", which sets up the lookup of a duplicate name.
RawSchema batch_schema() {
  return struct_schema({flat("l"), RawSchema{.format = "u", .name = "name", .flags = ARROW_FLAG_NULLABLE},
                        RawSchema{.format = "l", .name = "c"}});
}

// The children have three entries each, so rows plus offset must not exceed 3.
RawArray batch_array(int64_t rows, int64_t offset = 0) {
  return batch(rows,
               {int64_values({10, 11, 12}), strings32({0, 1, 2, 3}, "xyz", bitmap({1, 0, 1}), 1),
                int64_values({20, 21, 22})},
               offset);
}

TEST(ArrowImport, RecordBatchColumnsByNameAndPosition) {
  int schema_releases = 0, array_releases = 0;
  {
    ArrowSchema schema = make_schema(batch_schema(), &schema_releases);
    ArrowArray array = make_array(batch_array(3), &array_releases);
    auto imported = import_record_batch(&schema, &array);
    ASSERT_TRUE(imported.ok()) << imported.error().message;
    const ImportedBatch& batch = *imported;
    EXPECT_EQ(batch.num_rows(), 3);
    ASSERT_EQ(batch.num_columns(), 3u);
    EXPECT_EQ(batch.column_name(1), "name");
    // Nullability comes from the flag in the schema, not from whether the column has nulls.
    EXPECT_TRUE(batch.column(1).node().nullable);
    EXPECT_FALSE(batch.column(0).node().nullable);
    // Duplicate names are allowed; lookup finds the first.
    EXPECT_EQ(batch.find_column("c"), 0u);
    EXPECT_EQ(batch.find_column("name"), 1u);
    EXPECT_EQ(batch.find_column("missing"), std::nullopt);
    EXPECT_EQ(column_texts(batch.column(1)), (Texts{"text x", "null", "text z"}));
  }
  EXPECT_EQ(schema_releases, 1);
  EXPECT_EQ(array_releases, 1);
}

// The struct's own offset applies to its children as well.
TEST(ArrowImport, RecordBatchOffsetShiftsEveryColumn) {
  ArrowSchema schema = make_schema(batch_schema());
  // Two rows from offset 1 leave out the first entry of each child: 10, 11, 12 becomes 11, 12.
  ArrowArray array = make_array(batch_array(2, 1));
  auto imported = import_record_batch(&schema, &array);
  ASSERT_TRUE(imported.ok()) << imported.error().message;
  EXPECT_EQ(column_texts(imported->column(0)), (Texts{"int 11", "int 12"}));
  EXPECT_EQ(column_texts(imported->column(1)), (Texts{"null", "text z"}));
  // Counted within the shifted window: the validity bits 1, 0, 1 leave 0, 1, which is one null.
  EXPECT_EQ(imported->column(1).null_count(), 1);
  EXPECT_EQ(column_texts(imported->column(2)), (Texts{"int 21", "int 22"}));
}

TEST(ArrowImport, ZeroRowBatchStillHasItsColumns) {
  ArrowSchema schema = make_schema(struct_schema({flat("u")}));
  // At length zero a text column may lack all three buffers, even the offsets, which a column with
  // rows must have.
  ArrowArray array = make_array(batch(0, {RawArray{.length = 0, .buffers = {std::nullopt, std::nullopt, std::nullopt}}}));
  auto imported = import_record_batch(&schema, &array);
  ASSERT_TRUE(imported.ok()) << imported.error().message;
  EXPECT_EQ(imported->num_rows(), 0);
  EXPECT_EQ(imported->find_column("c"), 0u);
}

}  // namespace
}  // namespace rozodudo::arrow
