/*
 * A batch holding seven column types is exported, imported again, and compared cell by cell as
 * text, once as a single array and schema pair and once as a stream. Both tests share the same
 * source batch and the same check, so the two paths must give identical results. The first test
 * also compares buffer addresses to show that no bytes were copied.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cell_text.hpp"
#include "core/arrow/builder.hpp"
#include "core/arrow/export.hpp"
#include "core/arrow/import.hpp"
#include "core/arrow/stream.hpp"

namespace rozodudo::arrow {
namespace {

using namespace testing;
using Texts = std::vector<std::string>;

// Every column type the export builds, each with a null in the middle row.
RecordBatch every_type_batch() {
  Int64Builder ints;
  ints.append(-7);
  ints.append_null();
  ints.append(9);
  Utf8Builder texts;
  texts.append("\xC3\xA9t\xC3\xA9");
  texts.append_null();
  // An empty string is a value, so it must come back as "text " and not as "null".
  texts.append("");
  Float64Builder floats;
  floats.append(0.5);
  floats.append_null();
  floats.append(-1e300);
  BooleanBuilder bools;
  bools.append(true);
  bools.append_null();
  bools.append(false);
  TimestampBuilder stamps(TimeUnit::Millisecond);
  // Negative, so a reader that treats the value as unsigned would show up.
  stamps.append(-500);
  stamps.append_null();
  stamps.append(1999);
  DurationBuilder durations(TimeUnit::Millisecond);
  durations.append(-1);
  durations.append_null();
  durations.append(2);
  auto batch = RecordBatch::from_columns(
      {"i", "t", "f", "b", "ts", "d", "n"},
      {ints.finish(), *texts.finish(), floats.finish(), bools.finish(), stamps.finish(), durations.finish(),
       make_null_array(3)},
      3);
  EXPECT_TRUE(batch.ok());
  return std::move(batch).value();
}

// One entry per column, in the order of the names given to from_columns; each holds the three rows
// from top to bottom.
const std::vector<Texts> kExpected = {
    {"int -7", "null", "int 9"},
    {"text \xC3\xA9t\xC3\xA9", "null", "text "},
    {"float 0.5", "null", "float -1e+300"},
    {"true", "null", "false"},
    {"ts ms -500", "null", "ts ms 1999"},
    {"dur ms -1", "null", "dur ms 2"},
    {"null", "null", "null"},
};

// A failed ASSERT leaves this helper but not the calling test.
void expect_every_type(const ImportedBatch& batch) {
  ASSERT_EQ(batch.num_columns(), kExpected.size());
  EXPECT_EQ(batch.num_rows(), 3);
  for (size_t i = 0; i < kExpected.size(); ++i) {
    EXPECT_EQ(column_texts(batch.column(i)), kExpected[i]) << batch.column_name(i);
    // The six built columns come first and must be nullable; column 6, the null array, must not
    // be.
    EXPECT_EQ(batch.column(i).node().nullable, i < 6) << batch.column_name(i);
  }
  // Column names count from 0: i, t, f, b, ts.
  EXPECT_EQ(batch.find_column("ts"), 4u);
}

TEST(ArrowRoundTrip, RecordBatchThroughTheCDataInterface) {
  RecordBatch batch = every_type_batch();
  ArrowArray array;
  ArrowSchema schema;
  export_record_batch(batch, &array, &schema);
  auto imported = import_record_batch(&schema, &array);
  ASSERT_TRUE(imported.ok()) << imported.error().message;
  expect_every_type(*imported);
  // Zero-copy both ways: the imported text lies in the exported buffer.
  EXPECT_EQ(imported->column(1).cell_at(0).text.data(),
            reinterpret_cast<const char*>(batch.columns()[1]->data->data()));
}

TEST(ArrowRoundTrip, RecordBatchesThroughTheCStreamInterface) {
  RecordBatch batch = every_type_batch();
  ArrowArrayStream stream;
  // The same batch goes in twice, so both results can be held to the same expectations.
  ASSERT_TRUE(export_stream(batch.schema(), {batch, batch}, &stream).ok());
  auto batches = import_stream(&stream);
  ASSERT_TRUE(batches.ok()) << batches.error().message;
  ASSERT_EQ(batches->size(), 2u);
  for (const ImportedBatch& imported : *batches) expect_every_type(imported);
}

}  // namespace
}  // namespace rozodudo::arrow
