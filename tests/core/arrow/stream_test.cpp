/*
 * Both directions of the C stream interface are tested here. Export tests call the stream's
 * callbacks by hand and watch a column's lifetime; import tests mostly feed in hand-built streams,
 * some of them failing, and check the resulting batches or the exact error text. Release is the
 * common thread: import_stream must release the stream it reads on success and on failure, while
 * imported batches stay readable afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cell_text.hpp"
#include "core/arrow/builder.hpp"
#include "core/arrow/stream.hpp"
#include "raw_arrow.hpp"

namespace rozodudo::arrow {
namespace {

using namespace testing;
using Texts = std::vector<std::string>;

// Builds a batch with one column, "node_index", and one row per value.
RecordBatch int_batch(std::initializer_list<int64_t> values) {
  Int64Builder builder;
  for (int64_t value : values) builder.append(value);
  auto batch = RecordBatch::from_columns({"node_index"}, {builder.finish()}, int64_t(values.size()));
  EXPECT_TRUE(batch.ok());
  return std::move(batch).value();
}

TEST(ArrowStreamExport, YieldsEachBatchThenEnds) {
  // A weak pointer sees when the last owner of the column is gone without keeping it alive itself.
  std::weak_ptr<const ArrayData> watch;
  ArrowArrayStream stream;
  {
    // The batches live in an inner scope, so after it the stream is what keeps their data alive.
    RecordBatch first = int_batch({1, 2});
    RecordBatch second = int_batch({3});
    watch = first.columns()[0];
    // Taken beforehand because `first` is moved from in the export call, where the order of
    // evaluating arguments is not fixed.
    SchemaRef schema = first.schema();
    ASSERT_TRUE(export_stream(schema, {std::move(first), std::move(second)}, &stream).ok());
  }

  ArrowSchema schema;
  ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
  EXPECT_STREQ(schema.format, "+s");
  ASSERT_EQ(schema.n_children, 1);
  EXPECT_STREQ(schema.children[0]->name, "node_index");
  // Released before any batch is read, so the arrays must not depend on this schema struct.
  schema.release(&schema);

  std::vector<int64_t> lengths;
  // Four calls for two batches: the last two must both succeed and report the end.
  for (int i = 0; i < 4; ++i) {
    ArrowArray array;
    ASSERT_EQ(stream.get_next(&stream, &array), 0);
    if (array.release == nullptr) continue;  // the end, also when asked again
    lengths.push_back(array.length);
    EXPECT_EQ(array.n_children, 1);
    array.release(&array);
  }
  EXPECT_EQ(lengths, (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(stream.get_last_error(&stream), nullptr);

  // The arrays handed out are released by now, yet the stream still holds its batches; its own
  // release must drop the last reference.
  EXPECT_FALSE(watch.expired());
  stream.release(&stream);
  EXPECT_EQ(stream.release, nullptr);
  EXPECT_TRUE(watch.expired());
}

TEST(ArrowStreamExport, BatchOfAnotherSchemaIsRefused) {
  RecordBatch ints = int_batch({1});
  auto other = RecordBatch::from_columns({"other"}, {make_null_array(1)}, 1);
  ASSERT_TRUE(other.ok());
  // Zeroed so that release starts out null; the last check then shows that a refused export leaves
  // no live stream behind.
  ArrowArrayStream stream{};
  auto exported = export_stream(ints.schema(), {ints, *other}, &stream);
  ASSERT_FALSE(exported.ok());
  EXPECT_EQ(exported.error().message, "A record batch of the stream does not have the stream's schema");
  EXPECT_EQ(stream.release, nullptr);
}

TEST(ArrowStreamImport, ReadsAndReleasesOurOwnStream) {
  RecordBatch first = int_batch({1, 2});
  ArrowArrayStream stream;
  ASSERT_TRUE(export_stream(first.schema(), {first, int_batch({3})}, &stream).ok());
  auto batches = import_stream(&stream);
  // The stream is already released here, and the cells are read after that.
  EXPECT_EQ(stream.release, nullptr);
  ASSERT_TRUE(batches.ok()) << batches.error().message;
  ASSERT_EQ(batches->size(), 2u);
  EXPECT_EQ(column_texts((*batches)[0].column(0)), (Texts{"int 1", "int 2"}));
  EXPECT_EQ(column_texts((*batches)[1].column(0)), (Texts{"int 3"}));
}

// "l" is Arrow's format string for int64.
RawSchema int_schema() { return struct_schema({RawSchema{.format = "l", .name = "id"}}); }

// The struct and its column get the same length, which makes a well-formed batch.
RawArray int_rows(std::initializer_list<int64_t> values) {
  return batch(int64_t(values.size()), {fixed(int64_t(values.size()), bytes_of(values))});
}

struct StreamCase {
  const char* name;
  RawStream stream;
  std::string error;  // empty: the import succeeds
  // Compared only when `error` is empty.
  size_t batches = 0;
};

TEST(ArrowStreamImport, ProducerFailuresAndBadBatchesEndTheRead) {
  // The struct claims 2 rows but its column has length 1.
  RawArray bad_batch = batch(2, {fixed(1, bytes_of<int64_t>({1}))});
  // In schema_fails_silently the empty error makes get_last_error return null, so the message must
  // come from the return code 5 instead. In next_fails and bad_batch the first batch is good, yet
  // the import as a whole must fail.
  StreamCase rows[] = {
      {"empty", RawStream{.schema = int_schema()}, "", 0},
      {"two_batches", RawStream{.schema = int_schema(), .batches = {int_rows({1}), int_rows({2, 3})}}, "", 2},
      {"schema_fails", RawStream{.schema = int_schema(), .fail_schema = true, .error = "no schema today"},
       "no schema today"},
      {"schema_fails_silently", RawStream{.schema = int_schema(), .fail_schema = true, .error = ""},
       "Arrow stream failed: Input/output error"},
      {"next_fails", RawStream{.schema = int_schema(), .batches = {int_rows({1})}, .fail_at_batch = 1}, "producer failed"},
      {"bad_batch", RawStream{.schema = int_schema(), .batches = {int_rows({1}), bad_batch}},
       "Invalid Arrow array of format `l` in field `id`: length 1 is shorter than the 2 entries its parent needs"},
      {"not_a_struct", RawStream{.schema = RawSchema{.format = "l"}, .batches = {fixed(1, bytes_of<int64_t>({1}))}},
       "An Arrow record batch must be a struct array, not of format `l`"},
  };
  for (StreamCase& row : rows) {
    int releases = 0;
    {
      // The stream and the result live in an inner scope, so the check after it runs once both are
      // destroyed.
      ArrowArrayStream stream = make_stream(row.stream, &releases);
      auto batches = import_stream(&stream);
      EXPECT_EQ(stream.release, nullptr) << row.name;
      EXPECT_EQ(releases, 1) << row.name;  // released when the read ends, not later
      if (row.error.empty()) {
        ASSERT_TRUE(batches.ok()) << row.name << ": " << batches.error().message;
        EXPECT_EQ(batches->size(), row.batches) << row.name;
      } else {
        ASSERT_FALSE(batches.ok()) << row.name;
        EXPECT_EQ(batches.error().message, row.error) << row.name;
      }
    }
    // Still 1: destroying the imported batches must not release the stream a second time.
    EXPECT_EQ(releases, 1) << row.name;
  }
}

TEST(ArrowStreamImport, BatchesOutliveTheStreamAndShareItsSchema) {
  ArrowArrayStream stream = make_stream(RawStream{.schema = int_schema(), .batches = {int_rows({4}), int_rows({5})}});
  auto batches = import_stream(&stream);
  ASSERT_TRUE(batches.ok());
  EXPECT_EQ(column_texts((*batches)[1].column(0)), (Texts{"int 5"}));
  // Compares addresses, not contents: both batches must refer to one and the same schema node.
  EXPECT_EQ(&(*batches)[0].column(0).node(), &(*batches)[1].column(0).node());
}

TEST(ArrowStreamImport, ReleasedStreamIsRefused) {
  ArrowArrayStream stream = make_stream(RawStream{.schema = int_schema()});
  // This deletes the holder and leaves private_data dangling, so the import has to notice the null
  // release before it calls any callback.
  stream.release(&stream);
  auto batches = import_stream(&stream);
  ASSERT_FALSE(batches.ok());
  EXPECT_EQ(batches.error().message, "Arrow stream has been released");
}

}  // namespace
}  // namespace rozodudo::arrow
