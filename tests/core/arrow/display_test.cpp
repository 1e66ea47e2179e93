/*
 * Checks the text that display_text gives for the rows of an imported Arrow array, across
 * primitive, temporal, decimal, nested and dictionary types. The table in cases() pairs a
 * hand-written schema and array with the expected row texts. The single parameterized test turns
 * both into C structures, imports them, and asks the resulting view for one text per index below
 * its length. The input buffers are spelled out as bytes, so the expected texts rest on the Arrow
 * layout and not on this library's builders.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/arrow/import.hpp"
#include "raw_arrow.hpp"

namespace rozodudo::arrow {
namespace {

using namespace testing;

struct DisplayCase {
  std::string name;
  RawSchema schema;
  RawArray array;
  std::vector<std::string> texts;  // one per row
};

// GoogleTest prints a parameter through this operator; without it a failing case would show up as
// a dump of raw bytes.
std::ostream& operator<<(std::ostream& out, const DisplayCase& row) { return out << row.name; }

RawSchema flat(std::string format, std::string name = "c") {
  return RawSchema{.format = std::move(format), .name = std::move(name)};
}

// The length is taken from the list, so row count and buffer size cannot drift apart.
template <class T>
RawArray values(std::initializer_list<T> items) {
  return fixed(int64_t(items.size()), bytes_of(items));
}

// Two's complement bytes of a small integer, `width` bytes wide.
Bytes wide_int(int64_t value, size_t width) {
  // Filling with the sign byte first is the sign extension: on a little-endian host -5 at width 16
  // becomes FB followed by fifteen FF bytes.
  Bytes out(width, value < 0 ? 0xFF : 0x00);
  // The min keeps the copy inside both sides: width 4 takes the low four bytes of the value, width
  // 32 takes just the eight that exist.
  std::memcpy(out.data(), &value, std::min(width, sizeof value));
  return out;
}

std::vector<DisplayCase> cases() {
  RawSchema list_schema{.format = "+l", .name = "c", .children = {flat("i", "item")}};
  // Offsets 0, 3, 3 give row 0 the three items and row 1 none. The third item is null in the
  // child's own bitmap, hence "[1, 2, null]" and "[]".
  RawArray list_array{.length = 2,
                      .buffers = {std::nullopt, bytes_of<int32_t>({0, 3, 3})},
                      .children = {fixed(3, bytes_of<int32_t>({1, 2, 0}), bitmap({1, 1, 0}), 1)}};
  RawSchema large_list_schema{.format = "+L", .name = "c", .children = {flat("u", "item")}};
  RawArray large_list_array{.length = 1,
                            .buffers = {std::nullopt, bytes_of<int64_t>({0, 2})},
                            .children = {strings32({0, 1, 2}, "ab")}};
  RawSchema fixed_list_schema{.format = "+w:2", .name = "c", .children = {flat("l", "item")}};
  // The offset counts lists, not items: with two items per list, offset 1 starts at item 2 and the
  // row reads [3, 4].
  RawArray fixed_list_array{.length = 1, .offset = 1, .buffers = {std::nullopt}, .children = {values<int64_t>({1, 2, 3, 4})}};
  RawSchema struct_column{.format = "+s", .name = "c", .children = {flat("i", "a"), flat("u", "b")}};
  RawArray struct_array{.length = 1, .buffers = {std::nullopt}, .children = {values<int32_t>({1}), strings32({0, 1}, "x")}};
  RawSchema map_schema{
      .format = "+m",
      .name = "c",
      .children = {RawSchema{.format = "+s", .name = "entries", .children = {flat("i", "key"), flat("u", "value")}}}};
  // A map is laid out as a list of key and value structs, which is why its one row is shown as a
  // list holding a struct.
  RawArray map_array{.length = 1,
                     .buffers = {std::nullopt, bytes_of<int32_t>({0, 1})},
                     .children = {RawArray{.length = 1,
                                           .buffers = {std::nullopt},
                                           .children = {values<int32_t>({7}), strings32({0, 1}, "v")}}}};
  RawSchema dictionary_schema = flat("c");
  dictionary_schema.dictionary = std::make_shared<RawSchema>(flat("u"));
  // The index 1 selects bytes 1 to 3 of "abc", so the row shows the dictionary's text "bc" and not
  // the number.
  RawArray dictionary_array = values<int8_t>({1});
  dictionary_array.dictionary = std::make_shared<RawArray>(strings32({0, 1, 3}, "abc"));

  // Several values sit on borders. Timestamp -500 ms must round down to the second before the
  // epoch and keep .500. Decimal -5 at scale 2 needs a leading zero, "-0.05", while 15 at scale -2
  // grows to 1500. A zero fraction of a second is left out, so 0 ns reads "00:00:00".
  return {
      {"uint64", flat("L"), values<uint64_t>({5, UINT64_MAX}), {"5", "18446744073709551615"}},
      {"int8", flat("c"), values<int8_t>({-1}), {"-1"}},
      {"boolean", flat("b"), fixed(2, bitmap({1, 0})), {"true", "false"}},
      {"float16", flat("e"), values<uint16_t>({0x3C00, 0xC000, 0x3800}), {"1", "-2", "0.5"}},
      {"float32", flat("f"), values<float>({0.1f}), {"0.1"}},
      {"date32", flat("tdD"), values<int32_t>({18262, -1, 0}), {"2020-01-01", "1969-12-31", "1970-01-01"}},
      {"date64", flat("tdm"), values<int64_t>({1577836800000}), {"2020-01-01"}},
      {"time32_s", flat("tts"), values<int32_t>({3661}), {"01:01:01"}},
      {"time32_ms", flat("ttm"), values<int32_t>({3661001}), {"01:01:01.001"}},
      {"time64_us", flat("ttu"), values<int64_t>({1}), {"00:00:00.000001"}},
      {"time64_ns", flat("ttn"), values<int64_t>({0, 86399999999999}), {"00:00:00", "23:59:59.999999999"}},
      {"timestamp", flat("tsm:"), values<int64_t>({-500, 1999}), {"1969-12-31 23:59:59.500", "1970-01-01 00:00:01.999"}},
      {"duration", flat("tDn"), values<int64_t>({5}), {"5ns"}},
      {"binary", flat("z"), strings32({0, 2}, "\x01\xAB"), {"01ab"}},
      {"large_binary", flat("Z"), strings64({0, 1}, "\xFF"), {"ff"}},
      {"fixed_binary", flat("w:2"), fixed(1, Bytes{0x0A, 0x0B}), {"0a0b"}},
      {"decimal128", flat("d:5,2"), fixed(3, concat({wide_int(150, 16), wide_int(-5, 16), wide_int(0, 16)})),
       {"1.50", "-0.05", "0.00"}},
      {"decimal32_negative_scale", flat("d:3,-2,32"), fixed(1, wide_int(15, 4)), {"1500"}},
      {"decimal256", flat("d:40,1,256"), fixed(1, wide_int(-12345, 32)), {"-1234.5"}},
      {"decimal64_min", flat("d:18,0,64"), fixed(1, wide_int(INT64_MIN, 8)), {"-9223372036854775808"}},
      {"utf8", flat("u"), strings32({0, 2}, "ab"), {"ab"}},
      {"null_entry", flat("tdD"), fixed(1, bytes_of<int32_t>({1}), bitmap({0}), 1), {"null"}},
      {"list", list_schema, list_array, {"[1, 2, null]", "[]"}},
      {"large_list_quotes_text", large_list_schema, large_list_array, {"[\"a\", \"b\"]"}},
      {"fixed_list_offset", fixed_list_schema, fixed_list_array, {"[3, 4]"}},
      {"struct", struct_column, struct_array, {"{a: 1, b: \"x\"}"}},
      {"map", map_schema, map_array, {"[{key: 7, value: \"v\"}]"}},
      {"dictionary", dictionary_schema, dictionary_array, {"bc"}},
      {"union", flat("+us:0"), RawArray{.length = 1}, {"<Arrow type +us:0>"}},
  };
}

class ArrowDisplay : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(ArrowDisplay, ShowsEachEntry) {
  const DisplayCase& row = GetParam();
  ArrowSchema schema = make_schema(row.schema);
  ArrowArray array = make_array(row.array);
  auto imported = import_array(&schema, &array);
  // The loop below goes through the imported value, so a failed import has to end the test here.
  ASSERT_TRUE(imported.ok()) << imported.error().message;
  std::vector<std::string> texts;
  for (int64_t i = 0; i < imported->view().length(); ++i) texts.push_back(imported->view().display_text(i));
  EXPECT_EQ(texts, row.texts);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Types, ArrowDisplay, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rozodudo::arrow
