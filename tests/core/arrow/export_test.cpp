/*
 * Builds columns and record batches, exports them through the Arrow C data interface, and reads
 * the raw structures back the way a consumer would. Small helpers make the inputs and decode the
 * value and validity buffers. The tests pin down the buffer layout of each type, the format
 * strings and nullable flags, and the errors for oversized text and inconsistent columns. Others
 * watch a column through a weak pointer to show that an export shares ownership until its release
 * callback runs, so each exported structure has to be released by the test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/arrow/builder.hpp"
#include "core/arrow/export.hpp"
#include "core/arrow/record_batch.hpp"

namespace rozodudo::arrow {
namespace {

// An empty optional becomes a null row. This builder's finish gives the column directly, whereas
// the text builders return a result that can hold an error.
ArrayRef int64_column(std::initializer_list<std::optional<int64_t>> values) {
  Int64Builder builder(int64_t(values.size()));
  for (auto value : values) value ? builder.append(*value) : builder.append_null();
  return builder.finish();
}

// Buffer 1 holds the values of a fixed-width column. The array's offset is not applied, so this
// suits arrays that start at offset 0. Null rows come back as whatever their slot holds.
std::vector<int64_t> values_of(const ArrowArray& array) {
  std::vector<int64_t> out(size_t(array.length));
  std::memcpy(out.data(), array.buffers[1], out.size() * sizeof(int64_t));
  return out;
}

// Needs an array that has a bitmap, since buffer 0 is a null pointer in a column without nulls.
// Bits are numbered from the least significant: row 9 is bit 1 of byte 1.
std::vector<int> validity_of(const ArrowArray& array) {
  std::vector<int> out;
  auto* bits = static_cast<const uint8_t*>(array.buffers[0]);
  for (int64_t i = 0; i < array.length; ++i) out.push_back((bits[i / 8] >> (i % 8)) & 1);
  return out;
}

TEST(ArrowExport, IntegerColumnWithNullHasBitmapAndZeroSlot) {
  ArrowArray array;
  // The structure is passed in uninitialised, so whatever is read below must have been written by
  // the export.
  export_array(int64_column({1, std::nullopt, 3}), &array);
  EXPECT_EQ(array.length, 3);
  EXPECT_EQ(array.null_count, 1);
  EXPECT_EQ(array.offset, 0);
  ASSERT_EQ(array.n_buffers, 2);
  EXPECT_EQ(array.n_children, 0);
  EXPECT_EQ(array.dictionary, nullptr);
  EXPECT_EQ(validity_of(array), (std::vector<int>{1, 0, 1}));
  // The slot under a null is a defined 0, not leftover memory.
  EXPECT_EQ(values_of(array), (std::vector<int64_t>{1, 0, 3}));
  array.release(&array);
  // By the interface's rule a release callback clears its own pointer, and that null is how a
  // structure is recognised as released.
  EXPECT_EQ(array.release, nullptr);
}

TEST(ArrowExport, ColumnWithoutNullsHasNoBitmap) {
  ArrowArray array;
  export_array(int64_column({1, 2}), &array);
  EXPECT_EQ(array.null_count, 0);
  // A missing bitmap means that every row is valid, which is why validity_of is not called here.
  EXPECT_EQ(array.buffers[0], nullptr);
  EXPECT_EQ(values_of(array), (std::vector<int64_t>{1, 2}));
  array.release(&array);
}

// The bitmap appears at the first null; rows before it, across byte borders, are valid.
TEST(ArrowExport, LateNullMarksEarlierRowsValid) {
  // The counts place the null at different bits: 0 has nothing before it, 7 is the last bit of
  // byte 0, 8 the first bit of byte 1, 9 the one after it, and 17 lies in the third byte.
  for (int before : {0, 7, 8, 9, 17}) {
    Int64Builder builder;
    for (int i = 0; i < before; ++i) builder.append(i);
    builder.append_null();
    builder.append(99);
    ArrowArray array;
    export_array(builder.finish(), &array);
    std::vector<int> expected(size_t(before), 1);
    expected.push_back(0);
    // The row after the null must be valid again. With 7 rows before, the bitmap has nine bits and
    // this one falls into a new byte.
    expected.push_back(1);
    EXPECT_EQ(validity_of(array), expected) << before;
    EXPECT_EQ(array.null_count, 1);
    array.release(&array);
  }
}

// Three rows need four offsets. The null and the empty text both have zero width, so the offsets
// 2, 2, 2 cannot tell them apart; the bitmap does.
TEST(ArrowExport, TextColumnOffsetsRepeatAtNull) {
  Utf8Builder builder(3);
  builder.append("ab");
  builder.append_null();
  builder.append("");
  auto column = builder.finish();
  ASSERT_TRUE(column.ok());
  ArrowArray array;
  export_array(*column, &array);
  ASSERT_EQ(array.n_buffers, 3);
  EXPECT_EQ(array.null_count, 1);
  EXPECT_EQ(validity_of(array), (std::vector<int>{1, 0, 1}));
  std::vector<int32_t> offsets(4);
  // Sixteen bytes are the four 32-bit offsets.
  std::memcpy(offsets.data(), array.buffers[1], 16);
  EXPECT_EQ(offsets, (std::vector<int32_t>{0, 2, 2, 2}));
  EXPECT_EQ(std::memcmp(array.buffers[2], "ab", 2), 0);
  array.release(&array);
}

// Both text layouts refuse a column whose bytes overflow 32-bit offsets.
template <class Builder>
class TextOverflow : public ::testing::Test {};
using TextBuilders = ::testing::Types<Utf8Builder, Utf8ViewBuilder>;
// Instantiates the tests of this suite once for each builder in the list.
TYPED_TEST_SUITE(TextOverflow, TextBuilders);

TYPED_TEST(TextOverflow, TextBeyondThirtyTwoBitOffsetsIsRefused) {
  TypeParam builder;
  builder.append("ab");
  // Never read: the length alone overflows the offsets. The pointer is opaque to
  // the compiler, which would otherwise bound a copy it cannot see is skipped.
  static const char kByte = 'x';
  const char* volatile bytes = &kByte;
  // Together with the two bytes of "ab" this makes kMaxBytes + 1, one byte too many. The append
  // itself reports nothing here; the error comes out of finish.
  builder.append(std::string_view(bytes, size_t(Utf8Builder::kMaxBytes) - 1));
  auto column = builder.finish();
  ASSERT_FALSE(column.ok());
  EXPECT_EQ(column.error().message, "byte array offset overflow");
}

// Views: the length, then up to 12 bytes inline, else a 4-byte prefix, buffer 0
// and the offset into it; the last buffer holds the data buffer's size.
TEST(ArrowExport, TextViewsInlineShortTextsAndPointAtLongOnes) {
  // Five rows follow although 4 is passed, so the number is not a limit on the rows.
  Utf8ViewBuilder builder(4);
  builder.append("twelve bytes");
  builder.append_null();
  builder.append("thirteen byte");
  // The texts lie back to back and the callback gives the end of text i: 2 ends "ab", and 15 ends
  // the 13 bytes of "the long text".
  builder.append_packed("abthe long text", 2, [](int64_t i) { return i == 0 ? 2 : 15; });
  auto column = builder.finish();
  ASSERT_TRUE(column.ok());
  ArrowArray array;
  export_array(*column, &array);
  // Validity, views, one data buffer and the buffer of sizes.
  ASSERT_EQ(array.n_buffers, 4);
  EXPECT_EQ(array.length, 5);
  EXPECT_EQ(validity_of(array), (std::vector<int>{1, 0, 1, 1, 1}));
  // Mirrors one 16-byte view. In a text of up to 12 bytes the characters run on over the prefix,
  // buffer and offset fields, so the last two mean something just when length is above 12.
  struct View {
    int32_t length;
    char prefix[4];
    int32_t buffer;
    int32_t offset;
  };
  std::vector<View> views(5);
  std::memcpy(views.data(), array.buffers[1], 5 * sizeof(View));
  EXPECT_EQ(views[0].length, 12);
  EXPECT_EQ(std::string_view(views[0].prefix, 12), "twelve bytes");
  // The null row still occupies a view, one of length zero.
  EXPECT_EQ(views[1].length, 0);
  EXPECT_EQ(std::string_view(views[2].prefix, 4), "thir");
  EXPECT_EQ((std::pair{views[2].buffer, views[2].offset}), (std::pair{0, 0}));
  EXPECT_EQ(views[3].length, 2);
  // Unused inline bytes must be zero, so that equal short texts have equal views.
  EXPECT_EQ(std::string_view(views[3].prefix, 4), std::string_view("ab\0\0", 4));
  // Offset 13 follows directly on "thirteen byte": the inline "ab" takes no room in the data
  // buffer even though it was packed in front of this text.
  EXPECT_EQ((std::pair{views[4].length, views[4].offset}), (std::pair{13, 13}));
  const auto* data = static_cast<const char*>(array.buffers[2]);
  EXPECT_EQ(std::string_view(data, 26), "thirteen bytethe long text");
  EXPECT_EQ(*static_cast<const int64_t*>(array.buffers[3]), 26);
  array.release(&array);
}


// An absent buffer gets its own marker, so a column without a bitmap does not compare equal to one
// that carries an empty bitmap.
std::string bytes_of(const BufferRef& buffer) {
  return buffer ? std::string(reinterpret_cast<const char*>(buffer->data()), size_t(buffer->size())) : "(none)";
}

// Views written in blocks of rows (as tasks write them) and taken in must be the
// column appended row by row: the same views, long texts at the same offsets of
// one data buffer, the same validity.
TEST(ArrowExport, TextViewsWrittenInBlocksAreTheViewsWrittenInOrder) {
  using Text = std::optional<std::string>;
  // The fixed part is already 20 bytes long, so these texts do not fit inline and have to go to
  // the data buffer.
  const auto long_text = [](int64_t i) { return "a long text, number " + std::to_string(i); };
  struct Case {
    const char* name;
    int64_t rows;
    std::function<Text(int64_t)> text;
  };
  // The row counts are chosen against blocks of 16. 70 rows leave 6 for a fifth block, 64 fill
  // four exactly, and 53 leave 5, of which the last three are null. Lengths 0 to 12 in the second
  // case stay inline, so no text needs the data buffer.
  const std::vector<Case> cases = {
      {"long texts in every block, the last block short", 70, long_text},
      {"short texts only", 64, [](int64_t i) { return std::string(size_t(i % 13), 'x'); }},
      {"nulls in the first block only, from row 0", 67,
       [&](int64_t i) { return i < 16 && i % 3 == 0 ? Text() : Text(long_text(i)); }},
      {"a whole block of nulls between blocks without", 48,
       [&](int64_t i) { return i >= 16 && i < 32 ? Text() : Text(i % 2 ? long_text(i) : "short"); }},
      {"nulls in the short last block only", 53, [&](int64_t i) { return i >= 50 ? Text() : Text(long_text(i)); }},
  };
  for (const Case& c : cases) {
    std::vector<Text> texts;
    for (int64_t i = 0; i < c.rows; ++i) texts.push_back(c.text(i));
    // The reference column: the same rows appended one after another by a single builder.
    Utf8ViewBuilder in_order(c.rows);
    for (const Text& t : texts) t ? in_order.append(*t) : in_order.append_null();
    Utf8ViewBuilder in_blocks(c.rows);
    // Yields one writer for each 16 rows; a writer must receive exactly its own rows, in order,
    // while the writers themselves can be filled in any order.
    auto blocks = in_blocks.blocks(c.rows, 16);
    // Rounds up: 70 rows give 85 / 16 = 5 blocks.
    ASSERT_EQ(blocks.size(), size_t((c.rows + 15) / 16)) << c.name;
    // Filled last block first, as tasks may run.
    for (size_t b = blocks.size(); b-- > 0;)
      for (int64_t i = int64_t(b) * 16; i < std::min<int64_t>(c.rows, int64_t(b + 1) * 16); ++i)
        texts[size_t(i)] ? blocks[b].append(*texts[size_t(i)]) : blocks[b].append_null();
    // The caller supplies the loop that runs the joining steps. It has to call each once for every
    // index below n; running it backwards shows that the result does not lean on the order.
    in_blocks.join_blocks(blocks, [](size_t n, auto&& each) {
      for (size_t i = n; i-- > 0;) each(i);
    });
    auto want = in_order.finish();
    auto got = in_blocks.finish();
    ASSERT_TRUE(want.ok() && got.ok()) << c.name;
    EXPECT_EQ((*got)->length, c.rows) << c.name;
    EXPECT_EQ((*got)->null_count, (*want)->null_count) << c.name;
    // Comparing raw bytes is stricter than comparing texts: a bitmap present on just one side, or
    // a long text stored at another offset, fails here.
    EXPECT_EQ(bytes_of((*got)->validity), bytes_of((*want)->validity)) << c.name;
    EXPECT_EQ(bytes_of((*got)->values), bytes_of((*want)->values)) << c.name;
    EXPECT_EQ(bytes_of((*got)->data), bytes_of((*want)->data)) << c.name;
  }
}

// Values are packed as bits in the same order as validity. Row 10 is the null, and its value bit
// is expected to be 0.
TEST(ArrowExport, BooleanColumnPacksBitsAndNullIsFalse) {
  BooleanBuilder builder;
  for (int i = 0; i < 10; ++i) builder.append(i % 3 == 0);
  builder.append_null();
  ArrowArray array;
  export_array(builder.finish(), &array);
  EXPECT_EQ(array.length, 11);
  EXPECT_EQ(array.null_count, 1);
  auto* bits = static_cast<const uint8_t*>(array.buffers[1]);
  for (int i = 0; i < 11; ++i) EXPECT_EQ((bits[i / 8] >> (i % 8)) & 1, i < 10 && i % 3 == 0) << i;
  array.release(&array);
}

struct FormatCase {
  const char* name;
  ArrayRef column;
  const char* format;
  int64_t n_buffers;
};

// Each column holds a single row, so the test can expect length 1 throughout. The view column
// keeps four buffers even though its one text is inline, and the Null type has none, not even a
// bitmap.
std::vector<FormatCase> format_cases() {
  Float64Builder floats;
  floats.append(2.5);
  BooleanBuilder bools;
  bools.append(true);
  TimestampBuilder stamps(TimeUnit::Millisecond);
  stamps.append(1999);
  DurationBuilder durations(TimeUnit::Millisecond);
  durations.append(-1);
  Utf8Builder texts;
  texts.append("a");
  Utf8ViewBuilder views;
  views.append("a");
  return {
      {"int64", int64_column({1}), "l", 2},
      {"float64", floats.finish(), "g", 2},
      {"boolean", bools.finish(), "b", 2},
      {"timestamp", stamps.finish(), "tsm:", 2},
      {"duration", durations.finish(), "tDm", 2},
      {"utf8", *texts.finish(), "u", 3},
      {"utf8view", *views.finish(), "vu", 4},
      {"null", make_null_array(1), "n", 0},
  };
}

TEST(ArrowExport, EachColumnTypeHasItsFormatAndBuffers) {
  for (const FormatCase& row : format_cases()) {
    ArrowSchema schema;
    export_field(Field{"c", row.column->type, false}, &schema);
    EXPECT_STREQ(schema.format, row.format) << row.name;
    EXPECT_STREQ(schema.name, "c") << row.name;
    EXPECT_EQ(schema.n_children, 0) << row.name;
    EXPECT_EQ(schema.metadata, nullptr) << row.name;
    // Schema and array are separate exports with separate lifetimes, so each has its own release
    // call.
    schema.release(&schema);
    ArrowArray array;
    export_array(row.column, &array);
    EXPECT_EQ(array.n_buffers, row.n_buffers) << row.name;
    EXPECT_EQ(array.length, 1) << row.name;
    array.release(&array);
  }
}

TEST(ArrowExport, NullColumnTellsConsumersEveryEntryIsNull) {
  ArrayRef column = make_null_array(3);
  EXPECT_EQ(column->null_count, 0);  // what decides the field's nullability
  ArrowArray array;
  export_array(column, &array);
  EXPECT_EQ(array.length, 3);
  // The column itself counts no nulls, but a consumer is told that all 3 entries are null.
  EXPECT_EQ(array.null_count, 3);
  EXPECT_EQ(array.n_buffers, 0);
  array.release(&array);
}

// Gives one column without nulls, one with a null, and one of the Null type, which covers the
// three ways nullability is derived.
RecordBatch sample_batch() {
  Utf8Builder names;
  names.append("x");
  names.append_null();
  auto batch = RecordBatch::from_columns({"node_index", "name", "empty"},
                                         {int64_column({1, 2}), *names.finish(), make_null_array(2)}, 2);
  // An ASSERT needs a function returning void, so a helper that returns a value has to use EXPECT.
  EXPECT_TRUE(batch.ok());
  return std::move(batch).value();
}

// from_columns is given no field declarations; nullability follows from each column's null count.
TEST(ArrowExport, RecordBatchFieldsAreNullableExactlyWithNulls) {
  RecordBatch batch = sample_batch();
  const auto& fields = batch.schema()->fields;
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_FALSE(fields[0].nullable);
  EXPECT_TRUE(fields[1].nullable);
  EXPECT_FALSE(fields[2].nullable);  // a Null column reports no nulls
}

TEST(ArrowExport, RecordBatchExportsAsStructWithNamedChildren) {
  RecordBatch batch = sample_batch();
  ArrowArray array;
  ArrowSchema schema;
  export_record_batch(batch, &array, &schema);

  // A batch travels as a struct array, with an empty name for the struct and the column names on
  // its children.
  EXPECT_STREQ(schema.format, "+s");
  EXPECT_STREQ(schema.name, "");
  EXPECT_EQ(schema.flags, 0);
  ASSERT_EQ(schema.n_children, 3);
  const char* names[] = {"node_index", "name", "empty"};
  const char* formats[] = {"l", "u", "n"};
  int64_t flags[] = {0, ARROW_FLAG_NULLABLE, 0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(schema.children[i]->name, names[i]);
    EXPECT_STREQ(schema.children[i]->format, formats[i]);
    EXPECT_EQ(schema.children[i]->flags, flags[i]);
  }

  EXPECT_EQ(array.length, 2);
  EXPECT_EQ(array.null_count, 0);
  // A struct has just a validity buffer, and it is null because a batch has no null rows of its
  // own.
  ASSERT_EQ(array.n_buffers, 1);
  EXPECT_EQ(array.buffers[0], nullptr);
  ASSERT_EQ(array.n_children, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(array.children[i]->length, 2);
  // Shared, not copied: the child hands out the column's own buffer.
  EXPECT_EQ(array.children[0]->buffers[1], batch.columns()[0]->values->data());
  // Releasing the parent also releases the children it still owns, so they get no calls of their
  // own.
  array.release(&array);
  schema.release(&schema);
}

TEST(ArrowExport, ZeroRowBatchExportsEmptyStruct) {
  // The row count is passed explicitly, so a batch with no rows is still well defined and keeps
  // its column.
  auto batch = RecordBatch::from_columns({"node_index"}, {make_null_array(0)}, 0);
  ASSERT_TRUE(batch.ok());
  ArrowArray array;
  ArrowSchema schema;
  export_record_batch(*batch, &array, &schema);
  EXPECT_EQ(array.length, 0);
  EXPECT_EQ(array.children[0]->length, 0);
  EXPECT_STREQ(schema.children[0]->format, "n");
  array.release(&array);
  schema.release(&schema);
}

TEST(ArrowExport, ReleaseFreesTheBuffersOnlyWhenTheLastHolderLetsGo) {
  // A weak pointer observes the column without keeping it alive, so expired() tells when the last
  // owner has gone.
  std::weak_ptr<const ArrayData> watch;
  ArrowArray array;
  {
    ArrayRef column = int64_column({1, 2});
    watch = column;
    // The reference is moved in, which leaves the exported array as the sole holder once the block
    // ends.
    export_array(std::move(column), &array);
  }
  EXPECT_FALSE(watch.expired());
  // Release callbacks may run on any thread.
  std::thread([&] { array.release(&array); }).join();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(array.release, nullptr);
}

TEST(ArrowExport, ChildMovedOutByTheConsumerOutlivesItsParent) {
  std::weak_ptr<const ArrayData> watch;
  ArrowArray array;
  ArrowSchema schema;
  {
    RecordBatch batch = sample_batch();
    watch = batch.columns()[0];
    export_record_batch(batch, &array, &schema);
  }
  // This is how the interface moves a child: copy the structure, then clear the release pointer of
  // the original. The parent's release skips children marked that way; without the clearing, the
  // same buffers would be released twice.
  ArrowArray moved = *array.children[0];
  array.children[0]->release = nullptr;
  array.release(&array);
  schema.release(&schema);
  // The batch, the parent and the schema are gone by now, so the moved child alone keeps the
  // column alive.
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(values_of(moved), (std::vector<int64_t>{1, 2}));
  moved.release(&moved);
  EXPECT_TRUE(watch.expired());
}

TEST(ArrowExport, RecordBatchRefusesInconsistentColumns) {
  auto short_column = RecordBatch::from_columns({"a", "b"}, {int64_column({1, 2}), int64_column({1})}, 2);
  ASSERT_FALSE(short_column.ok());
  EXPECT_EQ(short_column.error().message, "Column `b` has 1 rows, but the record batch has 2");

  // Two columns with a single name are refused as well.
  auto missing_name = RecordBatch::from_columns({"a"}, {int64_column({1}), int64_column({1})}, 1);
  EXPECT_FALSE(missing_name.ok());

  // from_columns takes the types from the columns, so a mismatch can be produced just by passing
  // make a schema that declares Float64 for an Int64 column.
  auto schema = std::make_shared<const Schema>(Schema{{Field{"a", DataType::of(TypeId::Float64), false}}});
  auto wrong_type = RecordBatch::make(schema, {int64_column({1})}, 1);
  ASSERT_FALSE(wrong_type.ok());
  EXPECT_EQ(wrong_type.error().message, "Column `a` has type `l`, but its field declares `g`");
}

}  // namespace
}  // namespace rozodudo::arrow
