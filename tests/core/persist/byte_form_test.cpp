// The byte form: value encodings byte for byte, date-time texts, the duration
// range, framing refusals of the reader, and whole states that come back equal
// with every holder owned once.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../whole_record/records.hpp"
#include "core/quorvel/whole_record/equality.hpp"
#include "core/quorvel/persist/byte_form.hpp"
#include "core/quorvel/persist/byte_schema.hpp"
#include "core/quorvel/persist/byte_values.hpp"
#include "core/quorvel/datatypes/datetime.hpp"

namespace rozodudo::testing {
namespace {

// Writes two upper-case digits for each byte, high half first. The loop variable must be unsigned:
// a byte such as 0xFE in a signed char would be negative and index outside kDigits.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Turns success into the text "(ok)", so accepted and refused reads can be checked with one string
// comparison.
template <class T>
std::string message_of(const ByteRead<T>& read) {
  return read.ok() ? "(ok)" : read.error().message();
}

// The result is dereferenced without a check, so the arguments must form a valid date and time. A
// leap second is given as second 59 with nanos of 1'000'000'000 or more.
DateTime at(int64_t year, unsigned month, unsigned day, unsigned h, unsigned m, unsigned s, uint32_t nanos = 0) {
  return *datetime_from_civil(year, month, day, h, m, s, nanos);
}

struct ValueRow {
  const char* id;
  Value value;
  const char* bytes;
};

class ValueBytes : public ::testing::TestWithParam<ValueRow> {};

// Besides equality, the kind is compared on its own, so a value read back as another kind fails
// even if value_eq were to accept it. No bytes may remain, which proves that the reader consumes
// exactly what the writer produced.
TEST_P(ValueBytes, EncodesAndReadsBack) {
  const ValueRow& row = GetParam();
  const std::string bytes = to_stored_bytes(row.value);
  EXPECT_EQ(hex(bytes), row.bytes);
  ByteCursor in(bytes);
  auto back = read_value(in);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(value_eq(back.value(), row.value));
  EXPECT_EQ(back.value().kind(), row.value.kind());
  EXPECT_EQ(in.remaining(), 0u);
}

// Each row starts with a four-byte little-endian kind number, followed by the payload. Int -2 is
// its eight two's complement bytes, FE then seven FF. Text has an eight-byte length before its
// bytes. A duration is eight bytes of seconds and four of nanoseconds, where 500'000'000 is
// 0x1DCD6500 and so appears as 0065CD1D. A date-time is stored as text: length 0x13, which is 19,
// then the characters of 2024-01-01T00:00:00.
const ValueRow kValues[] = {
    {"bool", Value(true), "0300000001"},
    {"null", Value(), "06000000"},
    {"float", Value(1.5), "02000000000000000000F83F"},
    {"int", Value(int64_t{-2}), "01000000FEFFFFFFFFFFFFFF"},
    {"text", Value("ab"), "0000000002000000000000006162"},
    {"duration", Value(Duration{-2, 500'000'000}), "05000000FEFFFFFFFFFFFFFF0065CD1D"},
    {"datetime", Value(at(2024, 1, 1, 0, 0, 0)), "040000001300000000000000" "323032342D30312D30315430303A30303A3030"},
};
INSTANTIATE_TEST_SUITE_P(Rows, ValueBytes, ::testing::ValuesIn(kValues),
                         [](const auto& info) { return std::string(info.param.id); });

// A type's number comes before those of its parts, with no lengths between them: Option 9, Union
// 8, Int 1, String 0.
TEST(ValueBytes, DataTypesGoDepthFirst) {
  const DataType type = DataType::option_of(DataType::union_of(DataType(DataTypeKind::Int), DataType(DataTypeKind::String)));
  EXPECT_EQ(hex(to_stored_bytes(type.ref())), "09000000080000000100000000000000");
}

// Refusing the second entry or keeping the first would both fail here: the read must succeed with
// one entry, the String one.
TEST(SchemaBytes, ARepeatedNameKeepsTheLaterEntry) {
  const std::string int_entry = to_stored_bytes(AttributeDataType{DataType(DataTypeKind::Int), AttributeType::Continuous});
  const std::string text_entry = to_stored_bytes(AttributeDataType{DataType(DataTypeKind::String), AttributeType::Categorical});
  const std::string name = to_stored_bytes(Identifier("a"));
  // The eight-byte entry count is 2, followed by name and entry twice. The length 8 is passed
  // explicitly because a plain C string would end at the first zero byte.
  const std::string map = std::string("\x02\0\0\0\0\0\0\0", 8) + name + int_entry + name + text_entry;
  ByteCursor in(map);
  auto read = read_attribute_schema(in);
  ASSERT_TRUE(read.ok()) << read.error().message();
  ASSERT_EQ(read.value().size(), 1u);
  EXPECT_EQ(read.value().at(Identifier("a")).data_type.kind(), DataTypeKind::String);
}

struct DateTimeRow {
  const char* id;
  DateTime value;
  const char* text;
};

class DateTimeText : public ::testing::TestWithParam<DateTimeRow> {};

// Goes both ways with the same row, so the writer's exact text and the parser's handling of it are
// fixed together.
TEST_P(DateTimeText, WritesAndParsesBack) {
  const DateTimeRow& row = GetParam();
  EXPECT_EQ(datetime_text(row.value).view(), row.text);
  auto back = parse_stored_datetime(row.text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), row.value);
}

// The fraction has 0, 3, 6 or 9 digits, the fewest of these that lose nothing: 1'500'000 ns needs
// six and gives .001500. Years above 9999 get a plus sign, and negative years keep at least four
// digits after the minus. In the leap-second row the extra 1'000'000'000 ns moves second 59 to 60,
// leaving .500.
const DateTimeRow kDateTimes[] = {
    {"midnight", at(2024, 1, 1, 0, 0, 0), "2024-01-01T00:00:00"},
    {"milliseconds", at(2024, 1, 1, 0, 0, 0, 250'000'000), "2024-01-01T00:00:00.250"},
    {"microseconds", at(2024, 1, 1, 0, 0, 0, 1'500'000), "2024-01-01T00:00:00.001500"},
    {"nanoseconds", at(2024, 1, 1, 0, 0, 0, 1), "2024-01-01T00:00:00.000000001"},
    {"year_10000", at(10000, 12, 31, 23, 59, 59), "+10000-12-31T23:59:59"},
    {"year_minus_1", at(-1, 3, 4, 5, 6, 7), "-0001-03-04T05:06:07"},
    {"year_0", at(0, 1, 1, 0, 0, 0), "0000-01-01T00:00:00"},
    {"leap_second", at(2016, 12, 31, 23, 59, 59, 1'500'000'000), "2016-12-31T23:59:60.500"},
    {"earliest", at(kMinYear, 1, 1, 0, 0, 0), "-262143-01-01T00:00:00"},
};
INSTANTIATE_TEST_SUITE_P(Rows, DateTimeText, ::testing::ValuesIn(kDateTimes),
                         [](const auto& info) { return std::string(info.param.id); });

// Each text breaks one rule, among them a space in place of T, a zone suffix, missing seconds, a
// short year, 29 February in a common year and a point without digits. Second 61 is refused,
// whereas 60 is accepted as a leap second in the rows above.
TEST(DateTimeText, RefusesWhatDoesNotParse) {
  for (const char* text : {"2024-13-01T00:00:00", "2024-01-01 00:00:00", "2024-01-01T00:00:00Z",
                           "2024-01-01T00:00", "24-01-01T00:00:00", "2023-02-29T00:00:00",
                           "2024-01-01T00:00:61", "2024-01-01T00:00:00.", "+999999999-01-01T00:00:00", ""}) {
    EXPECT_FALSE(parse_stored_datetime(text).ok()) << text;
  }
}

// The nanoseconds are unsigned raw input and may lie outside the valid range, unlike the field of
// a Duration.
struct DurationRow {
  int64_t seconds;
  uint32_t nanos;
  bool ok;
};

class DurationRange : public ::testing::TestWithParam<DurationRow> {};

TEST_P(DurationRange, ReadsInsideTheRangeOnly) {
  const DurationRow& row = GetParam();
  // Twelve bytes, seconds then nanoseconds, without the kind number that precedes them in a whole
  // value.
  std::string bytes(12, '\0');
  std::memcpy(bytes.data(), &row.seconds, 8);
  std::memcpy(bytes.data() + 8, &row.nanos, 4);
  ByteCursor in(bytes);
  auto read = read_duration(in);
  EXPECT_EQ(message_of(read), row.ok ? "(ok)" : "TimeDelta out of bounds");
  if (row.ok) { EXPECT_EQ(read.value(), (Duration{row.seconds, static_cast<int32_t>(row.nanos)})); }
}

// Nanoseconds must stay below 1'000'000'000, and the total must lie within plus or minus
// 9'223'372'036'854'775'807 milliseconds. Because nanoseconds count upwards even for negative
// seconds, the lower bound is -9'223'372'036'854'776 s plus 193'000'000 ns, which is
// -9'223'372'036'854'775.807 s. One nanosecond beyond either end is refused.
INSTANTIATE_TEST_SUITE_P(Rows, DurationRange,
                         ::testing::Values(DurationRow{1, 999'999'999, true}, DurationRow{1, 1'000'000'000, false},
                                           DurationRow{-9'223'372'036'854'776, 193'000'000, true},
                                           DurationRow{-9'223'372'036'854'776, 192'999'999, false},
                                           DurationRow{9'223'372'036'854'775, 807'000'000, true},
                                           DurationRow{9'223'372'036'854'775, 807'000'001, false},
                                           DurationRow{9'223'372'036'854'776, 0, false},
                                           DurationRow{INT64_MIN, 0, false}));

// Seven bytes end inside the seconds, eleven inside the nanoseconds.
TEST(DurationRange, ShortInputEndsEarly) {
  for (std::size_t length : {7u, 11u}) {
    const std::string bytes(length, '\0');
    ByteCursor in(bytes);
    EXPECT_EQ(message_of(read_duration(in)), "unexpected end of input");
  }
}

// Nodes with text and integer keys across two leaves, so the key tree has a
// branch; a heavy node that spills; groups with single and several members;
// columns of every cell kind, Mixed included; two edge epochs.
GraphState rich_state() {
  StateRows rows{.groups = {"g", int64_t{2}}};
  rows.nodes.push_back({"hub", attrs({{"when", Value(at(2024, 2, 29, 12, 0, 0, 1'000))}, {"mix", Value(int64_t{1})}}),
                        {"g", int64_t{2}}});
  // The different steps leave gaps at different places in each column, so absent cells are stored
  // as well as present ones. Node 0 matches every step and gets all of b, s, d and when.
  for (int64_t i = 0; i < 300; ++i) {
    AttributeMap a = attrs({{"i", Value(i)}, {"f", Value(0.5 * static_cast<double>(i))}});
    if (i % 3 == 0) a.emplace("b", Value(i % 2 == 0));
    if (i % 5 == 0) a.emplace("s", Value(std::string("t").append(std::to_string(i))));
    if (i % 7 == 0) a.emplace("d", Value(Duration{-i, 5}));
    if (i % 11 == 0) {
      // Fractions of 3, 6 and 9 digits, a leap second, years outside 0..9999.
      const DateTime times[] = {at(2024, 1, 1, 0, 0, 0, 250'000'000), at(2024, 1, 1, 0, 0, 0, 1'500'000),
                                at(1999, 5, 6, 7, 8, 9, 1), at(2016, 12, 31, 23, 59, 59, 1'000'000'001),
                                at(10000, 1, 1, 0, 0, 0), at(-1, 12, 31, 0, 0, 0)};
      // Dividing by 11 first makes the index run through all six times in turn: node 77 gives 7 %
      // 6 = 1, the six-digit fraction.
      a.emplace("when", Value(times[(i / 11) % 6]));
    }
    // The hub holds an integer under the same name, so this text makes the column Mixed.
    if (i == 9) a.emplace("mix", Value("x"));
    if (i == 10) a.emplace("s", Value());
    rows.nodes.push_back({Identifier(i), a, i % 4 == 0 ? std::vector<GroupIndex>{"g"} : std::vector<GroupIndex>{}});
  }
  for (int64_t i = 0; i < 200; ++i) rows.edges.push_back({"hub", Identifier(i), attrs({{"w", Value(i)}})});
  GraphState s = make_state(rows);
  add_edges(s, {{Identifier(int64_t{5}), Identifier(int64_t{6})}, {Identifier(int64_t{6}), "hub"}});
  return s;
}

std::vector<std::uint8_t> bytes_of(const GraphState& s) { return state_to_bytes(s); }

// Calls fault on a refusal, so a test can use the result directly. It does not look at what
// remains in the cursor, which the test with trailing bytes relies on.
Quorvel load(const std::vector<std::uint8_t>& bytes) {
  ByteCursor in{std::span<const std::uint8_t>(bytes)};
  auto loaded = state_from_bytes(in);
  if (!loaded.ok()) fault("load refused: " + loaded.error().message());
  return std::move(loaded).value();
}

// Fixes the size that the spliced inputs further down build on: they take 118 zero bytes as a
// valid empty state and replace a part of it. A change to the layout means adjusting their offsets
// too.
TEST(StateBytes, EmptyStateIs118ZeroBytes) {
  const auto bytes = bytes_of(empty_state());
  EXPECT_EQ(bytes, std::vector<std::uint8_t>(118, 0));
  EXPECT_EQ(state_byte_size(empty_state()), 118u);
  EXPECT_TRUE(records_equal(load(bytes), new_record()));
}

TEST(StateBytes, RichStateComesBackEqualAndWritesTheSameBytes) {
  const GraphState s = rich_state();
  // Guards the premise: with height 0 the tree would be a single leaf and the branch format would
  // go untested.
  ASSERT_GE(s.node_keys.height, 1);
  const auto bytes = bytes_of(s);
  EXPECT_EQ(bytes.size(), state_byte_size(s));
  const Quorvel back = load(bytes);
  EXPECT_TRUE(records_equal(back, record_over(GraphState(s))));
  EXPECT_EQ(dump_state(*back.state), dump_state(s));
  EXPECT_TRUE(back.plugins && back.plugins->empty());
  // Loading gives the state a version of its own instead of restoring the saved one.
  EXPECT_NE(back.state->version, s.version);
  // The schema maps may come back in another order: only the length must match.
  EXPECT_EQ(bytes_of(*back.state).size(), bytes.size());
}

// Sharing is not part of the stored form. The saved trees have two owners here, but each loaded
// root and the schema must have one.
TEST(StateBytes, SharedPartsComeBackOwnedOnce) {
  GraphState s = rich_state();
  GraphState copy = s;  // every tree now shared by two states
  const Quorvel back = load(bytes_of(copy));
  EXPECT_EQ(back.state->node_keys.root.use_count(), 1u);
  EXPECT_EQ(back.state->adjacency_outgoing.root.use_count(), 1u);
  EXPECT_EQ(back.state->node_attributes.attributes[0].second.root.use_count(), 1u);
  EXPECT_EQ(back.state->schema.use_count(), 1u);
}

// The reader stops at the end of the state and leaves the rest to the caller, so following data is
// not an error.
TEST(StateBytes, TrailingBytesAreNotRead) {
  const GraphState s = rich_state();
  auto bytes = bytes_of(s);
  bytes.insert(bytes.end(), {1, 2, 3});
  EXPECT_TRUE(records_equal(load(bytes), record_over(GraphState(s))));
}

// Framing refusals, each spliced into the empty state's 118 bytes at the node
// key tree (offset 28, an absent root and height 0).
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// Copies the integer in host byte order, which matches the stored little-endian form on a
// little-endian host.
std::string u64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// Replaces two bytes, the root's option byte and the height, so the given tree must bring its own
// option byte, node and height. Rows that expect a refusal earlier in the tree may leave off the
// rest.
std::string with_key_tree(const std::string& tree) {
  const std::string empty(118, '\0');
  return empty.substr(0, 28) + tree + empty.substr(30);
}

// Variant 1 marks a leaf. The last two values are zero counts, so no entries follow.
std::string empty_key_leaf() { return u32(1) + std::string(64, '\0') + u64(0) + u64(0); }

// Variant 0 marks a branch, followed by the child count and one option byte for each child. Just
// the first child is present; the others are count - 1 zero bytes. The count must be at least 1,
// or that subtraction wraps around.
std::string branch(std::size_t count, const std::string& child) {
  std::string out = u32(0) + u64(count) + "\x01" + child;
  return out + std::string(count - 1, '\0');
}

struct FramingRow {
  const char* id;
  std::string bytes;
  const char* message;
};

class Framing : public ::testing::TestWithParam<FramingRow> {};

TEST_P(Framing, IsRefusedWithItsMessage) {
  ByteCursor in(GetParam().bytes);
  EXPECT_EQ(message_of(read_graph_state(in)), GetParam().message);
}

// Wraps a leaf in the given number of branches, from the inside out, then adds the option byte in
// front and the height behind. With levels 2 the leaf is followed by 63 zero bytes for the inner
// branch, 63 for the outer one and the height byte 2. The height is a single byte, so levels must
// fit in it.
std::string deep_tree(unsigned levels) {
  std::string node = empty_key_leaf();
  for (unsigned i = 0; i < levels; ++i) node = branch(64, node);
  return "\x01" + node + std::string(1, static_cast<char>(levels));
}

// Some inputs stop right after the faulty field, which works because the reader reports the first
// fault it meets. The branch rows lie on both sides of the required 64 children. A key count of
// 2^63 with no keys behind it must end as short input. The bad schema type sits at offset 24, in
// the four bytes just before the key tree.
const FramingRow kFraming[] = {
    {"empty_input", "", "unexpected end of input"},
    {"option_byte_2", with_key_tree(std::string("\x02\x00", 2)), "invalid option tag 2"},
    {"node_variant_2", with_key_tree("\x01" + u32(2)), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
    {"branch_of_63", with_key_tree("\x01" + branch(63, empty_key_leaf()) + "\x01"),
     "invalid length 63, expected a branch's full set of children"},
    {"branch_of_65", with_key_tree("\x01" + branch(65, empty_key_leaf()) + "\x01"),
     "invalid length 65, expected a branch's full set of children"},
    {"huge_key_count", with_key_tree("\x01" + u32(1) + std::string(64, '\0') + u64(uint64_t{1} << 63)),
     "unexpected end of input"},
    {"too_deep", with_key_tree(deep_tree(kMaxStoredTreeDepth + 1)), "chunk tree nested too deeply"},
    {"schema_type_2", std::string(24, '\0') + u32(2), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
};
INSTANTIATE_TEST_SUITE_P(Rows, Framing, ::testing::ValuesIn(kFraming),
                         [](const auto& info) { return std::string(info.param.id); });

// Together with the too_deep row this fixes the limit exactly: kMaxStoredTreeDepth is accepted and
// one level more is refused.
TEST(Framing, TheDeepestAcceptedTreeReads) {
  const std::string bytes = with_key_tree(deep_tree(kMaxStoredTreeDepth));
  ByteCursor in(bytes);
  EXPECT_EQ(message_of(read_graph_state(in)), "(ok)");
}

TEST(Framing, AdjacencyOffsetsMustNumber257) {
  for (uint64_t count : {256u, 258u, 0u}) {
    // Each offset takes two bytes, so 2 * count zeros make the array complete and the count itself
    // is the reason for the refusal. A count of 0 is refused as well, so an empty array cannot
    // stand for a leaf without neighbours.
    std::string leaf = u32(1) + u64(count) + std::string(2 * count, '\0') + u64(0) + u64(0);
    std::string bytes = std::string(118, '\0');
    // The outgoing adjacency tree sits after the schema, the key tree, the node
    // directory and the node membership tree.
    bytes = bytes.substr(0, 40) + "\x01" + leaf + "\x00" + bytes.substr(42);
    ByteCursor in(bytes);
    EXPECT_EQ(message_of(read_graph_state(in)),
              "invalid length " + std::to_string(count) + ", expected an offsets array of chunk width");
  }
}

}  // namespace
}  // namespace rozodudo::testing
