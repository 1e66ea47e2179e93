/*
 * Feeds broken schemas and arrays to the two import functions and checks the complete error text.
 * Most cases come from one table, each aimed at one rule of the Arrow layout, such as ranges,
 * buffer counts, offsets, UTF-8, views, children or dictionaries. Callbacks count releases,
 * because an import takes over both structures even when it refuses them and has to release each
 * exactly once. Separate tests cover the stricter demands on a record batch and structures that
 * were already released.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/arrow/import.hpp"
#include "raw_arrow.hpp"

namespace rozodudo::arrow {
namespace {

using namespace testing;

struct MalformedCase {
  std::string name;
  RawSchema schema;
  RawArray array;
  std::string message;  // the whole error text
};

// Lets GoogleTest print the case by name in failure messages.
std::ostream& operator<<(std::ostream& out, const MalformedCase& row) { return out << row.name; }

RawSchema flat(std::string format) { return RawSchema{.format = std::move(format), .name = "c"}; }

// Errors name the format and field of the node at fault. A bad child is therefore reported under
// its own `i`, not under the `+s` or `+l` around it.
const std::string kInt = "Invalid Arrow array of format `i` in field `c`: ";
const std::string kText = "Invalid Arrow array of format `u` in field `c`: ";
const std::string kView = "Invalid Arrow array of format `vu` in field `c`: ";

// Four zero bytes for each row plus eight spare, so the buffer is not the reason for a refusal in
// cases about something else.
RawArray ints(int64_t length) { return fixed(length, Bytes(size_t(length) * 4 + 8, 0)); }

// Lays out a view array: no bitmap, the views, the data buffers in order, and the buffer of their
// sizes at the end.
RawArray views(int64_t length, Bytes view_bytes, std::vector<std::string> data) {
  RawArray array{.length = length, .buffers = {std::nullopt, std::move(view_bytes)}};
  std::vector<int64_t> sizes;
  for (const std::string& bytes : data) {
    array.buffers.push_back(text_bytes(bytes));
    sizes.push_back(int64_t(bytes.size()));
  }
  Bytes size_bytes(sizes.size() * 8);
  // With no data buffers both pointers may be null, and memcpy must not be given those even for
  // zero bytes.
  if (!sizes.empty()) std::memcpy(size_bytes.data(), sizes.data(), size_bytes.size());
  // Appended even when there are no data buffers, which brings the array to the minimum of three.
  array.buffers.push_back(size_bytes);
  return array;
}

// Wraps the integer type from the inside out, so a depth of 100 gives 100 lists around one `i`.
RawSchema nested_lists(int depth) {
  RawSchema schema = flat("i");
  for (int i = 0; i < depth; ++i) schema = RawSchema{.format = "+l", .name = "c", .children = {schema}};
  return schema;
}

std::vector<MalformedCase> cases() {
  const std::string long_text = "a text longer than twelve";
  // The struct claims 3 rows while its child has 2. The error is reported at the child.
  RawArray short_child = batch(3, {ints(2)});
  RawSchema dictionary_schema = flat("i");
  dictionary_schema.dictionary = std::make_shared<RawSchema>(flat("u"));
  // Two dictionary entries allow the indices 0 and 1, so the 2 in row 1 is the first one out of
  // range.
  RawArray dictionary_indices = fixed(2, bytes_of<int32_t>({0, 2}));
  dictionary_indices.dictionary = std::make_shared<RawArray>(strings32({0, 1, 2}, "ab"));
  // Map entries must be a struct; a plain integer child is refused while the schema is read,
  // before the array matters.
  RawSchema map_schema{.format = "+m", .name = "c", .children = {flat("i")}};
  RawSchema list_schema{.format = "+l", .name = "c", .children = {flat("i")}};
  RawSchema fixed_list_schema{.format = "+w:2", .name = "c", .children = {flat("i")}};

  // Each case trips one check. With offset INT64_MAX, adding the length would overflow. Bitmap 1,
  // 0, 0 marks two nulls against a declared 1. ED A0 80 would encode a surrogate, which UTF-8
  // forbids. A view of the whole text at offset 1 ends one byte past its buffer. In the offset
  // case the row starts at byte 2, inside the two-byte character, so its range is malformed by
  // itself; in the case before, the range as a whole is well-formed and just the inner offset 1 is
  // wrong.
  return {
      {"negative_length", flat("i"), fixed(-1, Bytes(8, 0)), kInt + "length -1 with offset 0 is out of range"},
      {"negative_offset", flat("i"), fixed(1, Bytes(8, 0), std::nullopt, 0, -2),
       kInt + "length 1 with offset -2 is out of range"},
      {"huge_offset", flat("i"), fixed(1, Bytes(8, 0), std::nullopt, 0, INT64_MAX),
       kInt + "length 1 with offset 9223372036854775807 is out of range"},
      {"null_count_above_length", flat("i"), fixed(2, Bytes(8, 0), bitmap({0, 0}), 3),
       kInt + "null count 3 is out of range for length 2"},
      {"null_count_below_minus_one", flat("i"), fixed(2, Bytes(8, 0), std::nullopt, -2),
       kInt + "null count -2 is out of range for length 2"},
      {"too_few_buffers", flat("i"), RawArray{.length = 1, .buffers = {std::nullopt}},
       kInt + "expected 2 buffers, got 1"},
      {"null_type_with_two_buffers", flat("n"), RawArray{.length = 1, .buffers = {std::nullopt, std::nullopt}},
       "Invalid Arrow array of format `n` in field `c`: expected 0 buffers, got 2"},
      {"values_missing", flat("i"), RawArray{.length = 1, .buffers = {std::nullopt, std::nullopt}},
       kInt + "the values buffer is missing"},
      {"nulls_without_bitmap", flat("i"), fixed(2, Bytes(8, 0), std::nullopt, 1),
       kInt + "null count 1 without a validity bitmap"},
      {"null_count_disagrees", flat("i"), fixed(3, Bytes(12, 0), bitmap({1, 0, 0}), 1),
       kInt + "null count 1 does not match the validity bitmap, which marks 2"},
      {"unexpected_child", flat("i"), RawArray{.length = 1, .buffers = {std::nullopt, Bytes(8, 0)}, .children = {ints(1)}},
       kInt + "expected 0 children, got 1"},
      {"offsets_missing", flat("u"), RawArray{.length = 1, .buffers = {std::nullopt, std::nullopt, text_bytes("a")}},
       kText + "the offsets buffer is missing"},
      {"offsets_negative", flat("u"), strings32({-1, 1}, "ab"), kText + "offsets start below zero"},
      {"offsets_decrease", flat("u"), strings32({0, 2, 1}, "ab"), kText + "offsets decrease at entry 1"},
      {"data_missing", flat("u"),
       RawArray{.length = 1, .buffers = {std::nullopt, bytes_of<int32_t>({0, 2}), std::nullopt}},
       kText + "the data buffer is missing"},
      {"text_not_utf8", flat("u"), strings32({0, 2}, "a\xFF"), kText + "the text is not UTF-8"},
      {"text_surrogate", flat("u"), strings32({0, 3}, "\xED\xA0\x80"), kText + "the text is not UTF-8"},
      {"text_truncated_character", flat("u"), strings32({0, 1}, "\xC3"), kText + "the text is not UTF-8"},
      // The bytes are well-formed as a whole, but an entry splits a character.
      {"entry_inside_character", flat("u"), strings32({0, 1, 2}, "\xC3\xA9"), kText + "entry 1 starts inside a character"},
      {"offset_entry_inside_character", flat("u"), strings32({0, 2, 4}, "a\xC3\xA9" "b", std::nullopt, 0, 1),
       kText + "the text is not UTF-8"},
      {"views_too_few_buffers", flat("vu"), RawArray{.length = 1, .buffers = {std::nullopt, inline_view("a")}},
       kView + "expected at least 3 buffers, got 2"},
      {"view_negative_length", flat("vu"), views(1, concat({Bytes{0xFF, 0xFF, 0xFF, 0xFF}, Bytes(12, 0)}), {}),
       kView + "entry 0 has a negative length"},
      {"view_unknown_buffer", flat("vu"), views(1, ref_view(long_text, 1, 0), {long_text}),
       kView + "entry 0 refers to data buffer 1 of 1"},
      {"view_past_buffer_end", flat("vu"), views(1, ref_view(long_text, 0, 1), {long_text}),
       kView + "entry 0 lies outside its data buffer"},
      {"view_prefix_differs", flat("vu"), views(1, ref_view(long_text, 0, 0), {"xxxx" + long_text.substr(4)}),
       kView + "entry 0 has a prefix that differs from its data"},
      {"view_not_utf8", flat("vu"), views(1, inline_view("a\xFF"), {}), kView + "entry 0 is not UTF-8"},
      {"views_missing", flat("vu"), views(1, {}, {}), kView + "the views buffer is missing"},
      {"list_past_values", list_schema,
       RawArray{.length = 1, .buffers = {std::nullopt, bytes_of<int32_t>({0, 3})}, .children = {ints(2)}},
       "Invalid Arrow array of format `+l` in field `c`: offsets reach 3, past the 2 values"},
      {"list_without_child", list_schema, RawArray{.length = 1, .buffers = {std::nullopt, bytes_of<int32_t>({0, 0})}},
       "Invalid Arrow array of format `+l` in field `c`: expected 1 children, got 0"},
      {"fixed_list_too_few_values", fixed_list_schema,
       RawArray{.length = 2, .buffers = {std::nullopt}, .children = {ints(3)}},
       "Invalid Arrow array of format `+w:2` in field `c`: the 3 values are too few"},
      {"struct_child_too_short", struct_schema({flat("i")}), short_child,
       kInt + "length 2 is shorter than the 3 entries its parent needs"},
      {"struct_child_count_differs", struct_schema({flat("i"), flat("i")}), batch(1, {ints(1)}),
       "Invalid Arrow array of format `+s`: expected 2 children, got 1"},
      {"dictionary_index_out_of_range", dictionary_schema, dictionary_indices,
       kInt + "entry 1 refers to dictionary entry 2 of 2"},
      {"dictionary_missing", dictionary_schema, fixed(1, bytes_of<int32_t>({0})),
       "Invalid Arrow array of format `i` in field `c`: the dictionary is missing"},
      {"dictionary_of_floats_index", [] {
         // Format `g` is a double, which cannot index a dictionary. The message speaks of the
         // schema and not the array, since the index type alone settles it.
         RawSchema schema = flat("g");
         schema.dictionary = std::make_shared<RawSchema>(flat("u"));
         return schema;
       }(),
       fixed(1, Bytes(8, 0)), "Invalid Arrow schema of format `g` in field `c`: dictionary indices must be integers"},
      {"map_entries_not_struct", map_schema, RawArray{.length = 0},
       "Invalid Arrow schema of format `+m` in field `c`: map entries must be a struct of key and value"},
      {"schema_format_missing", RawSchema{.null_format = true}, ints(1), "Invalid Arrow schema: the format is missing"},
      {"schema_nested_too_deeply", nested_lists(100), RawArray{.length = 0},
       "Invalid Arrow schema of format `+l` in field `c`: types are nested too deeply"},
  };
}

class ArrowImportMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(ArrowImportMalformed, IsRefusedAndReleasedOnce) {
  const MalformedCase& row = GetParam();
  // Declared outside the block so that the counters outlive the structures whose callbacks write
  // to them.
  int schema_releases = 0, array_releases = 0;
  {
    ArrowSchema schema = make_schema(row.schema, &schema_releases);
    ArrowArray array = make_array(row.array, &array_releases);
    auto imported = import_array(&schema, &array);
    ASSERT_FALSE(imported.ok());
    // The full text is compared, so rewording a message in the importer means changing it here
    // too.
    EXPECT_EQ(imported.error().message, row.message);
  }
  // Checked after the block has ended: a second release from a destructor would show up as 2, a
  // leak as 0.
  EXPECT_EQ(schema_releases, 1);
  EXPECT_EQ(array_releases, 1);
}

// Case names double as test names and so must be unique and free of spaces or punctuation other
// than underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ArrowImportMalformed, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// A record batch has two further demands: the outer type must be a struct, and no row of it may be
// null. The second case is a consistent struct array, one null with a matching bitmap, and is
// refused just for being used as a batch.
TEST(ArrowImportRecordBatch, RefusesWhatIsNoRecordBatch) {
  struct Row {
    const char* name;
    RawSchema schema;
    RawArray array;
    const char* message;
  } rows[] = {
      {"not_a_struct", flat("i"), ints(1), "An Arrow record batch must be a struct array, not of format `i`"},
      {"null_rows", struct_schema({flat("i")}),
       RawArray{.length = 2, .null_count = 1, .buffers = {bitmap({1, 0})}, .children = {ints(2)}},
       "An Arrow record batch must not have null rows"},
  };
  for (Row& row : rows) {
    int schema_releases = 0, array_releases = 0;
    {
      ArrowSchema schema = make_schema(row.schema, &schema_releases);
      ArrowArray array = make_array(row.array, &array_releases);
      auto imported = import_record_batch(&schema, &array);
      // The rows share one test, so the name has to be streamed to tell them apart. A failure here
      // ends the loop, and later rows are not tried.
      ASSERT_FALSE(imported.ok()) << row.name;
      EXPECT_EQ(imported.error().message, row.message) << row.name;
    }
    EXPECT_EQ(schema_releases, 1) << row.name;
    EXPECT_EQ(array_releases, 1) << row.name;
  }
}

TEST(ArrowImportRecordBatch, ReleasedStructuresAreRefused) {
  int array_releases = 0;
  ArrowSchema schema = make_schema(struct_schema({}));
  // Releasing first leaves a schema whose release pointer is null, the state the import must
  // recognise.
  schema.release(&schema);
  ArrowArray array = make_array(batch(0, {}), &array_releases);
  auto imported = import_record_batch(&schema, &array);
  ASSERT_FALSE(imported.ok());
  EXPECT_EQ(imported.error().message, "Arrow schema has been released");
  EXPECT_EQ(array_releases, 1);  // taken over all the same

  // The same in reverse: a live schema with a released array must still be taken over and released
  // once.
  int schema_releases = 0;
  ArrowSchema fresh = make_schema(struct_schema({}), &schema_releases);
  ArrowArray released = make_array(batch(0, {}));
  released.release(&released);
  auto again = import_record_batch(&fresh, &released);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "Arrow array has been released");
  EXPECT_EQ(schema_releases, 1);
}

}  // namespace
}  // namespace rozodudo::arrow
